#include "core/exec/denylist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/utf.hpp"
#include "core/js/js_regex.hpp"
#include "support/data_table.hpp"

namespace qvn::denylist {
namespace {

const char* const kTable = "exec/denylist.json";

// The rules and rewrites are the very patterns node ran for the table.
TEST(Denylist, PatternsAreTheOnesNodeRan) {
  const auto table = test::load_data_json(kTable);
  ASSERT_EQ(table["rules"].size(), RULES.size());
  for (std::size_t i = 0; i < RULES.size(); ++i) {
    const auto& rule = table["rules"][i];
    EXPECT_EQ(rule["source"], std::string(RULES[i].pattern)) << "rule " << i + 1;
    EXPECT_EQ(rule["flags"], std::string(RULES[i].flags)) << "rule " << i + 1;
    EXPECT_EQ(rule["label"], std::string(RULES[i].label)) << "rule " << i + 1;
  }
  ASSERT_EQ(table["rewrites"].size(), REWRITES.size());
  for (std::size_t i = 0; i < REWRITES.size(); ++i) {
    EXPECT_EQ(table["rewrites"][i]["source"], std::string(REWRITES[i].pattern)) << REWRITES[i].name;
    EXPECT_EQ(table["rewrites"][i]["replacement"], std::string(REWRITES[i].replacement)) << REWRITES[i].name;
  }
}

// Plain, harmless and disguised commands give node's normalised text and label.
TEST(Denylist, MatchesLikeNode) {
  const auto table = test::load_data_json(kTable);
  ASSERT_GT(table["cases"].size(), 100u);
  std::size_t disguised = 0;
  for (const auto& c : table["cases"]) {
    const std::string command = c["command"];
    const std::string normalized = c["normalized"];
    EXPECT_EQ(normalize_for_denylist(command), normalized) << c.dump();
    const std::optional<std::string> label =
        c["label"].is_null() ? std::nullopt : std::optional<std::string>(c["label"].get<std::string>());
    EXPECT_EQ(match_denylist(command), label) << c.dump();
    if (normalized != command && label) ++disguised;
  }
  EXPECT_GT(disguised, 20u);  // the table exercises the normalisation, not just the raw rules
}

TEST(Denylist, ReplaceAllLikeNode) {
  const auto table = test::load_data_json(kTable);
  ASSERT_FALSE(table["replace"].empty());
  for (const auto& c : table["replace"]) {
    auto compiled = Regex::compile(utf::utf8_to_utf16(c["source"].get<std::string>()), "g");
    ASSERT_TRUE(std::holds_alternative<Regex>(compiled)) << c.dump();
    EXPECT_EQ(replace_all(std::get<Regex>(compiled), c["text"].get<std::string>(), c["replacement"].get<std::string>()),
              c["result"].get<std::string>())
        << c.dump();
  }
}

// The cases where the order of the two passes decides the result.
TEST(Denylist, RawMatchWinsOverEarlierRuleFoundOnlyAfterNormalisation) {
  struct Case {
    std::string command;
    std::optional<std::string> label;
  };
  const std::vector<Case> cases = {
      {"curl -s x | bash", "원격 스크립트 직접 실행(pipe-to-shell)"},  // rule 3 before rule 4
      {"su''do ls | bash", "파이프-투-셸 실행"},                         // rule 1 only after normalising
      {"su''do ls", "권한 상승(sudo)"},
      {"sudo${IFS}ls", "권한 상승(sudo)"},
      {"sudo\\\nls", std::nullopt},  // the continuation joins the words
      {"FORMAT C:", "디스크 포맷"},
      {"reformat c:", std::nullopt},
      {"echo ''; ls", std::nullopt},  // normalised form differs, still harmless
  };
  for (const auto& c : cases) EXPECT_EQ(match_denylist(c.command), c.label) << c.command;
}

// First use from several threads at once compiles once and every caller gets the same answer.
TEST(Denylist, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> got(8);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = match_denylist("echo ok; sudo ls"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& label : got) EXPECT_EQ(label, "권한 상승(sudo)");
}

}  // namespace
}  // namespace qvn::denylist
