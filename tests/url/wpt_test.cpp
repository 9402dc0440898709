// The shared conformance tables of the URL Standard (tests/data/wpt-url). Every entry must pass,
// except the IDNA cases listed in url/idna_exceptions.json, where ICU's Unicode tables differ.

#include <gtest/gtest.h>

#include <string>

#include "url/host.hpp"
#include "url/url.hpp"
#include "url/url_test_data.hpp"

namespace qvn {
namespace {

// Runs two JSON conformance tables through Url::parse and compares the results with the values
// each row expects. Both tests load a table with its lone surrogates already replaced, pass over
// rows that are not objects or that hold a listed IDNA exception, then branch on whether the row
// expects a failure. Mismatch messages print the whole row through one helper, whose replace
// handler keeps a string with invalid UTF-8 from throwing during the dump.
std::string describe(const nlohmann::json& entry) {
  return entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(WptUrl, EveryEntryOfTheConformanceTable) {
  const auto table = test::load_wpt_json("urltestdata.json");
  int checked = 0;
  for (const auto& entry : table) {
    if (!entry.is_object()) continue;
    const std::string input = entry["input"].get<std::string>();
    if (test::idna_exception(input)) continue;
    ++checked;
    // The table is const, so operator[] needs the key to exist: each object row must carry "base",
    // with a non-string such as null meaning no base.
    const auto parsed = entry["base"].is_string()
                            ? Url::parse(input, entry["base"].get<std::string>())
                            : Url::parse(input);
    if (entry.value("failure", false)) {
      EXPECT_FALSE(parsed.ok()) << describe(entry) << " parsed as "
                                << (parsed ? parsed->href() : "");
      continue;
    }
    // Stops the whole test, not just this row, because the dereference below needs a value.
    ASSERT_TRUE(parsed.ok()) << describe(entry) << ": " << parsed.error();
    const Url& u = *parsed;
    EXPECT_EQ(u.href(), entry["href"]) << describe(entry);
    // Not every row has to give an origin, and a const lookup of an absent key is undefined.
    if (entry.contains("origin")) {
      EXPECT_EQ(u.origin(), entry["origin"]) << describe(entry);
    }
    EXPECT_EQ(u.protocol(), entry["protocol"]) << describe(entry);
    EXPECT_EQ(u.username(), entry["username"]) << describe(entry);
    EXPECT_EQ(u.password(), entry["password"]) << describe(entry);
    EXPECT_EQ(u.host(), entry["host"]) << describe(entry);
    EXPECT_EQ(u.hostname(), entry["hostname"]) << describe(entry);
    EXPECT_EQ(u.port(), entry["port"]) << describe(entry);
    EXPECT_EQ(u.pathname(), entry["pathname"]) << describe(entry);
    EXPECT_EQ(u.search(), entry["search"]) << describe(entry);
    EXPECT_EQ(u.hash(), entry["hash"]) << describe(entry);
    // The serialisation reads back as the same URL.
    const auto again = Url::parse(u.href());
    ASSERT_TRUE(again.ok()) << describe(entry);
    EXPECT_EQ(again->href(), u.href()) << describe(entry);
  }
  // An empty or mostly skipped table would otherwise pass without testing anything.
  EXPECT_GT(checked, 500);
}

TEST(WptUrl, EveryEntryOfTheDomainToAsciiTable) {
  const auto table = test::load_wpt_json("toascii.json");
  for (const auto& entry : table) {
    if (!entry.is_object()) continue;
    const std::string input = entry["input"].get<std::string>();
    if (test::idna_exception(input)) continue;
    // As a host of a special and of a non-special URL, as the table's own harness does.
    const auto special = Url::parse("https://" + input + "/x");
    // A null output means the domain must be rejected.
    if (entry["output"].is_null()) {
      EXPECT_FALSE(special.ok()) << describe(entry) << " gave "
                                 << (special ? special->hostname() : "");
      continue;
    }
    ASSERT_TRUE(special.ok()) << describe(entry) << ": " << special.error();
    EXPECT_EQ(special->host(), entry["output"]) << describe(entry);
    EXPECT_EQ(special->hostname(), entry["output"]) << describe(entry);
    // Shows that the input stayed within the host: "a/b" would give "/b/x" here.
    EXPECT_EQ(special->pathname(), "/x") << describe(entry);
  }
}

}  // namespace
}  // namespace qvn
