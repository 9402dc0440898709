/*
 * Turns DevTools replies into what the page tools work with: the accessibility tree into a list of
 * interactive nodes in reading order, an evaluation reply into a value or a one-line error, and
 * the navigation history into the current address. Small predicates sort error texts by the
 * protocol's wording, so a caller can tell a timeout, a lost session and a stale context apart.
 * Nothing is kept between calls, and malformed replies end in an error value or a fallback.
 */
#include "browser/page.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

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

// An exception description carries its stack on the following lines: "TypeError: x\n    at f"
// becomes "TypeError: x".
std::string first_line(std::string text) {
  if (const auto lf = text.find('\n'); lf != std::string::npos) text.erase(lf);
  return text;
}

}  // namespace

// Words the failure as V8 does, so read_error(true, "role") gives "Cannot read properties of null
// (reading 'role')".
std::string read_error(bool is_null, std::string_view property) {
  std::string out = "Cannot read properties of ";
  out += is_null ? "null" : "undefined";
  out += " (reading '";
  out += property;
  out += "')";
  return out;
}

// Lowers only ASCII letters, so the match ignores case without depending on the locale, and UTF-8
// bytes pass unchanged.
bool is_selector_error(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return lower.find("is not a valid selector") != std::string::npos || lower.find("syntaxerror") != std::string::npos;
}

// Whole numbers are stored as integers so that 3.0 prints as 3, while 2.5 stays a double. The
// bound is 2^53: below it the cast is exact, and far larger values would not fit in 64 bits. NaN
// and the infinities become null.
Value js_num(double x) {
  if (!std::isfinite(x)) return nullptr;
  if (x == std::trunc(x) && std::fabs(x) < 9007199254740992.0) return static_cast<std::int64_t>(x);
  return x;
}

std::optional<Value> present(std::optional<Value> value) {
  if (value && value->is_null()) return std::nullopt;
  return value;
}

namespace {

// The returned pointers aim into `nodes`, so the reply must outlive them. Each node appears
// exactly once.
std::vector<const Value*> tree_order(const Value& nodes) {
  // The browser lists the tree breadth first; the page reads depth first. Nodes are linked by
  // `nodeId`, `parentId` and `childIds`; a node no root reaches (or a reply without the links)
  // keeps its place after the reached ones, in the reply's order.
  std::unordered_map<std::string, const Value*> by_id;
  for (const Value& node : nodes) {
    if (const Value* id = member(node, "nodeId"); id != nullptr && id->is_string()) by_id.emplace(id->get<std::string>(), &node);
  }
  std::vector<const Value*> out;
  out.reserve(nodes.size());
  std::unordered_set<const Value*> seen;
  std::vector<const Value*> stack;
  const auto visit = [&](const Value* root) {
    stack.push_back(root);
    while (!stack.empty()) {
      const Value* node = stack.back();
      stack.pop_back();
      // A node can be pushed twice before it is first popped, and child links may form a cycle;
      // this check ends both cases.
      if (!seen.insert(node).second) continue;
      out.push_back(node);
      const Value* children = member(*node, "childIds");
      if (children == nullptr || !children->is_array()) continue;
      // Children are pushed last to first because the stack pops the newest: for [B, C], B and its
      // whole subtree come out before C.
      for (auto child = children->rbegin(); child != children->rend(); ++child) {
        if (!child->is_string()) continue;
        const auto found = by_id.find(child->get<std::string>());
        if (found != by_id.end() && !seen.contains(found->second)) stack.push_back(found->second);
      }
    }
  };
  for (const Value& node : nodes) {
    const Value* parent = member(node, "parentId");
    // A node whose parent is not in the reply also counts as a root, so a partial tree still keeps
    // its depth-first order.
    const bool is_root = parent == nullptr || !parent->is_string() || !by_id.contains(parent->get<std::string>());
    if (is_root && member(node, "nodeId") != nullptr) visit(&node);
  }
  for (const Value& node : nodes) {
    if (!seen.contains(&node)) out.push_back(&node);
  }
  return out;
}

}  // namespace

Expected<std::vector<InteractiveNode>> interactive_nodes(const Value& reply) {
  const Value* nodes = member(reply, "nodes");
  if (nodes == nullptr || !nodes->is_array()) return unexpected(std::string("nodes is not iterable"));
  for (const Value& node : *nodes) {
    // One null node fails the whole reply, and this runs before the tree walk looks into any node.
    if (node.is_null()) return unexpected(read_error(true, "role"));
  }
  std::vector<InteractiveNode> out;
  for (const Value* at : tree_order(*nodes)) {
    const Value& node = *at;
    const std::string role = js_value::str_of(present_member(present_member(&node, "role"), "value"));
    const Value* id = member(node, "backendDOMNodeId");
    // Without a numeric backend id there is no DOM node to act on, so the entry is left out.
    if (id == nullptr || !id->is_number()) continue;
    if (std::find(INTERACTIVE_ROLES.begin(), INTERACTIVE_ROLES.end(), role) == INTERACTIVE_ROLES.end()) continue;
    if (js_value::js_truthy(member(node, "ignored"))) continue;
    const std::string name = js_value::str_of(present_member(present_member(&node, "name"), "value"));
    // The name is cut by UTF-16 units, the way JavaScript counts string length, not by bytes.
    out.push_back(InteractiveNode{role, std::string(js_text::utf16_prefix(name, AX_NAME_MAX_UNITS)), *id});
  }
  return out;
}

bool is_reply_timeout(std::string_view error) { return error.starts_with(kReplyTimeout); }

bool is_gone(std::string_view error) {
  // The protocol's own words for a session or target that has gone away.
  return error == "Session with given id not found." || error == "No target with given id found";
}

bool is_stale_context(std::string_view error) { return error == "Cannot find context with specified id"; }

// Asks for the result as JSON rather than as a remote object handle, which evaluation_value relies
// on when it reads `value`. A returned promise is awaited, so the reply holds its settled result.
Value evaluation_params(std::string expression) {
  return Value{{"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
}

// Three outcomes: an error when the script threw, an empty optional when the reply has no `value`
// (as for undefined), and otherwise the value.
Expected<std::optional<Value>> evaluation_value(const Value& reply) {
  const Value* details = member(reply, "exceptionDetails");
  if (js_value::js_truthy(details)) {
    std::string message = "페이지 스크립트 오류";
    // The description names the actual error, so it is preferred to the more general `text`; the
    // fixed message remains when both are absent.
    if (const Value* d = present_member(present_member(details, "exception"), "description")) {
      message = js_value::js_string(*d);
    } else if (const Value* t = present_member(details, "text")) {
      message = js_value::js_string(*t);
    }
    return unexpected(first_line(std::move(message)));
  }
  const Value* result = member(reply, "result");
  const Value* value = result != nullptr ? member(*result, "value") : nullptr;
  if (value == nullptr) return std::optional<Value>();
  return std::optional<Value>(*value);
}

// Any failure ends in "about:blank", never in an error. `client` is held by reference across the
// waits, so it must outlive the call.
asio::awaitable<std::optional<Value>> current_url(CdpClient& client, std::string session_id, std::uint64_t limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  CdpOutcome history = unexpected(std::string());
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each attempt gets only the time left: with a limit of 1000 and 400 ms gone, the next one
    // gets 600. The floor of 1 keeps a negative remainder from turning into a huge unsigned limit.
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 1));
    history = co_await client.send_with_timeout("Page.getNavigationHistory", Value::object(), session_id, limit);
    // Right after a navigation fails, the browser briefly has no page behind the tab while it
    // shows the error page: asked again, it names the address that failed.
    if (history || history.error() != kNotAttached || std::chrono::steady_clock::now() >= deadline) break;
    co_await sleep_ms(kNotAttachedRetryMs);
  }
  if (!history) co_return Value("about:blank");
  const Value* index = member(*history, "currentIndex");
  const Value* entries = member(*history, "entries");
  if (index == nullptr || !index->is_number_integer() || entries == nullptr || !entries->is_array()) {
    co_return Value("about:blank");
  }
  const auto at = index->get<std::int64_t>();
  // The sign is tested before the cast to an unsigned index, and an empty history fails the size
  // test.
  if (at < 0 || static_cast<std::size_t>(at) >= entries->size()) co_return Value("about:blank");
  const Value* url = member((*entries)[static_cast<std::size_t>(at)], "url");
  if (url == nullptr || !url->is_string()) co_return Value("about:blank");
  co_return *url;
}

// Suspends only the calling coroutine; its executor's thread stays free for other work.
asio::awaitable<void> sleep_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qvn::page
