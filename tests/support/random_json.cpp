/*
 * Draws random JSON and damaged text from one seeded generator. value() and object() call each
 * other with a falling depth until only scalars are left. Every choice advances the same
 * generator, so repeating a case takes the same seed and the same calls in the same order.
 */
#include "random_json.hpp"

#include <array>
#include <bit>

namespace qvn::test {

namespace {

using Value = nlohmann::json;

constexpr std::array<const char*, 18> kKeys{
    "kind",     "path",      "folder",     "contentB64", "command", "op",
    "taskId",   "pattern",   "glob",       "maxResults", "paths",   "reqId",
    "expiresAt", "ignoreCase", "actions",  "sitePolicy", "approvedHosts", "approvedUploads"};

}  // namespace

Value RandomJson::value(int depth) {
  // At depth 0 only cases 0 to 6 can be drawn, which ends the recursion.
  switch (pick(depth > 0 ? 9 : 7)) {
    case 0: return nullptr;
    case 1: return pick(2) == 0;
    // Shifts the 32-bit draw to the full signed range, -2147483648 to 2147483647.
    case 2: return static_cast<std::int64_t>(rng_()) - (1LL << 31);
    // Any bit pattern can come up, so NaN and the infinities do too; dump() writes those as null.
    case 3: return std::bit_cast<double>(static_cast<std::uint64_t>(rng_()) << 32 | rng_());
    case 4: return pick(3) == 0 ? 0.0 : -0.0;
    // A draw of 2^31 or more gives a number too large for a signed 64-bit integer.
    case 5: return text();
    case 6: return std::uint64_t{rng_()} << 32;
    case 7: {
      Value a = Value::array();
      // Now and then longer than the 60 `paths` entries that are read.
      for (auto n = pick(4) == 0 ? pick(70) : pick(5); n > 0; --n) a.push_back(value(depth - 1));
      return a;
    }
    default: return object(depth - 1);
  }
}

Value RandomJson::object(int depth) {
  Value o = Value::object();
  // A key drawn twice overwrites its earlier value, so the object can end up with fewer members
  // than n.
  for (auto n = pick(12); n > 0; --n) {
    o[pick(4) == 0 ? text() : std::string(kKeys[pick(kKeys.size())])] = value(depth);
  }
  return o;
}

std::string RandomJson::mangle(std::string text) {
  // One to four edits, on bytes and not characters, so a UTF-8 sequence may be split. An emptied
  // text ends the loop, since no position is left to edit.
  for (auto n = pick(4) + 1; n > 0 && !text.empty(); --n) {
    const std::size_t at = pick(text.size());
    switch (pick(3)) {
      case 0: text[at] = static_cast<char>(rng_()); break;
      case 1: text.erase(at, 1 + pick(4)); break;
      default: text.insert(at, 1, "[]{}\",:0-e"[pick(10)]);
    }
  }
  return text;
}

std::string RandomJson::text() {
  // "\xff" is not valid UTF-8, so dump() with its default error handling throws on a value that
  // holds it.
  static const std::array<std::string, 8> samples{"", "read", "exec", "0", "false", "é", "\xff", "listAll"};
  return samples[pick(samples.size())];
}

}  // namespace qvn::test
