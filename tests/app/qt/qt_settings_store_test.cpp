/*
 * Checks through real files that a QtSettingsStore keeps values and their kinds, recovers what it
 * can from a damaged file and reports a failed write. Each test puts its file in a temporary
 * folder, changes it through one store, then opens a second store on the same path, so the values
 * compared at the end come from the file and not from memory.
 */
#include "app/qt/qt_settings_store.hpp"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/qt/qt_app.hpp"
#include "support/temp_dir.hpp"

namespace qvn::app {
namespace {

TEST(QtSettingsStore, ValuesKeepTheirKindAcrossARestart) {
  test::qt_app();
  test::TempDir dir;
  const QString file = QString::fromStdString((dir / "settings.json").string());
  {
    QtSettingsStore store(file);
    store.set("server", std::string("https://svc.example"));
    store.set("lastFolders", std::vector<std::string>{"/home/u/한글 폴더"});
    store.set("empty", std::vector<std::string>{});
    store.set("browserEnabled", true);
    // 2^40 does not fit in 32 bits, so a store that narrowed integers would fail the comparison
    // below.
    store.set("count", std::int64_t{1} << 40);
    // Set and then removed: the reopened store must not find the first value.
    store.set("backend", std::string("http://old"));
    store.remove("backend");
  }
  // No commit() is called before this; the values must have reached the file by the time the first
  // store is gone.
  const QtSettingsStore store(file);
  EXPECT_EQ(store.text("server"), "https://svc.example");
  EXPECT_EQ(store.text_list("lastFolders"), std::vector<std::string>{"/home/u/한글 폴더"}) << "a list of one stays a list";
  EXPECT_EQ(store.text_list("empty"), std::vector<std::string>{});
  EXPECT_EQ(store.flag("browserEnabled"), true);
  EXPECT_EQ(store.value("count"), SettingValue(std::int64_t{1} << 40));
  EXPECT_FALSE(store.contains("backend"));
  EXPECT_FALSE(store.contains("never"));
  EXPECT_EQ(store.flag("server"), std::nullopt) << "a value of another kind reads as absent";
}

TEST(QtSettingsStore, ADamagedFileIsSetAsideAndItsReadableValuesKept) {
  test::qt_app();
  test::TempDir dir;
  const auto path = dir / "settings.json";
  // The text stops inside the name of the fourth entry, so the three entries before it are
  // complete while the document as a whole does not parse.
  const std::string cut =
      R"({"server": "https://svc.example", "lastFolders": ["/srv/a", "/srv/b"], "migration.v1": "done", "browserEn)";
  dir.write("settings.json", cut);
  {
    QtSettingsStore store(QString::fromStdString(path.string()));
    EXPECT_EQ(store.text("server"), "https://svc.example");
    EXPECT_EQ(store.text_list("lastFolders"), (std::vector<std::string>{"/srv/a", "/srv/b"}));
    EXPECT_EQ(store.text("migration.v1"), "done");
    store.set("browserEnabled", true);
    EXPECT_EQ(store.commit(), std::nullopt);
  }
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // Only the start of the name is matched; what follows the hyphen is left open.
    if (entry.path().filename().string().starts_with("settings.json.corrupt-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u) << "the damaged file is kept beside the new one";
  EXPECT_EQ(dir.read(aside[0].filename().string()), cut);
  const QtSettingsStore again(QString::fromStdString(path.string()));
  EXPECT_EQ(again.text_list("lastFolders"), (std::vector<std::string>{"/srv/a", "/srv/b"}));
  EXPECT_EQ(again.flag("browserEnabled"), true);
}

// A folder on a tmpfs of its own that is full.
class FullDisk {
 public:
  // The settings file holds `settings` before the disk fills up.
  FullDisk(const std::filesystem::path& at, const std::string& settings) : at_(at) {
    std::filesystem::create_directories(at_);
    // Mounting needs privileges the test may lack; mounted_ then stays false and the test skips
    // itself.
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!mounted_) return;
    std::ofstream(at_ / "settings.json") << settings;
    std::ofstream filler(at_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Flushing after each 4096-byte block makes the full disk show up as a failed stream at once;
    // 64k holds at most 16 such blocks, so the loop is short.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  ~FullDisk() {
    // MNT_DETACH takes the mount out of the tree even if something still has a file open there.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  void free_room() { std::filesystem::remove(at_ / "filler"); }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

TEST(QtSettingsStore, AWriteToAFullDiskFailsWithTheSystemsReason) {
  test::qt_app();
  test::TempDir dir;
  const std::string before = R"({"server": "https://old.example"})";
  // Declared after dir, so it is unmounted before dir is destroyed.
  FullDisk disk(dir / "config", before);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const QString file = QString::fromStdString((dir / "config" / "settings.json").string());
  QtSettingsStore store(file);
  EXPECT_EQ(store.text("server"), "https://old.example");
  store.set("server", std::string("https://new.example"));
  const auto failed = store.commit();
  ASSERT_TRUE(failed.has_value()) << "nothing was written";
  EXPECT_NE(failed->find("No space left on device"), std::string::npos) << *failed;
  EXPECT_EQ(dir.read("config/settings.json"), before) << "the old settings stay whole";

  disk.free_room();
  // The value is not set again: the store must still hold it after the failed commit.
  EXPECT_EQ(store.commit(), std::nullopt);
  EXPECT_EQ(QtSettingsStore(file).text("server"), "https://new.example");
}

}  // namespace
}  // namespace qvn::app
