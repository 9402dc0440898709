// Differential check against node 20's URL and URLSearchParams over generated inputs; the table
// is made by tools/gen_url_table.js and committed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "url/form_urlencoded.hpp"
#include "url/url.hpp"
#include "url/url_test_data.hpp"

namespace qvn {
namespace {

nlohmann::json load(const std::string& name) { return test::load_url_json("url/" + name); }

nlohmann::json load_table() { return load("node_url_table.json"); }

// Inputs where node 20 departs from the URL Standard, with the Standard's answer.
bool diverges(const nlohmann::json& divergences, const nlohmann::json& row) {
  for (const auto& d : divergences)
    if (d["input"] == row["input"] && d.value("base", nlohmann::json()) == row.value("base", nlohmann::json()))
      return true;
  return false;
}

Parsed<Url> parse_row(const nlohmann::json& c) {
  const std::string input = c["input"];
  return c.contains("base") ? Url::parse(input, c["base"].get<std::string>()) : Url::parse(input);
}

TEST(NodeUrlDiff, ParsesAndSerialisesLikeNode) {
  const auto table = load_table();
  const auto divergences = load("node_divergences.json");
  ASSERT_GT(table["urls"].size(), 1000u);
  for (const auto& c : table["urls"]) {
    const auto parsed = parse_row(c);
    const std::string what = c.dump();
    if (diverges(divergences, c) || test::idna_exception(c["input"].get<std::string>())) continue;
    if (c.value("failure", false)) {
      EXPECT_FALSE(parsed.ok()) << what << " gave " << (parsed ? parsed->href() : "");
      continue;
    }
    if (!parsed.ok()) {
      ADD_FAILURE() << what << ": " << parsed.error();
      continue;
    }
    EXPECT_EQ(parsed->href(), c["href"]) << what;
    EXPECT_EQ(parsed->origin(), c["origin"]) << what;
    EXPECT_EQ(parsed->protocol(), c["protocol"]) << what;
    EXPECT_EQ(parsed->username(), c["username"]) << what;
    EXPECT_EQ(parsed->password(), c["password"]) << what;
    EXPECT_EQ(parsed->host(), c["host"]) << what;
    EXPECT_EQ(parsed->hostname(), c["hostname"]) << what;
    EXPECT_EQ(parsed->port(), c["port"]) << what;
    EXPECT_EQ(parsed->pathname(), c["pathname"]) << what;
    EXPECT_EQ(parsed->search(), c["search"]) << what;
    EXPECT_EQ(parsed->hash(), c["hash"]) << what;
  }
}

TEST(NodeUrlDiff, WhereNodeDepartsTheStandardHolds) {
  for (const auto& d : load("node_divergences.json")) {
    const auto parsed = parse_row(d);
    if (d["href"].is_null()) {
      EXPECT_FALSE(parsed.ok()) << d.dump();
    } else {
      ASSERT_TRUE(parsed.ok()) << d.dump();
      EXPECT_EQ(parsed->href(), d["href"]) << d.dump();
    }
  }
}

TEST(NodeUrlDiff, FormSerialiserMatchesUrlSearchParams) {
  const auto table = load_table();
  for (const auto& c : table["forms"]) {
    form_urlencoded::Pairs pairs;
    for (const auto& p : c["pairs"]) pairs.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    EXPECT_EQ(form_urlencoded::serialize(pairs), c["output"]) << c.dump();
  }
}

}  // namespace
}  // namespace qvn
