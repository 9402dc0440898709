// The launcher's decisions taken in-process: what it hides for a host session, how it lays out
// folders around links and writable areas, the instructions its second stage accepts and the
// confinement that stage demands.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sandbox_exec/bwrap_layout.hpp"
#include "sandbox_exec/cache_guard.hpp"
#include "sandbox_exec/confinement.hpp"
#include "sandbox_exec/linux_places.hpp"
#include "sandbox_exec/mount_plan.hpp"
#include "sandbox_exec/private_places.hpp"
#include "sandbox_exec/profile.hpp"
#include "sandbox_exec/read_walk.hpp"
#include "sandbox_exec/stage_spec.hpp"
#include "sandbox_exec/syscall_filter.hpp"
#include "support/temp_dir.hpp"

namespace qvn::sandbox_exec {
namespace {

namespace fs = std::filesystem;

Profile parsed(const std::string& text) {
  ParseError error;
  auto profile = parse(text, error);
  EXPECT_TRUE(profile) << error.message;
  return profile.value_or(Profile{});
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(SecretPlacesTest, FoldersAreHiddenWholeWhereNothingAllowedLiesInThem) {
  HostPlaces places;
  places.home = "/home/u";
  places.runtime_dir = "/run/user/1000";
  places.ssh_auth_sock = "/home/u/.agent/agent.sock";
  places.dbus_session_address = "unix:path=/tmp/dbus-bus,guid=0";
  const Profile plain = parsed("(version 1)(allow default)(deny file-write*)(allow file-write* (subpath \"/home/u/proj\"))");
  const auto out = secret_places(places, plain, false);
  EXPECT_TRUE(has(out, "/run/user/1000"));
  EXPECT_FALSE(has(out, "/run/user/1000/bus"));
  EXPECT_TRUE(has(out, "/home/u/.agent"));   // the agent socket's folder
  EXPECT_TRUE(has(out, "/tmp/dbus-bus"));    // in a temporary area: the socket alone
  EXPECT_FALSE(has(out, "/run/systemd/private"));

  // A runtime folder holding something the profile allows keeps its other entries hidden one by one.
  const Profile inside =
      parsed("(version 1)(allow default)(deny file-write*)(allow file-write* (subpath \"/run/user/1000/proj\"))");
  const auto named = secret_places(places, inside, true);
  EXPECT_FALSE(has(named, "/run/user/1000"));
  EXPECT_TRUE(has(named, "/run/user/1000/bus"));
  EXPECT_TRUE(has(named, "/run/user/1000/systemd"));
  EXPECT_TRUE(has(named, "/run/systemd/private"));
  EXPECT_TRUE(has(named, "/run/dbus"));
}

class MountPlanTest : public ::testing::Test {
 protected:
  std::optional<MountPlan> plan(const std::string& profile_text) {
    error.clear();
    return plan_mounts(parsed(profile_text), error);
  }
  std::string writable(const fs::path& p) {
    return "(version 1)(allow default)(deny file-write*)(allow file-write* (subpath \"" + p.string() + "\"))";
  }
  test::TempDir dir{test::outside_temp_areas(fs::path(QVN_BIN_DIR).parent_path() / "plan-fixtures", "qvn-plan-fixtures")};
  std::string error;
};

// Folders between a writable area and a writable folder in it are pinned as binds of their own, each
// from a descriptor whose identity the second stage checks.
TEST_F(MountPlanTest, FoldersAboveAWritableFolderInAWritableAreaArePinned) {
  fs::create_directories(dir / "area/work/proj/.git");
  const std::string text = "(version 1)(allow default)(deny file-write*)(allow file-write* (subpath \"" +
                           (dir / "area").string() + "\") (subpath \"" + (dir / "area/work/proj").string() + "\"))";
  const auto p = plan(text);
  ASSERT_TRUE(p) << error;
  std::vector<std::string> bound;
  for (const MountOp& op : p->ops) {
    if (op.kind != MountOp::kBind) continue;
    bound.push_back(op.path);
    ASSERT_GE(op.source, 0);
    EXPECT_TRUE(p->sources[static_cast<std::size_t>(op.source)]);
    struct stat st {};
    ASSERT_EQ(::lstat(op.path.c_str(), &st), 0);
    EXPECT_TRUE(st.st_dev == op.dev && st.st_ino == op.ino) << op.path;
  }
  EXPECT_TRUE(has(bound, (dir / "area/work").string()));
  EXPECT_TRUE(has(bound, (dir / "area/work/proj").string()));
  EXPECT_TRUE(has(bound, (dir / "area/work/proj/.git").string()));
}

// A link above a named path inside a writable area could be swapped by a sandboxed command: the
// plan refuses. Outside the writable areas (where no command can put one) it is followed, and the
// mount names the real place.
TEST_F(MountPlanTest, LinksAboveNamedPathsAreFollowedOnlyOutsideWritableAreas) {
  fs::create_directories(dir / "area/real/proj");
  fs::create_directory_symlink(dir / "area/real", dir / "area/link");
  const std::string inside = "(version 1)(allow default)(deny file-write*)(allow file-write* (subpath \"" +
                             (dir / "area").string() + "\"))(deny file-write* (subpath \"" +
                             (dir / "area/link/proj").string() + "\"))";
  EXPECT_FALSE(plan(inside));
  EXPECT_NE(error.find("below a link inside a writable folder"), std::string::npos) << error;

  fs::create_directories(dir / "ro/real/secret");
  fs::create_directory_symlink(dir / "ro/real", dir / "ro/link");
  const auto p = plan("(version 1)(allow default)(deny file-write*)(deny file-read* (subpath \"" +
                      (dir / "ro/link/secret").string() + "\"))");
  ASSERT_TRUE(p) << error;
  ASSERT_FALSE(p->ops.empty());
  EXPECT_EQ(p->ops.front().kind, MountOp::kTmpfs);
  EXPECT_EQ(p->ops.front().path, (dir / "ro/real/secret").string());
}

// The second stage finds a planned path only without following links (a mount made through a link
// swapped in may have landed elsewhere), and only as a mount of the planned entry.
TEST_F(MountPlanTest, TheLayoutChecksFollowNoLinkAndWantTheMountsThemselves) {
  fs::create_directories(dir / "real/x");
  fs::create_directory_symlink(dir / "real", dir / "link");
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "real/x").c_str(), &st), 0);
  const auto through_link = verify_layout({{LayoutCheck::kBindOf, st.st_dev, st.st_ino, 0, (dir / "link/x").string()}});
  ASSERT_TRUE(through_link);
  EXPECT_NE(through_link->find("symbolic links"), std::string::npos) << *through_link;
  const auto not_mounted = verify_layout({{LayoutCheck::kBindOf, st.st_dev, st.st_ino, 0, (dir / "real/x").string()}});
  ASSERT_TRUE(not_mounted);
  EXPECT_NE(not_mounted->find("not the mount the plan made"), std::string::npos) << *not_mounted;
}

// The host's shared places are never shown: where the temporary areas may be written they are the
// folder's own temporary folder, /dev/shm is the launch's own, and with the network open /run too;
// a profile that names no temporary area (git probes) keeps the host's /tmp, read-only.
TEST_F(MountPlanTest, TheHostsSharedPlacesAreStoodInFor) {
  fs::create_directories(dir / "hosttmp");
  fs::create_directories(dir / "support");
  HostPlaces places;
  places.home = (dir / "home").string();
  places.tmpdir = (dir / "hosttmp").string();
  places.private_tmp = (dir / "support/sandbox-tmp/f").string();
  const std::string temp = "(allow file-write* (subpath \"/private/tmp\") (subpath \"/private/var/folders\") (subpath \"/dev\"))";
  const Profile exec = parsed("(version 1)(allow default)(deny file-write*)" + temp);
  const Profile tool = parsed("(version 1)(allow default)(deny file-write*)" + temp + "(deny network*)");
  const Profile probe = parsed("(version 1)(allow default)(deny file-write*)(allow file-write* (literal \"/dev/null\"))(deny network*)");
  const std::vector<StandIn> own_tmp = {{"/tmp", true, true, 01777},
                                        {"/var/tmp", true, true, 01777},
                                        {(dir / "hosttmp").string(), true, true, 01777}};
  std::vector<StandIn> want = own_tmp;
  want.push_back({"/dev/shm", false, true, 01777});
  EXPECT_EQ(private_places(tool, places).stand_ins, want);
  want.push_back({"/run", false, false, 0755});
  want.push_back({"/var/run", false, false, 0755});
  EXPECT_EQ(private_places(exec, places).stand_ins, want);
  EXPECT_TRUE(private_places(exec, places).temp_replaced);
  const PrivatePlaces probed = private_places(probe, places);
  EXPECT_EQ(probed.stand_ins, (std::vector<StandIn>{{"/dev/shm", false, false, 01777}}));
  EXPECT_FALSE(probed.temp_replaced);
  // The profile's rules on the temporary areas are the stand-ins' business alone.
  for (const Rule& r : translate_for_linux(exec, places).rules) {
    for (const Filter& f : r.filters) EXPECT_FALSE(within(f.path, "/private") || f.path == "/tmp") << f.path;
  }

  // Laid out with the folder's own temporary folder bound by descriptor.
  std::string err;
  const UniqueFd own = open_private_tmp(places.private_tmp, err);
  ASSERT_TRUE(own) << err;
  EXPECT_EQ(fs::status(places.private_tmp).permissions(), fs::perms::owner_all);
  const auto p = plan_mounts(translate_for_linux(exec, places), private_places(exec, places), own.get(), error);
  ASSERT_TRUE(p) << error;
  struct stat own_st {};
  ASSERT_EQ(::fstat(own.get(), &own_st), 0);
  for (const char* path : {"/tmp", "/var/tmp"}) {
    const auto op = std::find_if(p->ops.begin(), p->ops.end(), [&](const MountOp& o) { return o.path == path; });
    ASSERT_NE(op, p->ops.end()) << path;
    EXPECT_EQ(op->kind, MountOp::kBind);
    EXPECT_TRUE(op->dev == own_st.st_dev && op->ino == own_st.st_ino) << path;
    EXPECT_TRUE(has(p->writable, path));
  }
  const auto shm = std::find_if(p->ops.begin(), p->ops.end(), [](const MountOp& o) { return o.path == "/dev/shm"; });
  ASSERT_NE(shm, p->ops.end());
  EXPECT_EQ(shm->kind, MountOp::kFreshTmpfs);
  EXPECT_TRUE(std::any_of(p->ops.begin(), p->ops.end(),
                          [](const MountOp& o) { return o.path == "/run" && o.kind == MountOp::kRemountRo; }));
}

// The private temporary folder holds whatever earlier commands left: the mount points of what is
// brought back into it are made without following a link, moving aside what stands in the way.
TEST_F(MountPlanTest, MountPointsInThePrivateFolderFollowNoLink) {
  fs::create_directories(dir / "own/b");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "own/a");
  std::ofstream(dir / "own/b/c") << "a file where a folder is due\n";
  const UniqueFd own(::open((dir / "own").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(own);
  std::string err;
  EXPECT_TRUE(make_mount_point(own.get(), "a/proj", true, err)) << err;
  EXPECT_TRUE(make_mount_point(own.get(), "b/c/d", false, err)) << err;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "own/a")));
  EXPECT_TRUE(fs::is_directory(dir / "own/a/proj"));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "own/b/c/d")));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir / "own")) aside += e.path().filename().string().starts_with("a.sandbox-moved.");
  for (const auto& e : fs::directory_iterator(dir / "own/b")) aside += e.path().filename().string().starts_with("c.sandbox-moved.");
  EXPECT_EQ(aside, 2);
}

// Reads are granted by walking "/" down to the home folder and the folders in it that hold hidden
// places; what the mount layer empties, or commands may write, is granted as a whole.
TEST(ReadWalkTest, WalksDownToTheFoldersHoldingHiddenPlaces) {
  const std::string base = "(version 1)(allow default)(deny file-write*)(allow file-write* (subpath \"/home/u/Documents/proj\"))"
                           "(deny file-read* (subpath \"/home/u/Documents\"))(allow file-read-metadata (subpath \"/home/u/Documents\"))"
                           "(allow file-read* (subpath \"/home/u/Documents/proj\"))"
                           "(deny file-read* (subpath \"/home/u/.ssh\") (subpath \"/home/u/.config/gcloud\") "
                           "(subpath \"/home/u/Library/Application Support/QuorvaneCompanion\"))";
  const ReadWalk walk = read_walk(parsed(base), MountPlan{}, "/home/u");
  EXPECT_EQ(walk.walk, (std::vector<std::string>{"/", "/home", "/home/u", "/home/u/.config", "/home/u/Library",
                                                 "/home/u/Library/Application Support"}));
  EXPECT_EQ(walk.skip, (std::vector<std::string>{"/home/u/.config/gcloud", "/home/u/.ssh",
                                                 "/home/u/Library/Application Support/QuorvaneCompanion"}));

  // The home folder connected as a whole: what commands make there they read back.
  const ReadWalk writable = read_walk(parsed(base + "(allow file-write* (subpath \"/home/u\"))"), MountPlan{}, "/home/u");
  EXPECT_EQ(writable.walk, (std::vector<std::string>{"/", "/home"}));
  // The home folder emptied by the mount layer (the tool variant): nothing appears in it later.
  MountPlan emptied;
  emptied.ops.push_back(MountOp{MountOp::kTmpfs, "/home/u"});
  EXPECT_EQ(read_walk(parsed(base), emptied, "/home/u").walk, (std::vector<std::string>{"/", "/home"}));
  EXPECT_TRUE(read_walk(parsed(base), MountPlan{}, "").walk.empty());
}

// The guarded places of the writable caches: those there now and the names watched while absent;
// the caches whose own entries are guarded keep only the entries there now writable.
TEST_F(MountPlanTest, TheCachesGuardWhatTheUsersProgramsRun) {
  const fs::path home = dir / "home";
  for (const char* f : {".cargo/env", ".cargo/env.nu", ".cargo/config", ".cargo/bin/cargo", ".cache/pip/x"})
    dir.write(fs::path("home") / f, "x");
  fs::create_directories(home / ".cargo/registry");
  fs::create_directory_symlink(home / ".cache", home / ".cargo/link");
  const std::string h = home.string();
  const Profile profile = parsed("(version 1)(allow default)(deny file-write*)(allow file-write* (subpath \"" + h +
                                 "/.cargo\") (subpath \"" + h + "/.cache\"))");
  const CacheGuard guard = cache_guard(profile, h);
  for (const char* p : {"/.cargo/env", "/.cargo/env.nu", "/.cargo/config", "/.cargo/config.toml", "/.cargo/bin",
                        "/.cache/pre-commit"})
    EXPECT_TRUE(has(guard.read_only, h + p)) << p;
  EXPECT_FALSE(has(guard.read_only, h + "/.gradle/init.d")) << "a cache the profile does not open";
  EXPECT_EQ(guard.sealed, std::vector<std::string>{h + "/.cargo"});
  EXPECT_EQ(writable_entries(h + "/.cargo", guard), std::vector<std::string>{h + "/.cargo/registry"});
}

// The filters are compiled when the launcher is built; they are what libseccomp makes of the rules.
TEST(SyscallFilterTest, TheBuiltInFiltersAreLibseccompsOwn) {
  for (const bool deny_unix : {false, true}) {
    std::string error;
    const auto now = compile_syscall_filter({deny_unix}, error);
    ASSERT_TRUE(now) << error;
    EXPECT_FALSE(now->empty());
    EXPECT_EQ(std::string(compiled_filter({deny_unix})), *now) << deny_unix;
  }
  EXPECT_NE(compiled_filter({false}), compiled_filter({true}));
}

TEST(StageSpecTest, OnlyWhatTheLauncherWritesIsAccepted) {
  StageSpec instructions;
  instructions.abi = 6;
  instructions.layer.restrict_writes = true;
  instructions.layer.writable = {"/tmp", "/home/u/proj dir", "/home/u/.cargo/registry"};
  instructions.layer.sealed = {"/home/u/.cargo"};
  instructions.layer.restrict_reads = true;
  instructions.layer.read_walk = {"/", "/home", "/home/u", "/home/u/.config"};
  instructions.layer.read_skip = {"/home/u/.ssh", "/home/u/.config/gcloud"};
  instructions.layer.deny_tcp = true;
  instructions.layer.scope = true;
  instructions.checks = {{LayoutCheck::kReadOnly, 0, 0, 0, "/"}, {LayoutCheck::kBindOf, 2049, 1234, 0, "/home/u/proj dir"},
                 {LayoutCheck::kEmptyDir, 0, 0, 0111, "/home/u/Documents"}};
  const std::string text = encode(instructions);
  EXPECT_EQ(decode(text), instructions);
  const std::string good = text;
  for (const std::string& bad :
       {std::string(""), good.substr(0, good.size() - 4), good + "W /x\n", "abi -1\n" + good.substr(good.find('\n') + 1),
        good.substr(0, good.find("end\n")) + "Y /x\nend\n", good.substr(0, good.find("end\n")) + "D x\nend\n",
        good.substr(0, good.find("end\n")) + "C Z 0 0 0 /x\nend\n",
        good.substr(0, good.find("end\n")) + "C B 1 2 3 relative\nend\n",
        good.substr(0, good.find("end\n")) + "C B 1 x 3 /x\nend\n"}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

TEST(ConfinementTest, EveryMissingPieceIsNamed) {
  const std::string ok = "Name:\tx\nCapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
                         "CapBnd:\t000001ffffffffff\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\nSeccomp:\t2\n";
  EXPECT_EQ(check_status_text(ok, 1, 1), std::nullopt);
  struct Case {
    std::string from, to;
    long session;
    const char* says;
  };
  for (const auto& c : std::vector<Case>{{"CapEff:\t0000000000000000", "CapEff:\t0000000000200000", 1, "CapEff"},
                                         {"CapAmb:\t0000000000000000", "", 1, "CapAmb"},
                                         {"NoNewPrivs:\t1", "NoNewPrivs:\t0", 1, "no_new_privs"},
                                         {"Seccomp:\t2", "Seccomp:\t0", 1, "filter"},
                                         {"", "", 7, "session"}}) {
    std::string status = ok;
    if (!c.from.empty()) status.replace(status.find(c.from), c.from.size(), c.to);
    const auto err = check_status_text(status, 1, c.session);
    ASSERT_TRUE(err) << c.says;
    EXPECT_NE(err->find(c.says), std::string::npos) << *err;
  }
}

}  // namespace
}  // namespace qvn::sandbox_exec
