// Differential test against node's RegExp: tests/data/regex/corpus.json is written by
// tools/gen_regex_table.js and holds patterns, flags and node's exec result for each subject.

#include "core/js/js_regex.hpp"
#include "core/js/regex_chars.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qvn {
namespace {

// Strings of the table: printable ASCII as itself, every other unit as "%XXXX".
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

std::string show(const std::u16string& s) {
  std::ostringstream out;
  for (const char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out << static_cast<char>(c);
    } else {
      out << "\\u" << std::hex << static_cast<unsigned>(c) << std::dec;
    }
  }
  return out.str();
}

// QVN_REGEX_CORPUS names another table, e.g. a wider one written with
// `node tools/gen_regex_table.js --seed 7 --count 20000 --out /tmp/wide`.
nlohmann::json load(const std::string& name) {
  const char* other = std::getenv("QVN_REGEX_CORPUS");
  std::ifstream in(other != nullptr ? std::string(other) + "/" + name
                                    : std::string(QVN_TEST_DATA_DIR) + "/regex/" + name);
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in);
}

TEST(RegexCorpus, AgreesWithNode) {
  const auto corpus = load("corpus.json");
  ASSERT_GT(corpus.size(), 1000u);
  std::vector<std::string> failures;
  std::size_t subjects = 0;
  for (const auto& entry : corpus) {
    const std::u16string pattern = decode(entry["p"]);
    const std::string flags = entry["f"];
    const std::string where = "/" + show(pattern) + "/" + flags;
    auto compiled = Regex::compile(pattern, flags);
    if (entry.contains("err")) {
      if (std::holds_alternative<Regex>(compiled)) {
        failures.push_back(where + " compiled, node says: " + entry["err"].get<std::string>());
      }
      continue;
    }
    if (auto* error = std::get_if<std::string>(&compiled)) {
      failures.push_back(where + " failed to compile: " + *error);
      continue;
    }
    const auto& re = std::get<Regex>(compiled);
    for (const auto& c : entry["cases"]) {
      ++subjects;
      const std::u16string subject = decode(c[0]);
      const auto got = re.find_at(subject);
      std::ostringstream want, have;
      if (c[1].is_null()) {
        want << "no match";
      } else {
        want << "at " << c[1].get<std::size_t>() << ":";
        for (const auto& g : c[2]) want << " " << (g.is_null() ? "undefined" : show(decode(g)));
      }
      if (!got) {
        have << "no match";
      } else {
        have << "at " << (*got)[0]->first << ":";
        for (const auto& span : *got) {
          have << " "
               << (span ? show(subject.substr(span->first, span->second - span->first))
                        : "undefined");
        }
      }
      if (want.str() != have.str()) {
        failures.push_back(where + " on \"" + show(subject) + "\": node " + want.str() +
                           ", here " + have.str());
      }
    }
  }
  EXPECT_GT(subjects, 5000u);
  for (std::size_t k = 0; k < failures.size() && k < 40; ++k) ADD_FAILURE() << failures[k];
  EXPECT_EQ(failures.size(), 0u);
}

// The case-insensitive key of every code unit agrees with node's toUpperCase, except for
// letters newer than the system's Unicode tables.
TEST(RegexCorpus, CaseKeysAgreeWithNode) {
  std::ifstream in(std::string(QVN_TEST_DATA_DIR) + "/regex/canonical.txt");
  ASSERT_TRUE(in.good());
  std::vector<char16_t> node_key(0x10000);
  for (unsigned c = 0; c < 0x10000; ++c) node_key[c] = static_cast<char16_t>(c);
  std::string from, to;
  while (in >> from >> to) node_key[std::stoul(from, nullptr, 16)] = static_cast<char16_t>(std::stoul(to, nullptr, 16));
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
