/*
 * Turns a configured address into a bridge URL and a web URL. Discovery cuts the address down to
 * its origin, fetches one document there and hands its `data` member, or null, to the resolving
 * step. That step does no fetching itself and falls back to the origin whenever the ports are
 * missing or do not fit the address.
 */
#include "conn/endpoints.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/utf.hpp"
#include "core/js/js_text.hpp"

namespace qvn::endpoints {
namespace {

constexpr std::string_view kConfigPath = "/api/desktop/config";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A JSON number, of any representation, with an integral value from 1 to 65535.
std::optional<std::uint16_t> port_member(const nlohmann::json& config, std::string_view key) {
  if (!config.is_object()) return std::nullopt;
  const auto it = config.find(key);
  if (it == config.end() || !it->is_number()) return std::nullopt;
  const double n = it->get<double>();
  // The range is tested before the cast, which would be undefined for values that do not fit, and
  // the negated form also refuses NaN. 443.0 passes; 0, 80.5 and 65536 do not.
  if (!(n > 0 && n < 65536) || n - std::trunc(n) != 0) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// Needs a URL that has a host. The scheme's default port is left out, so https with 443 gives the
// same form as an origin.
std::string with_port(const Url& url, std::uint16_t port, std::uint16_t default_port) {
  std::string out = url.scheme() + "://" + url.host_value()->text;
  if (port != default_port) {
    out += ':';  // not `":" + text`: GCC 12 at -O3 reports a false -Wrestrict there
    out += std::to_string(port);
  }
  return out;
}

// The config a fetch outcome gives: the `data` member of a 2xx JSON object, else null.
nlohmann::json config_of(const Expected<FetchResponse>& fetched) {
  if (!fetched || fetched->status < 200 || fetched->status > 299) return nullptr;
  auto body = body_json(fetched->body);
  if (!body || !body->is_object()) return nullptr;
  const auto data = body->find("data");
  if (data == body->end()) return nullptr;
  return std::move(*data);
}

}  // namespace

std::optional<Url> parse(std::string_view address) {
  auto parsed = Url::parse(js_text::js_trim(address));
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<std::string> normalize_server_address(std::string_view address) {
  const auto url = parse(address);
  if (!url) return std::nullopt;
  return url->origin();
}

std::string invalid_address(std::string_view address) {
  return "서버 주소가 올바르지 않습니다: " + std::string(address);
}

std::optional<nlohmann::json> body_json(std::string_view bytes) {
  std::string text = utf::sanitize_utf8(bytes);
  if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  // The JSON reader would skip a further mark of its own accord; it is not JSON.
  if (text.starts_with(kByteOrderMark)) return std::nullopt;
  return json::parse(text);
}

Expected<ServerEndpoints> resolve_endpoints(std::string_view address, const nlohmann::json& config) {
  const auto url = parse(address);
  if (!url) return unexpected(invalid_address(address));
  const std::string origin = url->origin();
  const auto api_port = port_member(config, "apiPort");
  const auto web_port = port_member(config, "webPort");
  if (!api_port || !web_port) return ServerEndpoints{origin, origin, false};

  const std::uint16_t default_port = url->scheme() == "https" ? 443 : 80;
  const std::uint16_t effective = url->port_number().value_or(default_port);
  if (*api_port == *web_port || (effective != *api_port && effective != *web_port))
    return ServerEndpoints{origin, origin, true};
  return ServerEndpoints{with_port(*url, *api_port, default_port), with_port(*url, *web_port, default_port), true};
}

// The address is taken by value because the coroutine may be suspended during the fetch; `fetcher`
// is only referenced and must outlive it.
boost::asio::awaitable<Expected<ServerEndpoints>> discover_endpoints(Fetcher& fetcher, std::string address) {
  const auto origin = normalize_server_address(address);
  if (!origin) co_return unexpected(invalid_address(address));
  const auto fetched = co_await fetcher.get(*origin + std::string(kConfigPath));
  co_return resolve_endpoints(*origin, config_of(fetched));
}

}  // namespace qvn::endpoints
