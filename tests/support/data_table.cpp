/*
 * Loads JSON test tables and runs a check on each row, reporting an unreadable table as a gtest
 * failure and not as an exception.
 */
#include "data_table.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace qvn::test {

nlohmann::json load_data_json(std::string_view rel) {
  const std::string file = std::string(QVN_TEST_DATA_DIR) + "/" + std::string(rel);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!in.is_open() || !parsed) {
    ADD_FAILURE() << "cannot read test table " << file;
    return nullptr;
  }
  return *parsed;
}

std::size_t for_each_oracle_case(std::string_view rel, std::size_t min_cases,
                                 const std::function<void(const nlohmann::json&)>& check) {
  const auto table = load_data_json(rel);
  // The bound is strict: a min_cases of 20 needs 21 rows. A table that failed to load is null with
  // size 0, so it fails here too.
  EXPECT_GT(table.size(), min_cases) << rel;
  std::size_t marked = 0;
  for (const auto& c : table) {
    // Rows with a note may have "node" and "expect" differ; they are counted for the caller.
    if (c.contains("note")) {
      ++marked;
    } else {
      EXPECT_EQ(c["node"], c["expect"]) << c.dump();
    }
    check(c);
  }
  return marked;
}

}  // namespace qvn::test
