// Differential check against node 20's URL and URLSearchParams over generated inputs; the tables
// are made by tools/gen_url_table.js and committed.

#include <gtest/gtest.h>

#include <string>

#include "support/data_table.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"
#include "url/url_test_data.hpp"

namespace qvn {
namespace {

void expect_url(const nlohmann::json& c) {
  const std::string input = c["input"];
  // Inputs that idna_exception picks out return before any comparison, so they cannot fail here.
  if (test::idna_exception(input)) return;
  const auto parsed =
      c.contains("base") ? Url::parse(input, c["base"].get<std::string>()) : Url::parse(input);
  const auto& want = c["expect"];
  const std::string what = c.dump();
  // A null expectation marks an input that must be rejected. The message reads href() only if
  // parsing succeeded after all.
  if (want.is_null()) {
    EXPECT_FALSE(parsed.ok()) << what << " gave " << (parsed ? parsed->href() : "");
    return;
  }
  // Returning here keeps the dereference below to a parsed value.
  if (!parsed.ok()) {
    ADD_FAILURE() << what << ": " << parsed.error();
    return;
  }
  const Url& u = *parsed;
  // The names double as keys into the expected object, so each must be spelled like the property
  // in the table. EXPECT_EQ lets the remaining parts be compared after a mismatch.
  const std::pair<const char*, std::string> got[] = {
      {"href", u.href()},         {"origin", u.origin()},     {"protocol", u.protocol()},
      {"username", u.username()}, {"password", u.password()}, {"host", u.host()},
      {"hostname", u.hostname()}, {"port", u.port()},         {"pathname", u.pathname()},
      {"search", u.search()},     {"hash", u.hash()},
  };
  for (const auto& [name, value] : got) EXPECT_EQ(value, want[name]) << name << " of " << what;
}

TEST(NodeUrlDiff, ParsesAndSerialisesLikeNode) {
  const auto departures = test::for_each_oracle_case("url/node_url.json", 2000, expect_url);
  EXPECT_GT(departures, 0u);  // the table shows where node departs from the Standard
}

TEST(NodeUrlDiff, FormSerialiserMatchesUrlSearchParams) {
  test::for_each_oracle_case("url/node_form.json", 100, [](const nlohmann::json& c) {
    // The table holds the pairs as arrays, not as an object, so their order and repeated names
    // reach the serialiser unchanged.
    form_urlencoded::Pairs pairs;
    for (const auto& p : c["pairs"])
      pairs.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    EXPECT_EQ(form_urlencoded::serialize(pairs), c["expect"]) << c.dump();
  });
}

}  // namespace
}  // namespace qvn
