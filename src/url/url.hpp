#pragma once
// Parsed URLs with browser semantics: the basic URL parser of the WHATWG URL Standard for every
// scheme, and the serialisations that JavaScript's URL object exposes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/host.hpp"
#include "url/parsed.hpp"
#include "url/percent.hpp"

namespace qvn {

class Url {
 public:
  // Parses `input` (UTF-8; invalid sequences count as U+FFFD), relative to `base` when given.
  static Parsed<Url> parse(std::string_view input, const Url* base = nullptr);
  // Parses `base` first, then `input` against it, like `new URL(input, base)`.
  static Parsed<Url> parse(std::string_view input, std::string_view base);

  // The getters of JavaScript's URL.
  std::string href() const;
  std::string origin() const;    // "null" for an opaque origin
  std::string protocol() const;  // scheme and ":"
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  std::string host() const;      // hostname, plus ":" and the port when there is one
  std::string hostname() const;  // IPv6 in brackets
  std::string port() const;      // empty when absent or the scheme's default
  std::string pathname() const;
  std::string search() const;  // "" for an absent or empty query, else "?" and the query
  std::string hash() const;    // likewise with "#"

  const std::string& scheme() const noexcept { return scheme_; }
  bool is_special() const noexcept;
  const std::optional<UrlHost>& host_value() const noexcept { return host_; }
  // The explicit port; a port equal to the scheme's default is never kept.
  std::optional<std::uint16_t> port_number() const noexcept { return port_; }
  // The explicit port, else the scheme's default (none for schemes without one).
  std::optional<std::uint16_t> port_or_default() const noexcept;
  // A URL with an opaque path ("mailto:x", "data:...") cannot take path segments.
  bool has_opaque_path() const noexcept { return opaque_path_; }
  const std::vector<std::string>& path_segments() const noexcept { return path_; }
  // Query and fragment without their "?" / "#"; absent is distinct from empty.
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  // Appends one path segment, percent-encoding it with `set` (which should hold "/" and, for
  // special schemes, "\" so the value stays one segment). Refused (false, nothing changes) on an
  // opaque path and for a segment that encodes to "." or ".." (or "%2e" forms), which the
  // serialisation could not carry: reading it back would climb the path instead.
  [[nodiscard]] bool push_path_segment(std::string_view segment,
                                       const PercentEncodeSet& set = percent::kPath.with("/\\%"));
  // Removes the last path segment, as ".." would.
  void shorten_path();
  // The pathname setter of JavaScript's URL. No effect on an opaque path.
  void set_pathname(std::string_view pathname);
  // Replaces the query (without "?"), percent-encoding what a query cannot hold.
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);

  bool operator==(const Url&) const = default;

 private:
  friend class UrlParser;

  void strip_opaque_trailing_spaces();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<UrlHost> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;  // one element holding the whole path when opaque
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

namespace url {

// Default port of a special scheme; none for "file" and every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;
bool is_special_scheme(std::string_view scheme) noexcept;

}  // namespace url
}  // namespace qvn
