/*
 * Checks how a Host's settings are read from environment pairs, how the process environment is
 * captured, how the machine name is found and how status events are built. The settings tests hand
 * their pairs straight to settings(), so the real environment plays no part in them; the snapshot
 * test does change it. The Hostname tests write small shell scripts to control a program's output
 * and exit code. The event tests compare whole values, so folder, text, code and argument are
 * checked together.
 */
#include "host/host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "conn/status.hpp"
#include "core/exec/exec_path.hpp"
#include "host/event.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

Host settings(HostEnv env, bool browser = false) {
  return Host::create("/home/u", host::support_dir("/home/u"), DeviceIdentity("id-1"), browser, std::move(env));
}

TEST(HostSettings, DefaultsWithAnEmptyEnvironment) {
  const Host h = settings({});
  EXPECT_EQ(h.home, "/home/u");
  EXPECT_EQ(h.support_dir, "/home/u/Library/Application Support/QuorvaneCompanion");
  EXPECT_EQ(h.identity.id(), "id-1");
  EXPECT_TRUE(h.sandbox);
  EXPECT_FALSE(h.auto_approve);
  EXPECT_EQ(h.fs_ms, 15000u);
  EXPECT_EQ(h.code_nav_ms, 15000u);
  EXPECT_EQ(h.diag_ms, 15000u);
  EXPECT_EQ(h.platform, 0);
  EXPECT_FALSE(h.browser);
}

TEST(HostSettings, SwitchesTakeOnlyTheExactValue) {
  struct Case {
    const char* sandbox;
    const char* auto_approve;
    bool sandbox_on;
    bool auto_on;
  };
  // Nothing is trimmed and no synonyms count: the sandbox goes off for exactly "0" and
  // auto-approval on for exactly "1". Any other text here, such as " 0" or "true", leaves the
  // default, with the sandbox on and approvals asked for.
  const Case cases[] = {
      {"0", "1", false, true},  {"00", "true", true, false}, {"false", "1 ", true, false},
      {" 0", " 1", true, false}, {"1", "0", true, false},     {"", "", true, false},
  };
  for (const auto& c : cases) {
    const Host h = settings({{"QVN_BRIDGE_SANDBOX", c.sandbox}, {"QVN_BRIDGE_AUTO_APPROVE", c.auto_approve}});
    EXPECT_EQ(h.sandbox, c.sandbox_on) << '"' << c.sandbox << '"';
    EXPECT_EQ(h.auto_approve, c.auto_on) << '"' << c.auto_approve << '"';
  }
}

TEST(HostSettings, TimeoutsParseAsPlainNumbersElseDefault) {
  // Unlike the switches, numbers are trimmed and may carry a plus sign, so " +2500 " is 2500.
  // "abc" falls back to 15000, while "0" is a valid number and stays 0.
  const Host h = settings({{"QVN_BRIDGE_FS_TIMEOUT_MS", " +2500 "},
                           {"QVN_BRIDGE_CODE_NAV_TIMEOUT_MS", "abc"},
                           {"QVN_BRIDGE_DIAG_TIMEOUT_MS", "0"}});
  EXPECT_EQ(h.fs_ms, 2500u);
  EXPECT_EQ(h.code_nav_ms, 15000u);
  EXPECT_EQ(h.diag_ms, 0u);
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit value can hold. It has to give
  // the default and not wrap round to 0; a negative number gives the default too.
  const Host negative = settings({{"QVN_BRIDGE_FS_TIMEOUT_MS", "-5"}, {"QVN_BRIDGE_DIAG_TIMEOUT_MS", "18446744073709551616"}});
  EXPECT_EQ(negative.fs_ms, 15000u);
  EXPECT_EQ(negative.diag_ms, 15000u);
}

TEST(HostSettings, FirstValueOfAVariableCounts) {
  // An environment block can carry the same name twice. The first pair wins, so the later "1" does
  // not turn the sandbox back on.
  const Host h = settings({{"QVN_BRIDGE_SANDBOX", "0"}, {"QVN_BRIDGE_SANDBOX", "1"}});
  EXPECT_FALSE(h.sandbox);
  EXPECT_EQ(exec_path::env_get({{"A", "1"}, {"A", "2"}}, "A"), "1");
  EXPECT_EQ(exec_path::env_get({{"A", "1"}}, "B"), std::nullopt);
}

TEST(HostSettings, BrowserSettingsOnlyWhenEnabled) {
  const HostEnv env = {{"QVN_BRIDGE_BROWSER_TIMEOUT_MS", " +1500 "},
                       {"QVN_BRIDGE_BROWSER_HEADLESS", "1"},
                       {"QVN_BRIDGE_CHROME", ""},
                       {"QVN_BRIDGE_UPLOAD_MAX_FILE_BYTES", "1.5"}};
  // Without the flag the same pairs yield no browser settings at all.
  EXPECT_FALSE(settings(env, false).browser);
  const Host h = settings(env, true);
  ASSERT_TRUE(h.browser);
  EXPECT_EQ(h.browser->profile_dir, "/home/u/Library/Application Support/QuorvaneCompanion/browser-profile");
  EXPECT_EQ(h.browser->env.os, "linux");
  EXPECT_EQ(h.browser->env.home, "/home/u");
  EXPECT_EQ(h.browser->env.timeout_ms, 1500u);
  EXPECT_EQ(h.browser->env.extract_ready_ms, 1500u);  // follows the timeout actually read
  // This wait does not follow the timeout: it stays at 5000 although the timeout was read as 1500.
  EXPECT_EQ(h.browser->env.download_wait_ms, 5000u);
  // "1.5" is not a whole number, so the default of 8 MiB (8 * 1024 * 1024) applies.
  EXPECT_EQ(h.browser->env.upload_max_file_bytes, 8388608u);
  EXPECT_TRUE(h.browser->env.headless);
  EXPECT_EQ(h.browser->env.chrome, std::nullopt);
}

TEST(HostSettings, BrowserHeadlessOnlyForExactlyOne) {
  for (const char* value : {"true", " 1", "1 ", ""}) {
    const Host h = settings({{"QVN_BRIDGE_BROWSER_HEADLESS", value}}, true);
    EXPECT_FALSE(h.browser->env.headless) << '"' << value << '"';
  }
}

TEST(HostEnvSnapshot, KeepsUtf8PairsOfTheProcessEnvironment) {
  ::setenv("QVN_SNAPSHOT_PROBE", "값=1", 1);
  ::setenv("QVN_SNAPSHOT_BAD", "\xff", 1);
  // Taken while both variables are set and examined after they are gone, so the lookups below read
  // the snapshot. The first value holds an '=' of its own, which must survive the split into name
  // and value; the second is not UTF-8, and its pair is left out.
  const HostEnv env = host::env_snapshot();
  ::unsetenv("QVN_SNAPSHOT_PROBE");
  ::unsetenv("QVN_SNAPSHOT_BAD");
  EXPECT_EQ(exec_path::env_get(env, "QVN_SNAPSHOT_PROBE"), "값=1");
  EXPECT_EQ(exec_path::env_get(env, "QVN_SNAPSHOT_BAD"), std::nullopt);
}

// --- host name ---

class Hostname : public ::testing::Test {
 protected:
  // Writes an executable script and returns its path. The execute bit is needed because the path
  // itself is run as the program.
  std::string script(const std::string& body) {
    const auto path = dir.write("hostname.sh", "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::string lookup(std::string program) { return test::run_async(host::hostname(std::move(program))); }
  test::TempDir dir;
};

TEST_F(Hostname, TrimmedOutputOfTheProgram) {
  EXPECT_EQ(lookup(script("printf '  studio\\n\\n'")), "studio");
  // Octal 303 is 0xC3, which opens a two-byte sequence that never gets its second byte. It becomes
  // EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(lookup(script("printf 'caf\\303'")), "caf\xEF\xBF\xBD");  // invalid UTF-8 replaced
}

TEST_F(Hostname, LocalhostWhenTheProgramGivesNoName) {
  // A program that runs but gives nothing usable leads to "localhost", not to the kernel's name:
  // blank output, a failing exit code despite good output, and text on stderr alone.
  EXPECT_EQ(lookup(script("printf '  \\n\\t'")), "localhost");
  EXPECT_EQ(lookup(script("echo studio; exit 1")), "localhost");
  EXPECT_EQ(lookup(script("echo studio >&2")), "localhost");
}

TEST_F(Hostname, KernelNameWhenTheProgramIsMissing) {
  // Zero-filled and passed with one byte less than its size, so the name is terminated even if it
  // had to be cut.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string expected = name[0] != '\0' ? name : "localhost";
  EXPECT_EQ(lookup((dir / "no-such-hostname").string()), expected);
}

TEST_F(Hostname, SystemProgramGivesTheMachineName) {
  if (::access("/bin/hostname", X_OK) != 0) GTEST_SKIP() << "no /bin/hostname";
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(lookup("/bin/hostname"), name);
}

// --- status codes ---

TEST(HostEvents, ConnectionStatusKindsMapToCodes) {
  // The position in this table is the numeric value of the StatusKind, so the strings must keep
  // the order of the enum. A new kind needs an entry here and a higher loop bound.
  const char* codes[] = {"api_key_revoked", "api_key_invalid", "api_key_expired", "api_key_inactive",
                         "account_disabled", "account_deleted", "bridge_scope_required", "connecting",
                         "connected",       "server_error",    "reconnecting",    "closed",
                         "idle",            "auth_error",      "device_conflict"};
  for (int kind = 0; kind <= 14; ++kind) {
    const Status s{"text", std::optional<std::string>("arg"), static_cast<StatusKind>(kind)};
    const auto event = std::get<host_event::status>(event::status_root("/f", s));
    EXPECT_EQ(event, (host_event::status{"/f", "text", codes[kind], "arg"})) << kind;
  }
}

TEST(HostEvents, UnknownStatusKindIsAFault) {
  // 15 is the first value past the table above. It has to throw, not read beyond the known codes.
  const Status s{"text", std::nullopt, static_cast<StatusKind>(15)};
  EXPECT_THROW(event::status_root("/f", s), std::out_of_range);
}

TEST(HostEvents, FailureTexts) {
  // A folder failure carries its detail twice, in the text and as the argument. A server error has
  // it in the text alone and names no folder.
  EXPECT_EQ(std::get<host_event::status>(event::status_folder_open_failed("/w/x", "E: x")),
            (host_event::status{std::string("/w/x"), "폴더 열기 실패: E: x", "folder_open_failed", "E: x"}));
  EXPECT_EQ(std::get<host_event::status>(event::status_server_error("tls")),
            (host_event::status{std::nullopt, "서버 오류: tls", "server_error", std::nullopt}));
}

}  // namespace
}  // namespace qvn
