/*
 * Runs the upload, screenshot and download file steps on real temporary folders, comparing results
 * and exact refusal texts. An upload goes from a JSON list of names through resolving, which
 * yields paths or the first refusal, to staging, which copies the accepted files into a folder
 * that lives as long as its stage object. A save goes through a git guard and an opened folder,
 * and replaces the target instead of writing into it. Several tests change the folder between or
 * during calls, with links, FIFOs and a second thread, to show that a step acts on the folder's
 * own files or refuses. The last test runs saving and uploading as callbacks behind a gate.
 */
#include "browser/uploads.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/blocking_pool.hpp"
#include "browser/download_place.hpp"
#include "browser/saved_files.hpp"
#include "support/io_runner.hpp"
#include "support/swap_race.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using Value = nlohmann::json;

// Kept tiny so both sides of the boundary are cheap to build: 100 bytes must pass and 101 must be
// refused.
constexpr std::uint64_t kLimit = 100;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty contents
// still fails.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a fresh tree for each test, holding plain, hidden, oversized and same-named files plus
// links of several kinds, so a test may rename or delete parts of it freely.
struct UploadFixture : ::testing::Test {
  test::TempDir root;  // the working folder is root/work; root/outside lies beside it
  // Initialised from root, so it has to stay declared after it.
  fs::path work = root / "work";

  void SetUp() override {
    root.write("work/a.txt", "alpha");
    root.write("work/docs/b.txt", "beta");
    root.write("work/docs/deep/c.txt", "gamma");
    root.write("work/.env", "secret");
    root.write("work/.hidden/d.txt", "hidden");
    root.write("work/limit.bin", std::string(kLimit, 'x'));
    root.write("work/over.bin", std::string(kLimit + 1, 'x'));
    root.write("work/x/same.txt", "one");
    root.write("work/y/same.txt", "two");
    root.write("outside/secret.txt", "outside secret");
    // The four links differ only in where they lead: outside the folder, to a visible file, to a
    // hidden file, and to nothing. Their own names all look harmless, so only following them can
    // tell them apart.
    fs::create_symlink(root / "outside/secret.txt", work / "out-link.txt");
    fs::create_symlink(work / "docs/b.txt", work / "in-link.txt");
    fs::create_symlink(work / ".env", work / "to-hidden.txt");
    fs::create_symlink(work / "missing.txt", work / "dangling.txt");
    ::mkfifo((work / "fifo").c_str(), 0600);
  }

  std::string w(const std::string& rel) const { return (work / rel).string(); }

  // Hands over a pointer to the caller's JSON, so a JSON null arrives as a pointer to a null value
  // and not as a null pointer.
  Expected<std::vector<std::string>> resolve(const Value& files) const {
    return upload_files::resolve_upload_files(work.string(), &files, kLimit);
  }
};

// Each refused input is paired with its whole message, since the order of the checks decides which
// text appears. Accepted spellings follow in one list.
TEST_F(UploadFixture, RefusalsAndLimits) {
  const std::string need = "uploadFile 액션에는 files(폴더 기준 상대 경로 배열)가 필요합니다";
  struct Case {
    Value files;
    std::string refusal;
  };
  // One name repeated eleven times: the limit of ten counts entries, not distinct files.
  Value eleven = Value::array();
  for (int n = 0; n < 11; ++n) eleven.push_back("a.txt");
  // Braces matter here: {"nope.txt"} builds a JSON array holding one name, while a bare "a.txt"
  // stays a JSON string and is refused for not being a list.
  const std::vector<Case> cases = {
      {nullptr, need},
      {"a.txt", need},
      {Value::array(), need},
      {Value::object(), need},
      {eleven, "한 번에 올릴 수 있는 파일은 10개까지입니다(11개)"},
      {{"a.txt", 5}, "업로드할 파일 이름이 비어 있습니다"},
      {{" \t"}, "업로드할 파일 이름이 비어 있습니다"},
      {{"/etc/passwd"}, "폴더 기준 상대 경로만 올릴 수 있습니다: /etc/passwd"},
      {{"\\a.txt"}, "폴더 기준 상대 경로만 올릴 수 있습니다: \\a.txt"},
      {{"C:\\a.txt"}, "폴더 기준 상대 경로만 올릴 수 있습니다: C:\\a.txt"},
      {{"z:"}, "폴더 기준 상대 경로만 올릴 수 있습니다: z:"},
      {{"a:b.txt"}, "폴더 기준 상대 경로만 올릴 수 있습니다: a:b.txt"},
      {{"docs/../a.txt"}, "폴더 밖 파일은 올릴 수 없습니다: docs/../a.txt"},
      {{"docs\\..\\..\\outside/secret.txt"}, "폴더 밖 파일은 올릴 수 없습니다: docs\\..\\..\\outside/secret.txt"},
      {{"./a.txt"}, "숨김 파일은 올릴 수 없습니다: ./a.txt"},
      {{".env"}, "숨김 파일은 올릴 수 없습니다: .env"},
      {{".hidden/d.txt"}, "숨김 파일은 올릴 수 없습니다: .hidden/d.txt"},
      // A final link is judged by the folder-scope check, whose texts come first.
      {{"out-link.txt"}, "심링크 스코프 탈출 거부: out-link.txt"},
      {{"to-hidden.txt"}, "숨김 파일은 올릴 수 없습니다: to-hidden.txt"},
      {{"dangling.txt"}, "ENOENT: no such file or directory, realpath '" + w("dangling.txt") + "'"},
      {{"docs/gone/x.txt"}, "파일이 없습니다: docs/gone/x.txt"},
      {{"nope.txt"}, "파일이 없습니다: nope.txt"},
      {{"docs"}, "파일이 아닙니다: docs"},
      {{"fifo"}, "파일이 아닙니다: fifo"},
      {{"over.bin"}, "파일이 너무 큽니다(101b > 100b): over.bin"},
      // The first refusal wins.
      {{"a.txt", "nope.txt", "over.bin"}, "파일이 없습니다: nope.txt"},
  };
  for (const auto& c : cases) {
    const auto r = resolve(c.files);
    ASSERT_FALSE(r) << c.files;
    EXPECT_EQ(r.error(), c.refusal) << c.files;
  }
  // Accepted spellings: backslashes act as separators, a doubled slash collapses, and a file of
  // exactly 100 bytes fits. A digit before the colon is not taken for a drive letter, so "1:b"
  // passes where "a:b.txt" was refused.
  const Value files = {"a.txt", "docs\\deep\\c.txt", "in-link.txt", "limit.bin", "docs//b.txt", "1:b"};
  root.write("work/1:b", "colon");
  const auto ok = resolve(files);
  ASSERT_TRUE(ok) << ok.error();
  // Results keep the order of the request and give the real path, so in-link.txt comes back as
  // docs/b.txt. That file then appears twice, because duplicates are not merged.
  EXPECT_EQ(*ok, (std::vector<std::string>{w("a.txt"), w("docs/deep/c.txt"), w("docs/b.txt"), w("limit.bin"),
                                           w("docs/b.txt"), w("1:b")}));

  const Value missing_folder = {"a.txt"};
  // The folder itself is missing, and the refusal names it and not a.txt.
  const auto gone = upload_files::resolve_upload_files(w("gone"), &missing_folder, kLimit);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "ENOENT: no such file or directory, realpath '" + w("gone") + "'");
}

// Covers the life of a stage: private copies while it exists, nothing added by a refused call, and
// removal of the whole folder when it is destroyed.
TEST_F(UploadFixture, PageGetsPrivateCopiesRemovedWithTheStage) {
  // Declared outside the block so the path outlives the stage and can be checked after its
  // destructor has run.
  std::optional<std::string> folder;
  {
    // Built before its parent directory exists, so the constructor may not rely on finding it.
    UploadStage stage((root / "stage-parent").string());
    fs::create_directories(root / "stage-parent");
    // Two of the names end in same.txt, so the copies need separate places to keep both the file
    // name and the contents.
    const Value files = {"a.txt", "x/same.txt", "y/same.txt"};
    const auto copies = upload_files::stage_upload_files(work.string(), &files, kLimit, stage);
    ASSERT_TRUE(copies) << copies.error();
    folder = stage.folder();
    ASSERT_TRUE(folder);
    // Mode 0700: other users can neither list the folder nor reach the copies in it.
    EXPECT_EQ((fs::status(*folder).permissions() & fs::perms::all), fs::perms::owner_all);
    ASSERT_EQ(copies->size(), 3u);
    // Each copy keeps the name the page shows, and its own contents.
    EXPECT_EQ(fs::path((*copies)[0]).filename(), "a.txt");
    EXPECT_EQ(fs::path((*copies)[1]).filename(), "same.txt");
    EXPECT_EQ(read_file((*copies)[0]), "alpha");
    EXPECT_EQ(read_file((*copies)[1]), "one");
    // Reading "two" here and "one" before it proves that the second same.txt did not overwrite the
    // first.
    EXPECT_EQ(read_file((*copies)[2]), "two");
    for (const auto& c : *copies) EXPECT_TRUE(c.starts_with(*folder + "/")) << c;

    // A refused call leaves no copy behind.
    const Value refused = {"a.txt", "nope.txt"};
    // The first name is valid and the second is not, so the call fails with one acceptable file
    // already in its list.
    EXPECT_FALSE(upload_files::stage_upload_files(work.string(), &refused, kLimit, stage));
    // The three copies of the successful call sit under one entry of the stage folder. A second
    // entry would be the remains of the refused call.
    std::size_t batches = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(*folder)) ++batches;
    EXPECT_EQ(batches, 1u);
  }
  EXPECT_FALSE(fs::exists(*folder));
  // Removing the stage deletes only copies; the user's file stays.
  EXPECT_EQ(read_file(work / "a.txt"), "alpha");
}

// The file is checked through the descriptor that is read: a link or folder swapped in for it
// never leads the copy elsewhere.
TEST_F(UploadFixture, ASwappedFileNeverUploadsAnotherFile) {
  // Opened once and reused for every resolve below, so the changes to the tree happen behind a
  // folder that is already held.
  const Folder folder = *Folder::open(work.string());
  const std::string real = fs::canonical(work).string();
  const Value name = "docs/b.txt";
  // Hides the fixture's helper of the same name and repeats the lookup of one fixed name, so each
  // change of the tree is judged afresh.
  const auto resolve = [&] { return upload_files::resolve_one(folder, real, name, kLimit); };
  ASSERT_TRUE(resolve()) << resolve().error();

  fs::remove(work / "docs/b.txt");
  fs::create_symlink(root / "outside/secret.txt", work / "docs/b.txt");
  auto opened = resolve();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "심링크 스코프 탈출 거부: docs/b.txt");

  // The folder on the way replaced by a link to a hidden folder inside.
  fs::remove(work / "docs/b.txt");
  fs::rename(work / "docs", work / "docs-old");
  root.write("work/.hidden/b.txt", "hidden b");
  fs::create_symlink(work / ".hidden", work / "docs");
  // The requested name has no hidden part and b.txt is an ordinary file there. Only the real
  // location, under .hidden, gives a reason to refuse.
  opened = resolve();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "숨김 파일은 올릴 수 없습니다: docs/b.txt");

  // Replaced by a FIFO or a larger file: refused without blocking.
  fs::remove(work / "docs");
  fs::create_directories(work / "docs");
  ::mkfifo((work / "docs/b.txt").c_str(), 0600);
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so a
  // wrong open would hang the test instead of failing it.
  opened = resolve();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "파일이 아닙니다: docs/b.txt");
  fs::remove(work / "docs/b.txt");
  // Five bytes over the limit, which gives the 105b in the expected text.
  root.write("work/docs/b.txt", std::string(kLimit + 5, 'y'));
  opened = resolve();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "파일이 너무 큽니다(105b > 100b): docs/b.txt");

  // While another thread keeps swapping the file for a link to a secret outside the folder, every
  // upload is either the file itself or refused.
  root.write("work/race.txt", "inside");
  std::atomic<bool> stop{false};
  // Each replacement is prepared under a side name and renamed over the target. A rename swaps the
  // name in one step, so race.txt is never absent and a reader meets either the file or the link.
  std::thread swapper([&] {
    const fs::path target = work / "race.txt";
    const fs::path file = work / "race-file.txt";
    const fs::path link = work / "race-link.txt";
    std::ofstream(file) << "inside";
    while (!stop.load()) {
      // Creating a link fails if the name is taken; the rename that follows frees it for the next
      // turn.
      fs::create_symlink(root / "outside/secret.txt", link);
      fs::rename(link, target);
      // The temporary stream closes at the end of this statement, so the contents are complete
      // before the file is renamed into place.
      std::ofstream(file) << "inside";
      fs::rename(file, target);
    }
  });
  UploadStage stage((root / "stage").string());
  fs::create_directories(root / "stage");
  int uploaded = 0;
  for (int n = 0; n < 400; ++n) {
    const Value files = {"race.txt"};
    const auto copies = upload_files::stage_upload_files(work.string(), &files, kLimit, stage);
    // A refusal is a valid outcome when the link was met, so only successful copies are examined.
    if (!copies) continue;
    ++uploaded;
    EXPECT_EQ(read_file(copies->front()), "inside");
  }
  // The thread uses this local flag by reference and must be joined before the flag and the thread
  // object go out of scope.
  stop = true;
  swapper.join();
  // Recorded and not asserted, because how many attempts succeed depends on thread timing.
  RecordProperty("uploaded", uploaded);
}

// The working folder held by the descriptor the dispatch opened while another thread keeps
// exchanging it with a link to a folder outside: every screenshot and download lands in the folder
// itself or is refused, every upload reads the folder's own file or is refused, and the folder
// outside is neither written nor read. (A refusal comes from a check that asked the kernel where
// the folder lies twice while it moved in between.)
TEST_F(UploadFixture, AFolderExchangedWithALinkLeadsNoFileStepOutside) {
  // Shares its name with the file inside. An upload led astray would therefore succeed with
  // different contents, which the comparison with "alpha" catches, instead of failing as a missing
  // file.
  root.write("outside/a.txt", "outside secret");
  fs::create_directory_symlink(root / "outside", root / "swapped");
  const Folder folder = *Folder::open(work.string());
  const GitGuard guard{work.string(), {}};
  UploadStage stage((root / "stage").string());
  // Download sources live in a temporary folder of their own, away from the names being exchanged.
  test::TempDir staging;
  // Counts rounds, not operations: each round tries one save, one download and one upload, hence
  // the 3 * steps in the closing line.
  int steps = 0;
  int done = 0;
  {
    // Confined to the inner block so that it is destroyed before the folders are examined.
    test::SwapRace race(work, root / "swapped");
    test::for_a_while(std::chrono::milliseconds(1500), [&] {
      // A fresh number per round gives new file names, so a file found outside can be tied to the
      // round that put it there.
      const std::string n = std::to_string(steps++);
      done += saved_files::write(guard, folder, "shot-" + n + ".png", "PNG") ? 1 : 0;
      done += download_place::place_download(folder, guard, "dl-" + n + ".bin", staging.write(n, "D").string()) ? 1 : 0;
      const Value files = {"a.txt"};
      const auto copies = upload_files::stage_upload_files(folder, &files, kLimit, stage);
      done += copies ? 1 : 0;
      // A refused upload counts as inside, since nothing was read; a successful one must hold the
      // folder's own text.
      const bool inside = !copies || read_file(copies->front()) == "alpha";
      EXPECT_TRUE(inside);
      return inside && !fs::exists(root / ("outside/shot-" + n + ".png")) && !fs::exists(root / ("outside/dl-" + n + ".bin"));
    });
  }
  // The exchanging can end with the link under the name work. One more exchange puts the real
  // folder back under it; RENAME_EXCHANGE swaps two existing names in a single step.
  if (fs::is_symlink(work)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, (root / "swapped").c_str(), RENAME_EXCHANGE), 0);
  }
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(root / "outside")) outside.push_back(e.path().filename().string());
  std::sort(outside.begin(), outside.end());
  // Just the two files planted by the setup and this test: one stray screenshot or download would
  // lengthen the list.
  EXPECT_EQ(outside, (std::vector<std::string>{"a.txt", "secret.txt"}));
  // Without this the test would also pass if every step had been refused.
  EXPECT_GT(done, 0);
  std::printf("%d rounds of file steps while the folder was exchanged: %d of %d steps done, the rest refused\n", steps,
              done, 3 * steps);
}

// Provides a working folder with a .git directory, a file to overwrite and a file outside, plus
// the runner and thread pool that the callback test needs.
struct SaveFixture : ::testing::Test {
  test::IoRunner io;
  BlockingPool pool;
  test::TempDir root;
  fs::path work = root / "work";

  void SetUp() override {
    root.write("work/.git/HEAD", "ref: refs/heads/main\n");
    root.write("work/.git/config", "[core]\n");
    root.write("work/keep.png", "old contents");
    root.write("outside/target.txt", "outside");
  }

  // Both paths of the pair name the same .git directory here.
  GitGuard guard() const {
    const std::string git = (work / ".git").string();
    return GitGuard{work.string(), {GitPaths{git, git}}};
  }

  // Opens the folder anew for each save, so a test can alter the tree between calls. The folder
  // must exist, as the result of opening is used unchecked.
  Expected<std::monostate> save(std::string_view name, std::string_view bytes) const {
    return saved_files::write(guard(), *Folder::open(work.string()), name, bytes);
  }

  // Sorted because directory iteration has no fixed order. Dot names are listed as well, so a
  // leftover temporary file shows up whatever it is called.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(work)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// New file, overwrite and existing subfolder succeed; the refusals that follow must leave their
// targets untouched.
TEST_F(SaveFixture, WritesInsideTheFolderAndRefusesTheRest) {
  ASSERT_TRUE(save("shot.png", "PNG1"));
  EXPECT_EQ(root.read("work/shot.png"), "PNG1");
  ASSERT_TRUE(save("keep.png", "new"));
  EXPECT_EQ(root.read("work/keep.png"), "new");
  // The subfolder has to be made first, because a save does not create missing parents:
  // "nofolder/a.png" below ends in ENOENT.
  fs::create_directories(work / "shots");
  ASSERT_TRUE(save("shots/a.png", "A"));
  EXPECT_EQ(root.read("work/shots/a.png"), "A");

  struct Case {
    std::string name, error;
  };
  // The name "." stands for the working folder itself, so it fails as a directory just as "shots"
  // does.
  const std::vector<Case> cases = {
      {".git/config", "git 디렉터리 보호 경로는 쓰거나 지울 수 없습니다: .git/config"},
      {"../outside/target.txt", "폴더 스코프 밖 경로 거부: ../outside/target.txt"},
      {"/etc/x.png", "폴더 스코프 밖 경로 거부: /etc/x.png"},
      {"nofolder/a.png", "ENOENT: no such file or directory, open '" + (work / "nofolder/a.png").string() + "'"},
      {".", "EISDIR: illegal operation on a directory, open '" + work.string() + "'"},
      {"shots", "EISDIR: illegal operation on a directory, open '" + (work / "shots").string() + "'"},
  };
  for (const auto& c : cases) {
    const auto r = save(c.name, "x");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(root.read("outside/target.txt"), "outside");
  EXPECT_EQ(root.read("work/.git/config"), "[core]\n");

  // A folder that leads out of the working folder through a link.
  fs::create_directory_symlink(root / "outside", work / "out");
  // This name contains no "..", so only following the folder link reveals that it leaves the
  // working folder.
  const auto escaped = save("out/new.png", "x");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), "심링크 스코프 탈출 거부: out/new.png");
  EXPECT_FALSE(fs::exists(root / "outside/new.png"));
  // A link to the git folder is refused by where it really leads.
  fs::create_directory_symlink(work / ".git", work / "g");
  const auto into_git = save("g/config", "x");
  ASSERT_FALSE(into_git);
  // Only the fixed start of the message is compared, leaving open which path it reports.
  EXPECT_TRUE(into_git.error().starts_with("git 디렉터리 보호 경로는 쓰거나 지울 수 없습니다: ")) << into_git.error();
  EXPECT_EQ(root.read("work/.git/config"), "[core]\n");
}

// A final link or a hard link at the target is replaced, never written through.
TEST_F(SaveFixture, NeverWritesThroughALink) {
  fs::create_symlink(root / "outside/target.txt", work / "out.png");
  // Even though a save replaces a link and does not follow it, a final link that leads outside is
  // still refused.
  EXPECT_EQ(save("out.png", "shot").error(), "심링크 스코프 탈출 거부: out.png");
  EXPECT_EQ(root.read("outside/target.txt"), "outside");
  // Removed so that it does not turn up in the listing at the end of the test.
  fs::remove(work / "out.png");

  fs::create_symlink(work / "keep.png", work / "link.png");
  // The link leads inside, so the save is allowed: the link becomes a regular file and keep.png,
  // its former target, keeps its contents.
  ASSERT_TRUE(save("link.png", "shot"));
  EXPECT_FALSE(fs::is_symlink(work / "link.png"));
  EXPECT_EQ(root.read("work/link.png"), "shot");
  EXPECT_EQ(root.read("work/keep.png"), "old contents");

  // A hard link looks like any regular file, so no path check can tell that its data is shared
  // with a file outside. Writing in place would change both; putting a new file under the name
  // changes only this one.
  fs::create_hard_link(root / "outside/target.txt", work / "hard.png");
  ASSERT_TRUE(save("hard.png", "shot"));
  EXPECT_EQ(root.read("work/hard.png"), "shot");
  EXPECT_EQ(root.read("outside/target.txt"), "outside");

  ::chmod((work / "keep.png").c_str(), 0640);
  // The replacement is a new file, so the old mode has to be carried over: 0640 must survive the
  // save.
  ASSERT_TRUE(save("keep.png", "again"));
  EXPECT_EQ(fs::status(work / "keep.png").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names(), (std::vector<std::string>{".git", "hard.png", "keep.png", "link.png"}));
}

// A write cut short (here by the file-size limit) leaves the old contents whole and no temporary
// file behind.
TEST_F(SaveFixture, FailedWriteLeavesTheOldFile) {
  // The size limit applies to a whole process, so it is set in a child and the test runner keeps
  // its own limits.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Four bytes at most: a write of 1000 stores a part and then fails with EFBIG. SIGXFSZ is
    // ignored above because its default action would kill the child before the error could be
    // returned.
    const rlimit small{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto r = saved_files::write(guard(), *Folder::open(work.string()), "keep.png", std::string(1000, 'n'));
    // A failed expectation in the child would not reach the parent, so the verdict travels as the
    // exit status. Leaving through _exit skips destructors and exit handlers, so the child does
    // not clean up the folder the parent still checks.
    const bool as_expected = !r && r.error() == "EFBIG: file too large, write";
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal fails here too, since it has not exited normally.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(root.read("work/keep.png"), "old contents");
  EXPECT_EQ(names(), (std::vector<std::string>{".git", "keep.png"}));
}

// Both callbacks run through the folder's general gate under their own labels.
TEST_F(SaveFixture, CallbacksRunThroughTheGate) {
  // Four permits are ample for the single calls made here one after another.
  const FsGate gate(pool, 4, 2000);
  // The callback is used twice below, so a call must not use up the guard or the folder it holds.
  const auto saver = saved_files::save_file(guard(), *Folder::open(work.string()), gate);
  EXPECT_TRUE(io.run(saver("gate.png", "G")));
  EXPECT_EQ(root.read("work/gate.png"), "G");
  EXPECT_EQ(io.run(saver("../x.png", "G")).error(), "폴더 스코프 밖 경로 거부: ../x.png");

  // Shared because the stage is passed to two callbacks; its copies go under root, beside the
  // working folder and not in it.
  auto stage = std::make_shared<UploadStage>(root.str());
  // A limit of 8 bytes lets the one-byte gate.png through and stops keep.png, whose "old contents"
  // has 12.
  const auto upload = uploads::resolve_upload(*Folder::open(work.string()), gate, 8, stage);
  const auto copies = io.run(upload(Value{"gate.png"}));
  ASSERT_TRUE(copies) << copies.error();
  EXPECT_EQ(read_file(copies->front()), "G");
  EXPECT_EQ(io.run(upload(Value{"keep.png"})).error(), "파일이 너무 큽니다(12b > 8b): keep.png");
  EXPECT_EQ(io.run(upload(nullptr)).error(), "uploadFile 액션에는 files(폴더 기준 상대 경로 배열)가 필요합니다");

  // A gate with no permit free times out with the label's text.
  const FsGate blocked(pool, 0, 10);
  // With no permit the file step cannot start, so valid input also ends in the timeout text. The
  // first word of that text shows which label the callback ran under.
  EXPECT_EQ(io.run(saved_files::save_file(guard(), *Folder::open(work.string()), blocked)("t.png", "x")).error(),
            "screenshot 시간 초과 (0s) — 폴더 접근이 차단됐을 수 있습니다(디스크 접근 권한 확인)");
  EXPECT_EQ(io.run(uploads::resolve_upload(*Folder::open(work.string()), blocked, 8, stage)(Value{"gate.png"})).error(),
            "uploadFile 시간 초과 (0s) — 폴더 접근이 차단됐을 수 있습니다(디스크 접근 권한 확인)");
}

}  // namespace
}  // namespace qvn
