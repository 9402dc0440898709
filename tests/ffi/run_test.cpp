/*
 * Exercises the checks and steps that run before a host exists: whether the key and environment
 * allow a start, which folder counts as home, and what a failed thread start leaves behind. The
 * tests touch process-wide state, namely environment variables and the host registry, so each
 * change of a variable sits in a ScopedEnv whose scope is one case. The last test passes its own
 * thread starter to start_with and then looks at the error, the registry and the listener's
 * lifetime.
 */
#include "ffi/run.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ffi/registry.hpp"
#include "support/fake_serve.hpp"
#include "support/recording_listener.hpp"
#include "support/test_ca.hpp"

namespace qvn {
namespace {

using ffi::HostStartError;

TEST(RunCheck, DevelopmentKeyVariableByExactNameBeforeTheEmptyKey) {
  struct Case {
    std::optional<std::string> name;  // a variable set for the case
    std::string value;
    std::string key;
    std::optional<HostStartError> expected;
  };
  // Rows with an empty key and the variable set expect KeyInEnvironment, so that check has to come
  // before the one for an empty key. An empty value still counts as set.
  const Case cases[] = {
      {std::nullopt, "", "key", std::nullopt},
      {std::nullopt, "", "", HostStartError::ApiKeyRequired},
      {"QVN_COMPANION_API_KEY", "", "", HostStartError::KeyInEnvironment},
      {"QVN_COMPANION_API_KEY", "", "key", HostStartError::KeyInEnvironment},
      {"QVN_COMPANION_API_KEY", "dev", "key", HostStartError::KeyInEnvironment},
      {"QVN_COMPANION_API_KEY_OLD", "dev", "key", std::nullopt},
      {"qvn_companion_api_key", "dev", "key", std::nullopt},
      {"QVN_COMPANION_API_KE", "dev", "", HostStartError::ApiKeyRequired},
  };
  // Without this, a value in the developer's own environment would turn the first row into
  // KeyInEnvironment.
  const test::ScopedEnv absent("QVN_COMPANION_API_KEY", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)") + " / key '" + c.key + "'");
    std::optional<test::ScopedEnv> set;
    if (c.name) set.emplace(*c.name, c.value);
    EXPECT_EQ(ffi::run::check(c.key), c.expected);
  }
}

TEST(RunHome, FromHomeElseThePasswordDatabaseAndOnlyValidUtf8) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Copied into a string at once, because getpwuid returns storage that a later lookup may
  // overwrite.
  const std::optional<std::string> from_passwd =
      entry->pw_dir && *entry->pw_dir ? std::optional<std::string>(entry->pw_dir) : std::nullopt;
  {
    const test::ScopedEnv home("HOME", "/srv/사용자");
    EXPECT_EQ(ffi::run::home_folder(), "/srv/사용자");
  }
  {
    // The byte 0xff cannot occur in UTF-8. A HOME that is set but invalid gives no folder at all;
    // it does not fall back to the password database as an empty one does.
    const test::ScopedEnv home("HOME", "/srv/\xff");
    EXPECT_EQ(ffi::run::home_folder(), std::nullopt);
  }
  {
    const test::ScopedEnv home("HOME", "");
    EXPECT_EQ(ffi::run::home_folder(), from_passwd);
  }
  {
    const test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(ffi::run::home_folder(), from_passwd);
  }
}

TEST(RunStart, ThreadThatCannotStartLeavesNoHostBehind) {
  ffi::run::install_panic_hook();
  for (const char* failing : {"qvn-ffi-events", "qvn-ffi-host"}) {
    SCOPED_TRACE(failing);
    test::FakeServe fake;
    auto listener = std::make_shared<test::RecordingListener>();
    // Watches the listener without owning it. The owning pointer is moved into start_with, so
    // expiry shows that nothing from the failed start still holds it.
    const std::weak_ptr<test::RecordingListener> weak = listener;
    const ffi::run::ThreadStart threads = [failing](const char* name, std::function<void()> entry,
                                                    std::source_location where) {
      if (std::strcmp(name, failing) == 0) return false;
      return ffi::run::start_thread(name, std::move(entry), where);
    };
    const auto tx = ffi::run::start_with(fake.fn(), {"https://svc.example", false}, "key", std::move(listener),
                                         "/home/nobody", threads);
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error(), HostStartError::ThreadFailed);
    EXPECT_EQ(ffi::registry::size(), 0u);
    // The event thread, when it started, ends at once and lets go of the listener unused.
    ASSERT_TRUE(test::released_within(weak));
    EXPECT_FALSE(fake.seen());
  }
}

}  // namespace
}  // namespace qvn
