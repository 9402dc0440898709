#include "app/qt/qt_settings_store.hpp"

#include <gtest/gtest.h>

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
    store.set("count", std::int64_t{1} << 40);
    store.set("backend", std::string("http://old"));
    store.remove("backend");
  }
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

}  // namespace
}  // namespace qvn::app
