/*
 * Checks the small bookkeeping behind browser tabs without a running browser. The first test
 * covers the key a task is filed under, the JSON text of a dialog record and the cap on records
 * kept per tab. The second covers the lookups that trace a popup or a download back to its owning
 * task through a list of tabs and a list of popups.
 */
#include "browser/tabs.hpp"

#include <gtest/gtest.h>

#include "browser/defs.hpp"

namespace qvn {
namespace {

TEST(Tabs, TaskKeyAndDialogRecords) {
  EXPECT_EQ(local_browser::task_key(std::nullopt), "_default");
  EXPECT_EQ(local_browser::task_key(std::string()), "_default");
  EXPECT_EQ(local_browser::task_key(std::string("t-1")), "t-1");

  // 300 UTF-16 units, never splitting a surrogate pair.
  const std::string long_text = std::string(299, 'a') + "\xF0\x9F\x98\x80" + "tail";
  // The emoji needs two UTF-16 units and would fill units 300 and 301, so the cut falls at 299 and
  // the tail goes too.
  EXPECT_EQ(local_browser::dialog_record("confirm", long_text, false).to_json_string(),
            R"({"type":"confirm","message":")" + std::string(299, 'a') + R"(","handled":"dismissed"})");
  EXPECT_EQ(local_browser::dialog_record("alert", "hi", true).to_json_string(),
            R"({"type":"alert","message":"hi","handled":"accepted"})");

  Tab tab("T", "S", 7);
  EXPECT_EQ(tab.lock()->last_used, 7u);
  EXPECT_FALSE(tab.lock()->dialog_answer);
  for (std::size_t i = 0; i < MAX_DIALOG_RECORDS; ++i) {
    EXPECT_TRUE(local_browser::record_dialog(*tab.lock(), local_browser::dialog_record("alert", "m", true)));
  }
  // A full list rejects the newcomer and returns false; older records are not pushed out.
  EXPECT_FALSE(local_browser::record_dialog(*tab.lock(), local_browser::dialog_record("alert", "21st", true)));
  EXPECT_EQ(tab.lock()->dialogs.size(), MAX_DIALOG_RECORDS);
}

TEST(Tabs, OwnerLookups) {
  // Each owner is written as task, target, session; each popup as its own target and the task it
  // belongs to.
  const std::vector<defs::TabOwner> tabs = {{"a", "TA", "SA"}, {"b", "TB", "SB"}};
  const std::vector<defs::PopupEntry> popups = {{"P1", "b"}, {"P2", "a"}};
  const struct {
    const char* opener;
    std::optional<std::string> task;
  } openers[] = {{"TA", "a"}, {"TB", "b"}, {"P1", "b"}, {"P2", "a"}, {"", std::nullopt}, {"X", std::nullopt}};
  for (const auto& c : openers) EXPECT_EQ(defs::popup_task_of(tabs, popups, c.opener), c.task) << c.opener;

  // An unknown session such as "S?" falls back to the target, which may be a tab or a popup; with
  // neither known there is no owner.
  const struct {
    std::optional<std::string> session;
    const char* target;
    std::optional<std::string> task;
  } downloads[] = {{"SB", "TA", "b"},  // the session decides first
                   {"S?", "TA", "a"},
                   {std::nullopt, "TB", "b"},
                   {std::nullopt, "P2", "a"},
                   {std::nullopt, "X", std::nullopt}};
  for (const auto& c : downloads) {
    EXPECT_EQ(defs::download_task_of(tabs, popups, c.session, c.target), c.task) << c.target;
  }
}

}  // namespace
}  // namespace qvn
