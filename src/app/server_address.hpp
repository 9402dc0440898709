#pragma once
// The application's rules for the service address the user enters: its normal form, and whether
// it sends the key in the clear to another machine. Both read the address as an RFC 3986 URI
// (the way the settings form and the updater read it), through one parser, so the rules cannot
// disagree about what the scheme, host and port of an address are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::app {

// The parts of an absolute URI that the address rules look at.
struct ServerAddressParts {
  std::string scheme;  // lower-cased
  std::string host;    // as written, without the brackets of an IP literal
  std::optional<std::uint16_t> port;  // as written, also when it is the scheme's default
};

// Trims Unicode white space and line ends at both ends and reads the text as an absolute URI with
// an authority. Absent for anything that is not such a URI (no scheme, no "//", a character a URI
// cannot hold, a port that is not a number up to 65535).
std::optional<ServerAddressParts> parse_server_address(std::string_view text);

// "scheme://host[:port]" of an http or https address with a non-empty host (an IPv6 host in
// brackets); path, query, fragment and user information are dropped. Absent otherwise.
std::optional<std::string> normalizeServer(std::string_view text);

// True only for an http address whose host is not the local machine ("localhost", "127.0.0.1",
// "::1", compared lower-cased): the key would cross the network unencrypted.
bool isPlainRemoteHttp(std::string_view text);

}  // namespace qvn::app
