#pragma once
// URL hosts: domains (through IDNA), IPv4 and IPv6 addresses, the opaque hosts of non-special
// schemes and the empty host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/parsed.hpp"

namespace qvn {

enum class HostKind : std::uint8_t { Domain, IPv4, IPv6, Opaque, Empty };

struct UrlHost {
  HostKind kind = HostKind::Empty;
  // The serialisation: ASCII domain, dotted-decimal IPv4, bracketed compressed IPv6, or the
  // percent-encoded opaque host.
  std::string text;

  // The text without the brackets of an IPv6 address, as a resolver or TLS name check wants it.
  std::string_view address() const noexcept;

  bool operator==(const UrlHost&) const = default;
};

namespace url_host {

// Parses the host part of a URL. `opaque` is true for non-special schemes, whose hosts are
// kept (percent-encoded) instead of being treated as domain names.
Parsed<UrlHost> parse(std::string_view input, bool opaque);

// The IPv4 parser on its own; `input` is an ASCII domain. Nothing on failure.
std::optional<std::uint32_t> parse_ipv4(std::string_view input);

// Whether the last label of an ASCII domain is a number, so the domain must be an IPv4 address.
bool ends_in_number(std::string_view domain);

}  // namespace url_host
}  // namespace qvn
