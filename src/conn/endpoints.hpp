#pragma once
// Endpoint discovery: the bridge URL and the web URL of a configured server address. The service
// may serve its bridge and its web application on other ports of the same host and says so in a
// small JSON document at the server's origin followed by "/api/desktop/config".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/expected.hpp"
#include "url/url.hpp"

namespace qvn {

struct ServerEndpoints {
  std::string bridge_url;
  std::string web_url;
  // True exactly when the document supplied a valid apiPort and webPort, even where the rules
  // leave both URLs at the origin.
  bool discovered = false;

  bool operator==(const ServerEndpoints&) const = default;
};

// One successful fetch: the status and the body bytes.
struct FetchResponse {
  std::uint16_t status = 0;
  std::string body;
};

// Where discovery reads the document from; the system's is HttpFetcher.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // One GET of `url`: the response, or a short error text.
  virtual boost::asio::awaitable<Expected<FetchResponse>> get(std::string url) = 0;
};

namespace endpoints {

// The address trimmed of JavaScript white space and parsed as an absolute http or https URL.
std::optional<Url> parse(std::string_view address);

// The WHATWG ASCII origin of the parsed address (no path, no trailing slash).
std::optional<std::string> normalize_server_address(std::string_view address);

// "서버 주소가 올바르지 않습니다: " and the address exactly as passed.
std::string invalid_address(std::string_view address);

// One JSON value from the bytes: invalid UTF-8 read as U+FFFD, a leading byte-order mark dropped,
// white space around the value allowed and nothing else.
std::optional<nlohmann::json> body_json(std::string_view bytes);

// The endpoints of an address given the document's `data` member (null when there is none).
Expected<ServerEndpoints> resolve_endpoints(std::string_view address, const nlohmann::json& config);

// Fetches the document once through `fetcher` and resolves the endpoints. Every failure of the
// fetch leaves both URLs at the origin; only an address that is not an http or https URL is an
// error (and then nothing is fetched).
boost::asio::awaitable<Expected<ServerEndpoints>> discover_endpoints(Fetcher& fetcher, std::string address);

}  // namespace endpoints
}  // namespace qvn
