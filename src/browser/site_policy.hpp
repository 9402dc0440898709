#pragma once
// The site policy every plain action of a `browser` request passes before it runs. The agent
// drives a real browser in the user's name: reading pages is never restricted, typing and
// clicking are free only on allowed hosts, navigation is free except for an address with a query
// to a host that is not allowed, and an upload always needs an approval naming the host and the
// exact files. Only http and https pages and "about:blank" may be navigated to. A refusal is a
// Korean text telling the agent what to ask the user for.
//
// Hosts are the WHATWG host names of the URL layer, without the port: lower case, IDNA names in
// their ASCII ("xn--") form, IPv6 addresses in brackets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/defs.hpp"

namespace qvn {

// Host patterns to allow and to deny, each trimmed and in lower case.
struct SitePolicy {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  friend bool operator==(const SitePolicy&, const SitePolicy&) = default;
};

enum class ActionClass : std::uint8_t { read = 0, navigate = 1, input = 2, click = 3, upload = 4 };

namespace site_policy {

inline constexpr std::string_view kUnknownHost = "주소 확인 불가";
inline constexpr std::string_view kAdvice = "현재 페이지를 다시 확인한 뒤 같은 동작을 다시 요청하면 승인을 받습니다.";

// The request's `sitePolicy` (nullptr: absent): an object, or JSON text of one; anything else,
// broken text included, is the empty policy.
SitePolicy parse_policy(const nlohmann::json* value);

// The string elements of `approvedHosts` when it is an array, in order and unchanged.
std::vector<std::string> parse_approved_hosts(const nlohmann::json* value);

ActionClass classify(const nlohmann::json* action);

struct ParsedUrl {
  std::string protocol;  // the scheme and ":"
  std::string host;      // the host name, empty when the URL has none
  bool has_query = false;
  friend bool operator==(const ParsedUrl&, const ParsedUrl&) = default;
};
// Nothing when the text is not an absolute URL.
std::optional<ParsedUrl> parse_url(std::string_view text);

// The lower-case host name of an http or https address given as a string; nothing otherwise.
std::optional<std::string> host_of(const nlohmann::json* value);

// "about:blank" (surrounding JavaScript white space ignored) or an address with a host.
bool is_navigable(const nlohmann::json* value);

// One name for every way of writing a host that leads to one place: trimmed, lower case, every
// trailing dot removed, parsed by the URL layer (percent-decoded, IDNA to ASCII, IPv4 forms to
// dotted decimal), and an address as the kernel connects to it: the unspecified addresses
// (0.0.0.0, [::]) as the loopback ones (127.0.0.1, [::1]), an IPv4 address written in IPv6
// (mapped or compatible) as that IPv4 address. Distinct loopback addresses and names ("localhost"
// beside 127.0.0.1) stay distinct. Text the URL layer refuses is kept trimmed and in lower case.
std::string canonical_host(std::string_view host);

// Whether the pattern covers the whole host; "*" stands for any run of characters but line
// terminators. Both are compared in canonical form, by UTF-16 units.
bool host_matches(std::string_view host, std::string_view pattern);

// The host whose approval the action needs on this page (possibly empty: the page has no
// host), or nothing when it may run without one.
std::optional<std::string> needs_approval(const nlohmann::json& action, const std::optional<std::string>& page_host,
                                          const SitePolicy& policy);

// Nothing when the action may run, else the refusal text.
std::optional<std::string> check_action(const nlohmann::json& action, const std::optional<std::string>& page_host,
                                        const SitePolicy& policy, const std::vector<std::string>& approved_hosts,
                                        const std::vector<UploadApproval>& approved_uploads);

// The value's JavaScript text for a message, cut to 200 UTF-16 units followed by "…".
std::string clip(const nlohmann::json* value);

}  // namespace site_policy
}  // namespace qvn
