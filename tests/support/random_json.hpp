#pragma once
// Arbitrary JSON shaped like tool requests: random values and objects whose keys are mostly the
// request's own members, and text mangling that turns real frames into near-misses.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn::test {

class RandomJson {
 public:
  explicit RandomJson(std::uint32_t seed) : rng_(seed) {}

  // Any value; arrays and objects nest at most `depth` levels.
  nlohmann::json value(int depth);
  // An object with up to 11 members, mostly under request keys.
  nlohmann::json object(int depth);
  // The text with a few bytes replaced, removed or inserted.
  std::string mangle(std::string text);

  std::size_t pick(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

 private:
  std::string text();
  std::mt19937 rng_;
};

}  // namespace qvn::test
