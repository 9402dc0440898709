/*
 * Parses a JSON file below QVN_TEST_DATA_DIR, throwing an error that names the path if it cannot
 * be opened.
 */
#include "support/data_file.hpp"

#include <fstream>
#include <stdexcept>

namespace qvn::test {

nlohmann::json read_data_json(const std::string& name) {
  const std::string path = std::string(QVN_TEST_DATA_DIR) + "/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open test data " + path);
  return nlohmann::json::parse(in);
}

}  // namespace qvn::test
