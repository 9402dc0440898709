/*
 * Checks how a device gets its ids and how folder paths are resolved. The id tests compare fixed
 * inputs with known results, and the store tests put a file, a folder, a FIFO or nothing at
 * `device-id` and look at both the returned identity and what is left on disk. The RealPath tests
 * build a small tree of links and compare resolved paths and error texts with those of Node.
 * Temporary folders keep the cases apart.
 */
#include "conn/device_id.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// regex_match has to cover the whole string, so a stored id with a line end would fail. The
// pattern is static because building a regex is slow.
bool is_uuid_v4(const std::string& id) {
  static const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(id, shape);
}

TEST(DeviceId, UuidsAreVersion4InLowerCase) {
  // A set drops duplicates, so 50 entries at the end mean that no id came up twice.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto id = device_id::uuid_v4();
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_uuid_v4(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(DeviceId, FolderIdsDigestThePathTextAsGiven) {
  // The id is the installation id, then "-r-" and 12 hex digits taken from the bytes of the path.
  // These values must stay fixed, since another result for the same folder would make it a
  // different device to the service.
  EXPECT_EQ(device_id::root_device_id("inst", "/Users/u/proj"), "inst-r-b644c69dd215");
  EXPECT_EQ(device_id::root_device_id("", ""), "-r-e3b0c44298fc");
  EXPECT_EQ(device_id::root_device_id("x", "/tmp/\xC3\xA9"), "x-r-ed2fd1a3eec8");
  // No normalisation: another text for the same folder gives another id.
  EXPECT_NE(device_id::root_device_id("inst", "/Users/u/proj/"), device_id::root_device_id("inst", "/Users/u/proj"));
  EXPECT_EQ(DeviceIdentity("inst").root_device_id("/Users/u/proj"), "inst-r-b644c69dd215");
}

TEST(DeviceIdentityStore, ReadsTheStoredIdTrimmed) {
  struct Case {
    std::string content;
    std::string id;
  };
  // The last row holds a byte that isn't valid UTF-8, which is read as the replacement character.
  // Its literal is split because the `b` would otherwise count as part of the hex escape.
  const Case cases[] = {
      {"0f0e0d0c-0b0a-4908-8706-050403020100\n  ", "0f0e0d0c-0b0a-4908-8706-050403020100"},
      {"\xEF\xBB\xBF\u3000legacy-id\t", "legacy-id"},  // JavaScript white space, BOM included
      {" \n ", ""},                                    // empty is taken as it is
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    dir.write("device-id", c.content);
    const auto identity = DeviceIdentity::load_or_create(dir.str());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->id(), c.id);
    EXPECT_EQ(dir.read("device-id"), c.content);  // never rewritten
  }
}

TEST(DeviceIdentityStore, AMissingIdIsCreatedOnceAndPersistsAcrossRestarts) {
  test::TempDir dir;
  const auto first = DeviceIdentity::load_or_create(dir.str());
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_uuid_v4(first->id()));
  EXPECT_EQ(dir.read("device-id"), first->id());  // no line end
  // The second call stands for a restart: it has nothing but the folder to go by, so an equal id
  // must have come from the file.
  const auto again = DeviceIdentity::load_or_create(dir.str());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), first->id());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temp left
}

// In each case the caller still gets an identity, and what stands at the path is left as it was.
// Replacing it could destroy an id that other runs depend on.
TEST(DeviceIdentityStore, AnUnreadableIdIsNeverReplaced) {
  {
    test::TempDir dir;  // a folder where the file should be
    fs::create_directory(dir / "device-id");
    const auto identity = DeviceIdentity::load_or_create(dir.str());
    ASSERT_TRUE(identity);
    EXPECT_TRUE(is_uuid_v4(identity->id()));
    EXPECT_TRUE(fs::is_directory(dir / "device-id"));
  }
  {
    test::TempDir dir;  // a FIFO would block a plain read forever
    ASSERT_EQ(::mkfifo((dir / "device-id").c_str(), 0600), 0);
    const auto identity = DeviceIdentity::load_or_create(dir.str());
    ASSERT_TRUE(identity);
    EXPECT_TRUE(fs::is_fifo(dir / "device-id"));
  }
  {
    // The support folder is missing: the id lives for this run, nothing is created.
    test::TempDir dir;
    const auto identity = DeviceIdentity::load_or_create((dir / "absent").string());
    ASSERT_TRUE(identity);
    EXPECT_FALSE(fs::exists(dir / "absent"));
  }
}

TEST(DeviceId, ProcessInstanceIdIsMadeOnceAndShared) {
  const auto& id = connection::process_instance_id();
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_uuid_v4(*id));
  // Compares addresses, which shows that both calls return a reference to one stored object and
  // not to equal copies.
  EXPECT_EQ(&connection::process_instance_id(), &id);
  EXPECT_EQ(*connection::process_instance_id(), *id);
}

// Builds two branches, `a` and `x`, joined by links from `a` into `x`, and two links that point at
// each other and so never resolve.
class RealPath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "a/b/c");
    fs::create_directories(dir_ / "x/y");
    fs::create_directories(dir_ / "x/z");
    fs::create_directory_symlink(dir_ / "x/y", dir_ / "a/l");  // absolute target
    fs::create_directory_symlink("../x/y", dir_ / "a/rel");    // relative target
    fs::create_symlink("loop2", dir_ / "loop1");
    fs::create_symlink("loop1", dir_ / "loop2");
  }
  // Joins plain text, so dots, double slashes and a trailing slash reach the function as written.
  // Results are compared with this prefix too, so the temporary folder's own path has to be free
  // of links.
  std::string at(const std::string& rel) const { return dir_.str() + "/" + rel; }
  test::TempDir dir_;
};

TEST_F(RealPath, ResolvesLinksAndDotsLikeNode) {
  // Traced for a/b/../l/..: b and the first ".." cancel out, l leads to x/y, and the last ".."
  // climbs to x. Removing the dots from the text before following links would give a instead.
  const std::pair<std::string, std::string> cases[] = {
      {"a/./b//c", "a/b/c"},
      {"a/b/c/", "a/b/c"},
      {"a/l", "x/y"},
      {"a/l/../z", "x/z"},  // ".." climbs out of the link's target, not back to a
      {"a/rel/../z", "x/z"},
      {"a/b/../l/..", "x"},
  };
  for (const auto& [in, out] : cases) {
    const auto got = device_id::node_realpath_sync(at(in));
    ASSERT_TRUE(got) << in << ": " << got.error();
    EXPECT_EQ(*got, at(out)) << in;
  }
}

TEST_F(RealPath, RelativePathsUseTheWorkingDirectory) {
  const auto old = fs::current_path();
  fs::current_path(dir_ / "a");
  const auto got = device_id::node_realpath_sync("l/../z");
  // The working directory belongs to the whole process. It is put back before the assertions, so a
  // failure can't leave later tests inside a folder that is about to be deleted.
  fs::current_path(old);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, at("x/z"));
}

TEST_F(RealPath, FailuresReadLikeNode) {
  // The messages name the part of the path that failed, not the whole input: "missing" without
  // "/q". The null byte case gives the string its length explicitly, since a plain literal would
  // end at the null.
  const std::pair<std::string, std::string> cases[] = {
      {at("missing/q"), "ENOENT: no such file or directory, lstat '" + at("missing") + "'"},
      {at("loop1/f"), "ELOOP: too many symbolic links encountered, stat '" + at("loop1") + "'"},
      {at("a/b") + std::string("\0c", 2),
       "The argument 'path' must be a string, Uint8Array, or URL without null bytes. Received '" + at("a/b") +
           "\\x00c'"},
  };
  for (const auto& [in, error] : cases) {
    const auto got = device_id::node_realpath_sync(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error(), error);
  }
}

}  // namespace
}  // namespace qvn
