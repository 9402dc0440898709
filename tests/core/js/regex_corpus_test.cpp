// Differential test against node's RegExp: tests/data/regex/corpus.json is written by
// tools/gen_regex_table.js and holds, per pattern and flags, node's compile error or its exec
// result (index and groups) on a few subjects.

#include "core/js/js_regex.hpp"
#include "core/js/regex_chars.hpp"
#include "support/data_table.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <fstream>

namespace qvn {
namespace {

// Strings of the table: printable ASCII as itself, every other unit as "%XXXX", so that lone
// surrogates survive JSON.
std::u16string decode(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 4 < s.size()) {
      out.push_back(static_cast<char16_t>(std::stoul(s.substr(i + 1, 4), nullptr, 16)));
      i += 4;
    } else {
      out.push_back(static_cast<char16_t>(static_cast<unsigned char>(s[i])));
    }
  }
  return out;
}

std::string encode(std::u16string_view s) {
  std::string out;
  for (const char16_t c : s) {
    if (c >= 0x20 && c < 0x7F && c != u'%') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%%%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// Our outcome in the table's shape, on the subjects the table lists.
nlohmann::json outcome(const nlohmann::json& c) {
  const auto compiled = Regex::compile(decode(c["pattern"]), c["flags"].get<std::string>());
  if (const auto* error = std::get_if<std::string>(&compiled)) return {{"error", *error}};
  const auto& re = std::get<Regex>(compiled);
  const auto& listed = c["expect"].contains("exec") ? c["expect"]["exec"] : c["node"]["exec"];
  auto runs = nlohmann::json::array();
  for (const auto& row : listed) {
    const std::u16string subject = decode(row[0]);
    const auto m = re.find_at(subject);
    if (!m) {
      runs.push_back({row[0], nullptr});
      continue;
    }
    auto groups = nlohmann::json::array();
    for (const auto& span : *m) {
      if (span) {
        groups.push_back(encode(std::u16string_view(subject).substr(span->first, span->second - span->first)));
      } else {
        groups.push_back(nullptr);
      }
    }
    runs.push_back({row[0], (*m)[0]->first, groups});
  }
  return {{"exec", runs}};
}

TEST(RegexCorpus, AgreesWithNode) {
  const std::size_t noted = test::for_each_oracle_case("regex/corpus.json", 3000, [](const auto& c) {
    EXPECT_EQ(outcome(c), c["expect"]) << "/" << c["pattern"].template get<std::string>() << "/"
                                       << c["flags"].template get<std::string>();
  });
  EXPECT_LT(noted, 10u);
}

// The case-insensitive key of every code unit agrees with node's toUpperCase, except for
// letters newer than the system's Unicode tables.
TEST(RegexCorpus, CaseKeysAgreeWithNode) {
  std::ifstream in(std::string(QVN_TEST_DATA_DIR) + "/regex/canonical.txt");
  ASSERT_TRUE(in.good());
  std::vector<char16_t> node_key(0x10000);
  for (unsigned c = 0; c < 0x10000; ++c) node_key[c] = static_cast<char16_t>(c);
  std::string from, to;
  while (in >> from >> to) {
    node_key[std::stoul(from, nullptr, 16)] = static_cast<char16_t>(std::stoul(to, nullptr, 16));
  }
  std::size_t differing = 0;
  for (unsigned c = 0; c < 0x10000; ++c) {
    const char16_t ours = regex_chars::canonicalize(static_cast<char16_t>(c));
    if (ours == node_key[c]) continue;
    const bool unknown_here = u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED ||
                              u_charType(static_cast<UChar32>(node_key[c])) == U_UNASSIGNED;
    EXPECT_TRUE(unknown_here) << std::hex << c << " here " << unsigned{ours} << " node "
                              << unsigned{node_key[c]};
    ++differing;
  }
  EXPECT_LT(differing, 40u);
}

}  // namespace
}  // namespace qvn
