/*
 * Splits an address into scheme, host and port with one hand-written parser, on which both public
 * rules are built. The parser trims the text, checks its characters, cuts off the scheme, isolates
 * the authority and then separates host from port; the first step that fails makes the whole
 * result absent. One rule rebuilds a normal form from the parts, the other decides whether plain
 * http would leave this machine.
 */
#include "app/server_address.hpp"

#include <algorithm>
#include <charconv>

#include "ffi/common_rules.hpp"

namespace qvn::app {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool is_gen_delim(char c) { return std::string_view(":/?#[]@").find(c) != std::string_view::npos; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

// Every character may stand in a URI and every "%" starts an escape.
bool only_uri_characters(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // An escape needs two hex digits after the percent sign: "%2F" passes, while "%2" at the end
      // of the text and "%zz" fail.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && !is_gen_delim(c)) {
      return false;
    }
  }
  return true;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// A reg-name or IPv4 address: no delimiter of the authority inside.
bool valid_reg_name(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == '%'; });
}

// The inside of "[...]": an IPv6 address (with an optional zone) or an IPvFuture.
bool valid_ip_literal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '%';
  });
}

// Empty (no port) or a decimal number up to 65535; false for anything else.
bool parse_port(std::string_view s, std::optional<std::uint16_t>& port) {
  port.reset();
  if (s.empty()) return true;
  if (!std::all_of(s.begin(), s.end(), is_digit)) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Two range checks: from_chars reports a number too big for unsigned, and the comparison catches
  // those that fit but are no port, such as 70000.
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::optional<ServerAddressParts> parse_server_address(std::string_view text) {
  const std::string_view uri = ffi::trim(text);
  if (!only_uri_characters(uri)) return std::nullopt;
  // The first colon ends the scheme. "localhost:8080" therefore reads as scheme "localhost" and is
  // turned down just below for lack of "//".
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || !valid_scheme(uri.substr(0, colon))) return std::nullopt;
  std::string_view rest = uri.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  // The authority ends at the first slash, question mark or hash, or at the end of the text when
  // there is none.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  ServerAddressParts parts;
  parts.scheme = lower(uri.substr(0, colon));
  std::string_view port_text;
  // Brackets are handled apart because an IPv6 host has colons of its own: "[::1]:8080" gives host
  // "::1" and port text "8080".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || !valid_ip_literal(authority.substr(1, close - 1))) return std::nullopt;
    parts.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    // Only a port may follow the closing bracket, so "[::1]x" is refused.
    if (!after.empty() && after.front() != ':') return std::nullopt;
    port_text = after.empty() ? after : after.substr(1);
  } else {
    // Splits at the first colon, so an IPv6 address without brackets fails: "::1" gives an empty
    // host and the port text ":1", which is no number.
    const auto port_colon = authority.find(':');
    const std::string_view host = authority.substr(0, port_colon);
    if (!valid_reg_name(host)) return std::nullopt;
    parts.host = std::string(host);
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
  }
  if (!parse_port(port_text, parts.port)) return std::nullopt;
  return parts;
}

std::optional<std::string> normalizeServer(std::string_view text) {
  const auto parts = parse_server_address(text);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) return std::nullopt;
  std::string out = parts->scheme + "://";
  // A host with a colon can only have come from brackets, since valid_reg_name admits none, so
  // they are put back here.
  if (parts->host.find(':') != std::string::npos) {
    out += "[" + parts->host + "]";
  } else {
    out += parts->host;
  }
  if (parts->port) {
    out += ':';  // not `":" + text`: GCC 12 at -O3 reports a false -Wrestrict there
    out += std::to_string(*parts->port);
  }
  return out;
}

bool isPlainRemoteHttp(std::string_view text) {
  const auto parts = parse_server_address(text);
  if (!parts || parts->scheme != "http" || parts->host.empty()) return false;
  const std::string host = lower(parts->host);
  return host != "localhost" && host != "127.0.0.1" && host != "::1";
}

}  // namespace qvn::app
