/*
 * Checks that the in-memory settings store answers a typed read only for a value of that kind; a
 * value of another kind reads as nullopt, just like an absent key, and contains() tells the two
 * apart.
 */
#include "app/settings_store.hpp"

#include <gtest/gtest.h>

namespace qvn::app {
namespace {

TEST(SettingsStore, TypedReadsAnswerOnlyForAValueOfTheirKind) {
  MemorySettingsStore s;
  s.set("server", std::string("http://localhost:52416"));
  s.set("lastFolders", std::vector<std::string>{"/a", "/b"});
  s.set("browserEnabled", true);
  EXPECT_EQ(s.text("server"), "http://localhost:52416");
  EXPECT_EQ(s.text_list("lastFolders"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(s.flag("browserEnabled"), true);
  EXPECT_EQ(s.text("lastFolders"), std::nullopt);
  EXPECT_EQ(s.flag("server"), std::nullopt);
  EXPECT_EQ(s.text("absent"), std::nullopt);
  EXPECT_TRUE(s.contains("server"));
  s.remove("server");
  EXPECT_FALSE(s.contains("server"));
}

}  // namespace
}  // namespace qvn::app
