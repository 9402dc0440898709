#pragma once
// The sandbox profile language subset this launcher understands, and the decision it gives for a
// path: the last rule whose operation and filter match wins, as in the language itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::sandbox_exec {

// Operation bits a rule can name. `file-read*` covers data and metadata.
enum Op : std::uint8_t { kReadData = 1, kMetadata = 2, kWrite = 4, kNetwork = 8, kAll = 15 };

struct Filter {
  bool subpath = false;  // false: literal
  std::string path;      // absolute, normalised
};

struct Rule {
  bool allow = false;
  std::uint8_t ops = 0;
  std::vector<Filter> filters;  // empty: matches everything
};

struct Profile {
  std::vector<Rule> rules;
};

// What a profile decides for one path (or for the network when no path applies).
struct Access {
  bool read = false;
  bool metadata = false;
  bool write = false;
  friend bool operator==(const Access&, const Access&) = default;
};

struct ParseError {
  std::string message;
};

// Parses a profile text; anything outside the subset is an error (the caller refuses to run).
std::optional<Profile> parse(std::string_view text, ParseError& error);

// Lexical normalisation of an absolute path: no ".", "..", repeated or trailing "/".
std::string normalize(std::string_view path);

// True when `path` equals `dir` or lies below it; both already normalised.
bool within(std::string_view path, std::string_view dir);

// The decision for the entry `path` itself (literal and subpath filters apply).
Access self_access(const Profile& profile, const std::string& path);
// The decision for whatever lies below `path` and no rule names (only subpath filters apply).
Access interior_access(const Profile& profile, const std::string& path);
// Whether the network is allowed (rules without filters only).
bool network_allowed(const Profile& profile);

}  // namespace qvn::sandbox_exec
