/*
 * Drives the fs_kinds file tools against real files and compares both what they return and what is
 * left on disk. Each fixture test gets its own temporary directory with a root folder in it; put
 * and get take paths below root, while tmp_ used directly reaches places beside it. Error texts
 * are compared whole, with base() spliced in where they quote a path. Cases that need another
 * identity or a private mount make the call in a forked child through in_child, and the parent
 * judges the exit code and the files. The GitGuard protects nothing except where protection itself
 * is being checked.
 */
#include "core/fs/fs_kinds.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/js/node_error.hpp"
#include "support/data_table.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Encodes contents for fs_kinds::write, which takes them as base64.
std::string b64(std::string_view bytes) {
  // Four output characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. "hello" has 5 bytes, so the buffer is 4 * 2 + 1 = 9 and the call
  // returns 8; the resize below then drops the NUL. Empty input gives a buffer of 1 and a result
  // of 0.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Names directly inside `dir`, hidden ones included. A directory iterator gives no fixed order, so
// they are sorted to be comparable with a literal list; stray temporary files show up as extra
// names.
Strings names_in(const fs::path& dir) {
  Strings out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class FsKindsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root()); }
  fs::path root() const { return tmp_ / "root"; }
  std::string base() const { return root().string(); }
  std::string p(std::string_view rel) const { return base() + "/" + std::string(rel); }
  void put(const std::string& rel, const std::string& content) const { tmp_.write(fs::path("root") / rel, content); }
  std::string get(const std::string& rel) const { return tmp_.read(fs::path("root") / rel); }
  // The empty list means no git directory is protected, so a refusal under this guard comes from
  // some other rule.
  GitGuard guard() const { return GitGuard{base(), {}}; }
  test::TempDir tmp_;
};

// The same failures node 20 met in tools/gen_js_tables.js, met here through the file tools in a
// folder laid out the same way; the committed table holds node's texts with the folder as /root.
TEST_F(FsKindsTest, FailuresMatchNodeTexts) {
  put("file.txt", "x");
  put("dir/inner", "x");
  const nlohmann::json table = test::load_data_json("js/node_error.json");
  // Looks up the row for a system call and a path written as /root/..., then puts this run's
  // folder in place of /root. A missing row fails the test and gives an empty text, so a gap in
  // the table cannot pass unnoticed.
  const auto node_text = [&](std::string_view syscall, std::string_view path) -> std::string {
    for (const auto& c : table)
      if (c["syscall"] == syscall && c["path"].is_string() && c["path"] == path) {
        std::string text = c["expect"].get<std::string>();
        // The search includes the opening quote so that just a path's start matches; at + 1 keeps
        // that quote and 5 is the length of "/root".
        for (std::size_t at; (at = text.find("'/root")) != std::string::npos;) text.replace(at + 1, 5, base());
        return text;
      }
    ADD_FAILURE() << "no row for " << syscall << " " << path;
    return {};
  };
  // Linux file systems commonly allow 255 bytes in one name, so 300 fails on the single component,
  // not on the length of the whole path.
  const std::string long_name(300, 'n');
  const GitGuard g = guard();
  EXPECT_EQ(fs_kinds::read(base(), "missing.txt").error(), node_text("open", "/root/missing.txt"));
  // A directory can be opened for reading on Linux and fails at the read, so the expected text
  // names "read" here and "open" in the other read cases.
  EXPECT_EQ(fs_kinds::read(base(), "dir").error(), node_text("read", "/root/dir"));
  EXPECT_EQ(fs_kinds::read(base(), "file.txt/x").error(), node_text("open", "/root/file.txt/x"));
  EXPECT_EQ(fs_kinds::read(base(), long_name).error(), node_text("open", "/root/" + long_name));
  EXPECT_EQ(fs_kinds::list(base(), "file.txt").error(), node_text("scandir", "/root/file.txt"));
  EXPECT_EQ(fs_kinds::list(base(), "it's missing").error(), node_text("scandir", "/root/it's missing"));
  // The parent has to be made before the file is opened, so the error names mkdir and the parent
  // path rather than the file.
  EXPECT_EQ(fs_kinds::write(base(), "file.txt/c.txt", "eA==", g).error(), node_text("mkdir", "/root/file.txt"));
  EXPECT_EQ(fs_kinds::write(base(), "dir", "eA==", g).error(), node_text("open", "/root/dir"));
}

TEST_F(FsKindsTest, ReadDecodesUtf8AndRefusesWhatCannotBeReadSafely) {
  // The literal is split because "b" is a hex digit and would otherwise join the \xff escape. The
  // stray \xff becomes one U+FFFD, and the cut-off sequence \xe2\x82 at the end also becomes a
  // single one, not one per byte.
  put("bad.txt", "a\xff" "b\xe2\x82");
  EXPECT_EQ(*fs_kinds::read(base(), "bad.txt"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  put("empty", "");
  EXPECT_EQ(*fs_kinds::read(base(), "empty"), "");

  // A FIFO with no writer would block a plain open forever.
  ASSERT_EQ(::mkfifo(p("pipe").c_str(), 0600), 0);
  EXPECT_EQ(fs_kinds::read(base(), "pipe").error(),
            "EFTYPE: inappropriate file type or format, open '" + p("pipe") + "'");

  // Makes a file of the wanted length without writing its bytes; the extended part reads as zeros.
  const auto sized = [&](const char* name, off_t size) {
    std::ofstream(root() / name).close();
    fs::resize_file(root() / name, static_cast<std::uintmax_t>(size));
  };
  // The limit is inclusive: a file of exactly kReadLimit bytes is read, and one byte more is
  // refused with the tool's own message, which quotes the path as the caller gave it.
  sized("limit.bin", fs_kinds::kReadLimit);
  sized("over.bin", fs_kinds::kReadLimit + 1);
  EXPECT_EQ(fs_kinds::read(base(), "limit.bin")->size(), fs_kinds::kReadLimit);
  EXPECT_EQ(fs_kinds::read(base(), "over.bin").error(), "8 MiB보다 큰 파일은 읽을 수 없습니다: over.bin");
}

TEST_F(FsKindsTest, WriteCreatesParentsAndReplacesContents) {
  const GitGuard g = guard();
  ASSERT_TRUE(fs_kinds::write(base(), "a/b/c.txt", b64("hello"), g));
  EXPECT_EQ(get("a/b/c.txt"), "hello");
  ASSERT_TRUE(fs_kinds::write(base(), "a/b/c.txt", b64("hi"), g));  // shorter: nothing of the old remains
  EXPECT_EQ(get("a/b/c.txt"), "hi");
  // No contents at all is accepted and makes an empty file, just as an empty string does elsewhere
  // in these tests.
  ASSERT_TRUE(fs_kinds::write(base(), "a/empty.txt", std::nullopt, g));
  EXPECT_EQ(fs::file_size(root() / "a/empty.txt"), 0u);
  // An absolute path is accepted as long as it lies inside the folder.
  ASSERT_TRUE(fs_kinds::write(base(), p("abs.txt"), "aGk", g));  // lenient base64 without padding
  EXPECT_EQ(get("abs.txt"), "hi");
  EXPECT_EQ((Strings{"b", "empty.txt"}), names_in(root() / "a"));  // no temporary file left behind

  put("f", "x");
  // The two mkdir errors differ by depth. For "f/b/c.txt" the folder to make is f/b, whose parent
  // is a file, hence ENOTDIR; for "f/c.txt" it is f itself, which exists as a file, hence EEXIST.
  EXPECT_EQ(fs_kinds::write(base(), "f/b/c.txt", "", g).error(), "ENOTDIR: not a directory, mkdir '" + p("f/b") + "'");
  EXPECT_EQ(fs_kinds::write(base(), "f/c.txt", "", g).error(), "EEXIST: file already exists, mkdir '" + p("f") + "'");
  // "." resolves to the folder itself, which passes the scope rule and fails only at the open;
  // "../x" is refused by the scope rule and gets the tool's own text.
  EXPECT_EQ(fs_kinds::write(base(), ".", "", g).error(), "EISDIR: illegal operation on a directory, open '" + base() + "'");
  EXPECT_EQ(fs_kinds::write(base(), "../x", "", g).error(), "폴더 스코프 밖 경로 거부: ../x");
}

TEST_F(FsKindsTest, WriteKeepsModeLinksAndHardLinks) {
  const GitGuard g = guard();
  put("mode.sh", "old");
  fs::permissions(root() / "mode.sh", fs::perms(0750));
  ASSERT_TRUE(fs_kinds::write(base(), "mode.sh", b64("new"), g));
  EXPECT_EQ(fs::status(root() / "mode.sh").permissions(), fs::perms(0750));

  // The link stays a link and its target gets the new contents. Renaming a new file over the
  // link's own name would turn it into a regular file and leave the target old.
  put("real/target.txt", "old");
  fs::create_symlink("real/target.txt", root() / "link.txt");
  ASSERT_TRUE(fs_kinds::write(base(), "link.txt", b64("through link"), g));
  EXPECT_TRUE(fs::is_symlink(root() / "link.txt"));
  EXPECT_EQ(get("real/target.txt"), "through link");

  // Both names share one inode, so the new contents show under two.txt only if that inode is
  // written. Replacing one.txt by a renamed file would leave "old" behind in the other.
  put("one.txt", "old");
  fs::create_hard_link(root() / "one.txt", root() / "two.txt");
  ASSERT_TRUE(fs_kinds::write(base(), "one.txt", b64("shared"), g));
  EXPECT_EQ(get("two.txt"), "shared");

  // New files get 0666 less the umask, as Node creates them.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(fs_kinds::write(base(), "fresh.txt", "", g));
  ::umask(mask);
  // With the umask fixed at 022 the result does not depend on the environment: 0666 less 022 is
  // 0644.
  EXPECT_EQ(fs::status(root() / "fresh.txt").permissions(), fs::perms(0644));
}

TEST_F(FsKindsTest, FailedWriteKeepsTheOldContents) {
  put("keep.txt", "old contents");
  // A file-size limit makes the write itself fail part way, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  // The limit applies to the whole process, so the old value is kept and put back right after the
  // write, before any assertion can leave the test. Only the soft limit is lowered, since raising
  // it again up to the hard limit needs no privilege.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 70000 bytes against a limit of 1024, so the contents cannot fit. SIGXFSZ is ignored because
  // its default action would kill the process instead of letting the write return EFBIG.
  const auto got = fs_kinds::write(base(), "keep.txt", b64(std::string(70000, 'z')), guard());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(got);
  // No path is quoted here, unlike the open and mkdir errors.
  EXPECT_EQ(got.error(), "EFBIG: file too large, write");
  EXPECT_EQ(get("keep.txt"), "old contents");
  EXPECT_EQ((Strings{"keep.txt"}), names_in(root()));
}

// Runs `body` in a forked child (so it may change its identity or namespaces) and gives its exit
// code, or -1 when it did not exit normally.
int in_child(const std::function<int()>& body) {
  // The child leaves through _exit so that it does not run the parent's exit handlers or flush its
  // copied output buffers. A failed gtest check in the child would not reach the parent, so `body`
  // reports by its return value, of which the low 8 bits survive.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A mount namespace of its own for this (single-threaded, forked) process: as root directly,
// otherwise inside a user namespace. False when the system allows neither.
bool private_mounts() {
  // Works without a user namespace only when the process has the privilege to unshare mounts. The
  // ids are read before the second attempt, because inside a new user namespace without a mapping
  // they would show as the overflow id.
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // The kernel accepts or rejects the text when it is written, which for a buffered stream is at
    // the flush, so the result is taken after it.
    const auto put_file = [](const char* file, const std::string& text) {
      std::ofstream out(file);
      out << text;
      return static_cast<bool>(out.flush());
    };
    // The order matters: an unprivileged process may write gid_map only after setgroups is denied.
    // Each map line reads inside id, outside id, count; for uid 1000 it is "0 1000 1", which makes
    // the caller root inside the namespace and maps nobody else.
    if (!put_file("/proc/self/setgroups", "deny") || !put_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  // Takes every mount out of its sharing group, so a bind mount made afterwards does not spread to
  // the namespace the tests run in.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Exit code for a child that could not prepare its surroundings. It must differ from the 0 and 1
// that report the write, and fit in the 8 bits of an exit status.
constexpr int kCannotSetUp = 77;

// A rename onto a mount point fails with EBUSY, so a write that relied on replacing the file could
// not succeed here.
TEST_F(FsKindsTest, WriteOntoAMountPointWritesThroughIt) {
  put("mounted.txt", "under the mount");
  tmp_.write("source.txt", "old");
  const GitGuard g = guard();
  const int code = in_child([&] {
    if (!private_mounts()) return kCannotSetUp;
    const std::string source = (tmp_.path() / "source.txt").string();
    if (::mount(source.c_str(), p("mounted.txt").c_str(), nullptr, MS_BIND, nullptr) != 0) return kCannotSetUp;
    return fs_kinds::write(base(), "mounted.txt", b64("new"), g) ? 0 : 1;
  });
  if (code == kCannotSetUp) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(tmp_.read("source.txt"), "new");  // written through the mount, as Node writes
  // The mount existed only in the child's namespace and went away with it, so the parent sees the
  // file that lay beneath, which must be unchanged.
  EXPECT_EQ(get("mounted.txt"), "under the mount");
  EXPECT_EQ((Strings{"mounted.txt"}), names_in(root()));
}

// The writer is neither the owner nor in the group, so it may write the file only through the mode
// bits for others. The open folder would also let it swap in a new file, but that one would belong
// to the writer; the owner check tells the two apart.
TEST_F(FsKindsTest, WriteOntoAnotherUsersFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  constexpr uid_t kOwner = 12345;
  constexpr uid_t kWriter = 65534;
  // The writer has to pass through the temporary directory to reach root, which 0755 permits.
  fs::permissions(tmp_.path(), fs::perms(0755));
  fs::permissions(root(), fs::perms(0777));
  put("shared.txt", "old");
  ASSERT_EQ(::chown(p("shared.txt").c_str(), kOwner, kOwner), 0);
  fs::permissions(root() / "shared.txt", fs::perms(0666));
  const GitGuard g = guard();
  const int code = in_child([&] {
    // Groups go first and the user id last: once the process is no longer root it may not change
    // its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kWriter, kWriter, kWriter) != 0 ||
        ::setresuid(kWriter, kWriter, kWriter) != 0)
      return kCannotSetUp;
    return fs_kinds::write(base(), "shared.txt", b64("new"), g) ? 0 : 1;
  });
  // Root was confirmed at the start, so a failed identity change counts as a failure here and not
  // as a reason to skip.
  ASSERT_NE(code, kCannotSetUp);
  EXPECT_EQ(code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(p("shared.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);
  EXPECT_EQ(st.st_gid, kOwner);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(get("shared.txt"), "new");
  EXPECT_EQ((Strings{"shared.txt"}), names_in(root()));
}

// Past the longest path the system takes, a write fails as Node's recursive mkdir or its open
// does, and makes no folder on the way.
TEST_F(FsKindsTest, OverlongWritePathsFailWithNodesTextAndMakeNothing) {
  const GitGuard g = guard();
  const nlohmann::json table = test::load_data_json("js/node_error.json");
  // 25 components of 200 letters and a slash plus "e" give 25 * 201 + 1 = 5026 characters, above
  // Linux's PATH_MAX of 4096 although no single name is too long.
  std::string long_dir;
  for (int i = 0; i < 25; ++i) long_dir += std::string(200, 'd') + "/";
  long_dir += "e";
  std::string node_text;
  for (const auto& c : table)
    if (c["syscall"] == "mkdir" && c["path"] == "/root/" + long_dir) node_text = c["expect"];
  ASSERT_FALSE(node_text.empty());
  node_text.replace(node_text.find("'/root") + 1, 5, base());
  EXPECT_EQ(fs_kinds::write(base(), long_dir + "/f.txt", b64("x"), g).error(), node_text);

  // The folder fits, the file's path does not: Node's open fails on it.
  std::string dir;
  while (base().size() + 1 + dir.size() + 201 < PATH_MAX) dir += (dir.empty() ? "" : "/") + std::string(200, 'g');
  // The loop adds folders while the full path stays under PATH_MAX. With a base of 20 characters
  // it stops at 20 folders: dir is 4019 long and its path 4040. The slash and 250 letters bring
  // the file's path to 4291, over the limit, while the name itself is still short enough.
  const std::string file = dir + "/" + std::string(250, 'f');
  ASSERT_LT(base().size() + 1 + dir.size(), std::size_t{PATH_MAX});
  ASSERT_GE(base().size() + 1 + file.size(), std::size_t{PATH_MAX});
  EXPECT_EQ(fs_kinds::write(base(), file, b64("x"), g).error(), "ENAMETOOLONG: name too long, open '" + p(file) + "'");
  // Covers both writes: even in the second, where the parent folders would fit, none of them may
  // be left behind.
  EXPECT_EQ(Strings{}, names_in(root()));
}

TEST_F(FsKindsTest, WriteHonoursTheGitGuard) {
  put(".git/HEAD", "ref: refs/heads/main\n");
  const GitGuard g{base(), {GitPaths{p(".git"), p(".git")}}};
  EXPECT_EQ(fs_kinds::write(base(), ".git/config", "", g).error(), "git 디렉터리 보호 경로는 쓰거나 지울 수 없습니다: .git/config");
  // A refusal has to come before the file is opened, or an empty config would be left.
  EXPECT_FALSE(fs::exists(root() / ".git/config"));
  EXPECT_EQ(fs_kinds::delete_path(base(), ".git", g).error(), "git 디렉터리 보호 경로는 쓰거나 지울 수 없습니다: .git");
  EXPECT_TRUE(fs::exists(root() / ".git/HEAD"));
}

TEST_F(FsKindsTest, PathsWithNulFailWithNodesTextAndTouchNothing) {
  put("a", "keep");
  fs::create_directory(root() / "d");
  const GitGuard g = guard();
  // The explicit lengths keep the bytes after the NUL. "a" and "d" exist on disk, so code that cut
  // a path at the NUL would hit them: the read would return "keep" and the write would replace it.
  const std::string nul_file("a\0b", 3);
  const std::string nul_dir("d\0x/f", 5);
  const std::string refusal = node_error::null_bytes(p(nul_file));
  EXPECT_EQ(fs_kinds::read(base(), nul_file).error(), refusal);
  EXPECT_EQ(fs_kinds::write(base(), nul_file, b64("bad"), g).error(), refusal);
  EXPECT_EQ(fs_kinds::delete_path(base(), nul_file, g).error(), refusal);
  EXPECT_EQ(fs_kinds::list(base(), std::string("d\0", 2)).error(), node_error::null_bytes(p(std::string("d\0", 2))));
  EXPECT_EQ(fs_kinds::folders(base(), std::string("d\0", 2)).error(), node_error::null_bytes(p(std::string("d\0", 2))));
  // The NUL sits in the parent part, so the text names the folder d\0x and not the file below it.
  EXPECT_EQ(fs_kinds::write(base(), nul_dir, b64("bad"), g).error(), node_error::null_bytes(p(std::string("d\0x", 3))));
  EXPECT_EQ(fs_kinds::read_dir_sorted(p(std::string("d\0", 2))).error(), node_error::null_bytes(p(std::string("d\0", 2))));
  // The expected text above comes from node_error itself, so its wording is pinned separately
  // here.
  EXPECT_TRUE(refusal.starts_with("The argument 'path' must be a string, Uint8Array, or URL without null bytes. Received "));
  EXPECT_EQ(get("a"), "keep");
  EXPECT_EQ((Strings{"a", "d"}), names_in(root()));
  EXPECT_TRUE(fs::is_empty(root() / "d"));
}

TEST_F(FsKindsTest, ListSortsByBytesAndMarksOnlyRealDirectories) {
  for (const char* f : {"b.txt", "a.txt", "B.txt", "Z", "\xc3\xa9"}) put(f, "");
  fs::create_directory(root() / "src");
  fs::create_directory(root() / "a");
  fs::create_directory_symlink(root() / "src", root() / "l");
  // Names are compared without the slash mark: "a" sorts before "a.txt", whereas "a/" would sort
  // after it, since "." is 0x2E and "/" is 0x2F. The two-byte name comes last, which needs bytes
  // compared as unsigned. The link to a folder gets no slash.
  EXPECT_EQ(*fs_kinds::list(base(), std::nullopt), (Strings{"B.txt", "Z", "a/", "a.txt", "b.txt", "l", "src/", "\xc3\xa9"}));
  // A link that leads to a folder inside root is followed when it is the path asked for.
  EXPECT_EQ(*fs_kinds::list(base(), "l"), Strings{});

  const auto entries = fs_kinds::read_dir_sorted(base());
  ASSERT_TRUE(entries);
  const auto l = std::find_if(entries->begin(), entries->end(), [](const Entry& e) { return e.name == "l"; });
  ASSERT_NE(l, entries->end());
  // A link to a folder sets just the middle flag and is not reported as a directory; a regular
  // file sets just the last.
  EXPECT_EQ(*l, (Entry{"l", false, true, false}));
  EXPECT_EQ(entries->front(), (Entry{"B.txt", false, false, true}));
}

TEST_F(FsKindsTest, ListAllWalksDepthFirstWithoutLinks) {
  put("a.txt", "");
  put("b/c.txt", "");
  put("b/.hidden/x", "");
  put("d.txt", "");
  put(".git/HEAD", "");
  fs::create_directory_symlink(root() / "b", root() / "c-link");
  fs::create_symlink(root() / "a.txt", root() / "a-link");
  const auto got = fs_kinds::list_all(base());
  ASSERT_TRUE(got);
  // Folders appear only as prefixes of their files. Hidden names and .git are walked like the
  // rest, while both links are left out, the one to a file as well. The false says that nothing
  // was cut off.
  EXPECT_EQ(*got, (PathList{{".git/HEAD", "a.txt", "b/.hidden/x", "b/c.txt", "d.txt"}, false}));
}

// Reading a folder marks it accessed (relatime: when its access time is older than its change
// time), which shows whether the walk went into it. Empty when the file system keeps no access
// times.
std::optional<timespec> aged_access_time(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  // Sets the access time one day before the modification time and leaves the latter alone, so
  // relatime will renew it on the next read of the folder. Whole seconds are used, which lets
  // accessed_since compare seconds only.
  const timespec times[2] = {{st.st_mtim.tv_sec - 86400, 0}, {0, UTIME_OMIT}};
  if (::utimensat(AT_FDCWD, dir.c_str(), times, 0) != 0) return std::nullopt;
  return times[0];
}

bool accessed_since(const fs::path& dir, timespec aged) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && st.st_atim.tv_sec != aged.tv_sec;
}

TEST_F(FsKindsTest, ListAllStopsWalkingAtItsLimit) {
  fs::create_directory(root() / "many");
  // Numbering from 10000 keeps the digits equal in count, so byte order matches creation order and
  // the last of the 1000 files is f10999.
  for (std::size_t i = 0; i < fs_kinds::kListAllLimit; ++i)
    std::ofstream(root() / "many" / std::string("f").append(std::to_string(10000 + i)));
  auto got = fs_kinds::list_all(base());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->entries.size(), fs_kinds::kListAllLimit);
  EXPECT_EQ(got->entries.back(), "many/f10999");

  // Folders after the 1000th file are never opened, not even to learn whether they hold more.
  put("z/deeper/last", "");
  const auto aged = aged_access_time(root() / "z");
  got = fs_kinds::list_all(base());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->entries.size(), fs_kinds::kListAllLimit);
  EXPECT_EQ(got->entries.back(), "many/f10999");
  // The list is marked as cut although z was left unopened, so the mark means that something
  // remained to be walked, not that another file was found.
  EXPECT_TRUE(got->truncated);
  ASSERT_TRUE(aged);
  EXPECT_FALSE(accessed_since(root() / "z", *aged));
  // Control run: with one file fewer the walk must enter z. If the access time still does not
  // move, this file system cannot show a visit and the check above proved nothing, hence the skip.
  fs::remove(root() / "many" / "f10999");
  ASSERT_EQ(fs_kinds::list_all(base())->entries.back(), "z/deeper/last");
  if (!accessed_since(root() / "z", *aged)) GTEST_SKIP() << "no access times kept here";
}

TEST_F(FsKindsTest, ListAllFailsOnAnUnreadableFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  put("a.txt", "");
  fs::create_directory(root() / "locked");
  fs::permissions(root() / "locked", fs::perms::none);
  // One unreadable folder fails the whole listing; the files already found are not returned as a
  // partial result.
  EXPECT_EQ(fs_kinds::list_all(base()).error(), "EACCES: permission denied, scandir '" + p("locked") + "'");
}

TEST_F(FsKindsTest, DeleteRemovesEntriesButNeverFollowsLinks) {
  const GitGuard g = guard();
  put("outside/keep.txt", "x");  // below root only for the link; moved out next
  // Moved beside root, so that the links made next lead out of the folder.
  fs::rename(root() / "outside", tmp_ / "outside");
  put("tree/sub/f.txt", "x");
  fs::create_directory_symlink(tmp_ / "outside", root() / "tree/sub/out");
  fs::create_directory_symlink(tmp_ / "outside", root() / "out-link");
  put("file.txt", "x");

  EXPECT_EQ(fs_kinds::delete_path(base(), "", g).error(), "연결 폴더 루트는 삭제할 수 없습니다");
  EXPECT_EQ(fs_kinds::delete_path(base(), ".", g).error(), "연결 폴더 루트는 삭제할 수 없습니다");
  // Deleting what does not exist succeeds, even when its parent is missing too. A file in the
  // place of a parent is still an error, as the next case shows.
  EXPECT_TRUE(fs_kinds::delete_path(base(), "missing/x", g));
  EXPECT_EQ(fs_kinds::delete_path(base(), "file.txt/x", g).error(),
            "ENOTDIR: not a directory, lstat '" + p("file.txt/x") + "'");
  EXPECT_TRUE(fs_kinds::delete_path(base(), "file.txt", g));
  // The link inside the tree goes as an entry, without its target being entered.
  EXPECT_TRUE(fs_kinds::delete_path(base(), "tree", g));
  // Named directly, a link that leads outside is refused and stays in place. A link that leads
  // inside is removed as a link, and its target folder "in" remains.
  EXPECT_EQ(fs_kinds::delete_path(base(), "out-link", g).error(), "심링크 스코프 탈출 거부: out-link");
  fs::create_directory(root() / "in");
  fs::create_directory_symlink(root() / "in", root() / "in-link");
  EXPECT_TRUE(fs_kinds::delete_path(base(), "in-link", g));
  EXPECT_EQ((Strings{"in", "out-link"}), names_in(root()));
  EXPECT_TRUE(fs::exists(tmp_ / "outside/keep.txt"));
}

TEST_F(FsKindsTest, FoldersListsVisibleDirectoriesUpToTheLimit) {
  fs::create_directories(root() / "src/.git");
  fs::create_directories(root() / "src/lib");
  fs::create_directories(root() / "src/.cache");
  put("src/file", "");
  fs::create_directory_symlink(root() / "src/lib", root() / "src/link");
  // Direct subfolders only, with paths relative to root. Hidden folders, files and links to
  // folders are left out.
  EXPECT_EQ(*fs_kinds::folders(base(), "src"), (PathList{{"src/lib"}, false}));

  fs::create_directory(root() / "many");
  // Names d100 to d299 fill the limit of 200 exactly, which must not count as cut. The later d999
  // is one too many and sorts last, so it is the one dropped.
  for (int i = 0; i < 200; ++i) fs::create_directory(root() / "many" / std::string("d").append(std::to_string(100 + i)));
  auto got = fs_kinds::folders(base(), "many");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->entries.size(), 200u);
  EXPECT_FALSE(got->truncated);
  fs::create_directory(root() / "many/d999");
  got = fs_kinds::folders(base(), "many");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->entries.size(), 200u);
  EXPECT_EQ(got->entries.front(), "many/d100");
  EXPECT_EQ(got->entries.back(), "many/d299");
  EXPECT_TRUE(got->truncated);
}

}  // namespace
}  // namespace qvn
