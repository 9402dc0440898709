#include "browser/page.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/js_value.hpp"
#include "core/js/js_text.hpp"

namespace qvn::page {

namespace asio = boost::asio;
using Value = nlohmann::json;

namespace {

using js_value::member;
using js_value::present_member;

std::string first_line(std::string text) {
  if (const auto lf = text.find('\n'); lf != std::string::npos) text.erase(lf);
  return text;
}

}  // namespace

std::string read_error(bool is_null, std::string_view property) {
  std::string out = "Cannot read properties of ";
  out += is_null ? "null" : "undefined";
  out += " (reading '";
  out += property;
  out += "')";
  return out;
}

bool is_selector_error(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return lower.find("is not a valid selector") != std::string::npos || lower.find("syntaxerror") != std::string::npos;
}

Value js_num(double x) {
  if (!std::isfinite(x)) return nullptr;
  if (x == std::trunc(x) && std::fabs(x) < 9007199254740992.0) return static_cast<std::int64_t>(x);
  return x;
}

std::optional<Value> present(std::optional<Value> value) {
  if (value && value->is_null()) return std::nullopt;
  return value;
}

Expected<std::vector<InteractiveNode>> interactive_nodes(const Value& reply) {
  const Value* nodes = member(reply, "nodes");
  if (nodes == nullptr || !nodes->is_array()) return unexpected(std::string("nodes is not iterable"));
  std::vector<InteractiveNode> out;
  for (const Value& node : *nodes) {
    if (node.is_null()) return unexpected(read_error(true, "role"));
    const std::string role = js_value::str_of(present_member(present_member(&node, "role"), "value"));
    const Value* id = member(node, "backendDOMNodeId");
    if (id == nullptr || !id->is_number()) continue;
    if (std::find(INTERACTIVE_ROLES.begin(), INTERACTIVE_ROLES.end(), role) == INTERACTIVE_ROLES.end()) continue;
    if (js_value::js_truthy(member(node, "ignored"))) continue;
    const std::string name = js_value::str_of(present_member(present_member(&node, "name"), "value"));
    out.push_back(InteractiveNode{role, std::string(js_text::utf16_prefix(name, AX_NAME_MAX_UNITS)), *id});
  }
  return out;
}

asio::awaitable<Expected<std::optional<Value>>> evaluate(CdpClient& client, std::string session_id,
                                                        std::string expression) {
  Value params{{"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
  auto reply = co_await client.send("Runtime.evaluate", std::move(params), std::move(session_id));
  if (!reply) co_return unexpected(std::move(reply.error()));
  const Value* details = member(*reply, "exceptionDetails");
  if (js_value::js_truthy(details)) {
    std::string message = "페이지 스크립트 오류";
    if (const Value* d = present_member(present_member(details, "exception"), "description")) {
      message = js_value::js_string(*d);
    } else if (const Value* t = present_member(details, "text")) {
      message = js_value::js_string(*t);
    }
    co_return unexpected(first_line(std::move(message)));
  }
  const Value* result = member(*reply, "result");
  const Value* value = result != nullptr ? member(*result, "value") : nullptr;
  if (value == nullptr) co_return std::optional<Value>();
  co_return std::optional<Value>(*value);
}

asio::awaitable<std::optional<Value>> current_url(CdpClient& client, std::string session_id) {
  auto href = co_await evaluate(client, std::move(session_id), "location.href");
  if (!href) co_return Value("about:blank");
  co_return std::move(*href);
}

asio::awaitable<void> sleep_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qvn::page
