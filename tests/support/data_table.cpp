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

}  // namespace qvn::test
