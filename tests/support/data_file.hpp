#pragma once
// Reads a committed oracle table from tests/data.

#include <string>

#include <nlohmann/json.hpp>

namespace qvn::test {

// The parsed JSON file tests/data/<name>; throws when it is missing or malformed.
nlohmann::json read_data_json(const std::string& name);

}  // namespace qvn::test
