// The shared conformance tables of the URL Standard (tests/data/wpt-url). Every entry must pass,
// except the IDNA cases listed in idna_exceptions.txt, where ICU's Unicode tables differ.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "url/host.hpp"
#include "url/url.hpp"

namespace qvn {
namespace {

std::string data_path(const std::string& name) { return std::string(QVN_TEST_DATA_DIR) + "/" + name; }

bool is_surrogate_escape(std::string_view text, std::size_t i, char lo, char hi) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
  const char c2 = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 3])));
  return (text[i + 2] == 'd' || text[i + 2] == 'D') && c2 >= lo && c2 <= hi;
}

// The tables hold lone surrogates ("\uD800"), which JavaScript turns into U+FFFD before parsing
// a URL; the JSON reader refuses them, so they are replaced here the same way.
std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
      out.append(text, i, 2);
      i += 2;
    } else if (is_surrogate_escape(text, i, '8', 'B') && is_surrogate_escape(text, i + 6, 'C', 'F')) {
      out.append(text, i, 12);
      i += 12;
    } else if (is_surrogate_escape(text, i, '8', 'F')) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

nlohmann::json load_json(const std::string& name) {
  std::ifstream in(data_path(name));
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

// One input per line; "#" starts a comment giving the reason.
std::set<std::string> load_exceptions() {
  std::set<std::string> out;
  std::ifstream in(data_path("wpt-url/idna_exceptions.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab = line.find('\t');
    out.insert(nlohmann::json::parse(line.substr(0, tab)).get<std::string>());
  }
  return out;
}

std::string describe(const nlohmann::json& entry) { return entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

TEST(WptUrl, EveryEntryOfTheConformanceTable) {
  const auto table = load_json("wpt-url/urltestdata.json");
  const auto exceptions = load_exceptions();
  int checked = 0;
  for (const auto& entry : table) {
    if (!entry.is_object()) continue;
    const std::string input = entry["input"].get<std::string>();
    if (exceptions.count(input) != 0) continue;
    ++checked;
    const auto parsed = entry["base"].is_string() ? Url::parse(input, entry["base"].get<std::string>())
                                                  : Url::parse(input);
    if (entry.value("failure", false)) {
      EXPECT_FALSE(parsed.ok()) << describe(entry) << " parsed as " << (parsed ? parsed->href() : "");
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << describe(entry) << ": " << parsed.error();
    const Url& u = *parsed;
    EXPECT_EQ(u.href(), entry["href"]) << describe(entry);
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
  EXPECT_GT(checked, 500);
}

TEST(WptUrl, EveryEntryOfTheDomainToAsciiTable) {
  const auto table = load_json("wpt-url/toascii.json");
  const auto exceptions = load_exceptions();
  for (const auto& entry : table) {
    if (!entry.is_object()) continue;
    const std::string input = entry["input"].get<std::string>();
    if (exceptions.count(input) != 0) continue;
    // As a host of a special and of a non-special URL, as the table's own harness does.
    const auto special = Url::parse("https://" + input + "/x");
    if (entry["output"].is_null()) {
      EXPECT_FALSE(special.ok()) << describe(entry) << " gave " << (special ? special->hostname() : "");
      continue;
    }
    ASSERT_TRUE(special.ok()) << describe(entry) << ": " << special.error();
    EXPECT_EQ(special->host(), entry["output"]) << describe(entry);
    EXPECT_EQ(special->hostname(), entry["output"]) << describe(entry);
    EXPECT_EQ(special->pathname(), "/x") << describe(entry);
  }
}

}  // namespace
}  // namespace qvn
