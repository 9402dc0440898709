#include "browser/ctx.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/timeout.hpp"
#include "browser/actions.hpp"
#include "browser/defs.hpp"
#include "browser/js_value.hpp"
#include "browser/local_browser.hpp"
#include "browser/run.hpp"
#include "browser/tabs.hpp"

namespace qvn {

namespace asio = boost::asio;
using Value = nlohmann::json;

namespace {

using js_value::member;

constexpr std::array<std::string_view, 11> kPageTypes = {
    "fill",       "click",      "press",      "waitFor",    "snapshot",    "smartFill",
    "smartClick", "screenshot", "uploadFile", "extractText", "extractHtml"};

// The name of the run's isolated world in a page.
constexpr std::string_view kWorldName = "qvn-run";

// Method names, as named objects (see the coroutine-argument rule in docs/architecture.md).
const std::string kCreateWorld = "Page.createIsolatedWorld";
const std::string kEvaluate = "Runtime.evaluate";
const std::string kFrameTree = "Page.getFrameTree";
const std::string kTargets = "Target.getTargets";
const std::string kNodeAt = "DOM.getNodeForLocation";
const std::string kDescribe = "DOM.describeNode";

// The key-event params of one Backspace press.
Value backspace(std::string_view type) {
  return Value{{"type", type}, {"key", "Backspace"}, {"code", "Backspace"}, {"windowsVirtualKeyCode", 8}};
}

}  // namespace

bool ctx::needs_page(std::string_view type) {
  return std::find(kPageTypes.begin(), kPageTypes.end(), type) != kPageTypes.end();
}

Ctx::Ctx(Parts parts) : parts_(std::move(parts)) {}

asio::awaitable<Obj> Ctx::run(const Value& action, std::uint64_t i, std::optional<std::string> step) {
  return run_simple(action, i, std::move(step));
}

asio::awaitable<Expected<bool>> Ctx::cond(const Value& condition) { return eval_cond(condition); }

// ---- the wrapper of one action ---------------------------------------------------------------

asio::awaitable<Obj> Ctx::run_simple(Value action, std::uint64_t i, std::optional<std::string> step) {
  if (auto now = live_tab()) now->lock()->dialogs.clear();

  Expected<Obj> outcome = unexpected(std::string());
  if (parts_.stop.stopped()) {
    if (parts_.browser->is_user_control()) block(policy_block::user_control_block(&action));
    outcome = unexpected(stop_error());
  } else {
    outcome = co_await checked(action, i, step);
  }

  if (cut_.exchange(false)) {
    parts_.client->send_detached("Page.stopLoading", Value::object(), session());
    if (parts_.browser->is_user_control()) block(policy_block::user_control_block(&action));
  }

  Obj record = outcome ? std::move(*outcome) : qvn::run::error_record(action, i, std::move(outcome.error()));
  std::vector<Obj> dialogs = std::move(tab()->lock()->dialogs);
  if (!dialogs.empty()) record.set("dialogs", std::move(dialogs));
  co_return record;
}

asio::awaitable<Expected<Obj>> Ctx::checked(const Value& action, std::uint64_t i,
                                            const std::optional<std::string>& step) {
  if (!live_tab()) co_return unexpected(std::string(page::kPageClosed));
  auto read_url = url();
  const auto address = co_await stoppable(std::move(read_url));
  if (!address) co_return unexpected(stop_error());
  const Value* address_value = *address ? &**address : nullptr;
  const std::optional<std::string> host = site_policy::host_of(address_value);

  if (auto refusal = site_policy::check_action(action, host, parts_.policy, parts_.approved_hosts,
                                               parts_.approved_uploads)) {
    block(policy_block::policy_block_of(action, host, parts_.policy));
    co_return unexpected(std::move(*refusal));
  }

  const std::string type = js_value::str_of(member(action, "type"));
  if (address_value != nullptr && *address_value == "about:blank" && ctx::needs_page(type)) {
    co_return unexpected(std::string(ctx::kEmptyPage));
  }

  std::optional<ResolvedUpload> upload;
  if (type == "uploadFile") {
    if (!parts_.options.upload) co_return unexpected(std::string(ctx::kNoUpload));
    const Value* files = member(action, "files");
    Value files_copy = files != nullptr ? *files : Value();
    const UploadResolver& resolve = *parts_.options.upload;
    auto resolving = resolve(std::move(files_copy));
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
      block(policy_block::upload_rejected_block(host));
      co_return unexpected(std::move(resolved.error()));
    }
    upload = ResolvedUpload{std::move(*resolved), host};
  }
  co_return co_await actions::run_action(*this, action, i, step, upload);
}

asio::awaitable<Expected<bool>> Ctx::eval_cond(Value condition) {
  if (parts_.stop.stopped()) co_return unexpected(stop_error());
  auto evaluation = eval(flow::cond_expression(condition));
  auto outcome = co_await stoppable(std::move(evaluation));
  cut_.store(false);  // a stop during a condition never stops the page's loading
  if (!outcome) co_return unexpected(stop_error());
  if (!*outcome) co_return unexpected(std::move(outcome->error()));
  const auto& value = **outcome;
  co_return js_value::js_truthy(value ? &*value : nullptr);
}

// ---- run state -------------------------------------------------------------------------------

std::string Ctx::stop_error() const {
  return std::string(parts_.browser->is_user_control() ? ctx::kUserControl : ctx::kStoppedByUser);
}

void Ctx::block(PolicyBlock block) {
  std::lock_guard lock(block_mu_);
  block_ = std::move(block);
}

std::optional<PolicyBlock> Ctx::take_block() {
  std::lock_guard lock(block_mu_);
  return std::exchange(block_, std::nullopt);
}

std::shared_ptr<Tab> Ctx::tab() {
  std::lock_guard lock(tab_mu_);
  if (parts_.tab->gone()) {
    // The page has closed: the task's tab in the table now (its opener, when one was kept).
    if (auto now = parts_.browser->task_tab(parts_.task_key); now && !now->gone()) parts_.tab = std::move(now);
  }
  return parts_.tab;
}

std::shared_ptr<Tab> Ctx::live_tab() {
  auto now = tab();
  return now->gone() ? nullptr : now;
}

bool Ctx::closed_back_to_opener(const std::string& error) {
  return error == page::kPageClosed && live_tab() != nullptr;
}

std::string Ctx::session() { return tab()->session_id(); }

std::string Ctx::target() { return tab()->target_id(); }

std::string Ctx::page_error(const Tab& tab, std::string error, std::string_view busy) {
  if (tab.gone() || page::is_gone(error)) {
    // The browser's events may not have been handled yet: the tab leaves the table now.
    parts_.browser->drop_target(tab.target_id(), tab.session_id());
    return std::string(page::kPageClosed);
  }
  if (page::is_reply_timeout(error)) {
    parts_.client->send_detached("Page.stopLoading", Value::object(), tab.session_id());
    return std::string(busy);
  }
  return error;
}

std::uint64_t Ctx::command_ms() const {
  constexpr std::uint64_t kFloorMs = 1000;
  return std::min(CDP_COMMAND_TIMEOUT_MS, std::max(kFloorMs, timeout_ms()));
}

void Ctx::replace_tab(const std::shared_ptr<Tab>& next) {
  const std::shared_ptr<Tab> old = tab();
  {
    auto from = old->lock();
    auto to = next->lock();
    to->dialogs = std::move(from->dialogs);
    to->prompt_text = from->prompt_text;
    to->dialog_answer = from->dialog_answer;
    to->last_used = from->last_used;
  }
  {
    auto state = parts_.browser->lock();
    for (auto& entry : state->tabs) {
      if (entry.second == old) entry.second = next;
    }
  }
  std::lock_guard lock(tab_mu_);
  parts_.tab = next;
}

std::uint64_t Ctx::timeout_ms() const { return parts_.browser->env().timeout_ms; }

std::uint64_t Ctx::extract_ready_ms() const { return parts_.browser->env().extract_ready_ms; }

// ---- page primitives -------------------------------------------------------------------------

asio::awaitable<CdpOutcome> Ctx::send(std::string method, Value params) {
  co_return co_await send_limited(std::move(method), std::move(params), command_ms());
}

asio::awaitable<CdpOutcome> Ctx::send_limited(std::string method, Value params, std::uint64_t limit_ms) {
  const auto now = live_tab();
  if (!now) co_return unexpected(std::string(page::kPageClosed));
  auto reply = co_await parts_.client->send_with_timeout(std::move(method), std::move(params), now->session_id(),
                                                         limit_ms);
  if (!reply) co_return unexpected(page_error(*now, std::move(reply.error())));
  co_return reply;
}

asio::awaitable<Expected<std::int64_t>> Ctx::world(bool renew, std::uint64_t limit_ms) {
  const auto now = live_tab();
  if (!now) co_return unexpected(std::string(page::kPageClosed));
  {
    std::lock_guard lock(world_mu_);
    if (!renew && world_ && world_->first == now->session_id()) co_return world_->second;
  }
  // A page target's id is its top frame's id.
  Value params{{"frameId", now->target_id()}, {"worldName", kWorldName}};
  auto made = co_await send_limited(kCreateWorld, std::move(params), limit_ms);
  if (!made) co_return unexpected(std::move(made.error()));
  const Value* id = member(*made, "executionContextId");
  if (id == nullptr || !id->is_number_integer()) co_return unexpected(page::read_error(id == nullptr, "executionContextId"));
  std::lock_guard lock(world_mu_);
  world_ = std::make_pair(now->session_id(), id->get<std::int64_t>());
  co_return world_->second;
}

asio::awaitable<CdpOutcome> Ctx::send_in_world(std::string method, Value params, std::string context_key) {
  co_return co_await send_in_world_within(std::move(method), std::move(params), std::move(context_key), command_ms());
}

asio::awaitable<CdpOutcome> Ctx::send_in_world_within(std::string method, Value params, std::string context_key,
                                                      std::uint64_t limit_ms) {
  auto context = co_await world(false, limit_ms);
  if (!context) co_return unexpected(std::move(context.error()));
  params[context_key] = *context;
  auto reply = co_await send_limited(method, params, limit_ms);
  if (reply || !page::is_stale_context(reply.error())) co_return reply;
  // The world's document has gone (a navigation): the next one gets a world of its own.
  context = co_await world(true, limit_ms);
  if (!context) co_return unexpected(std::move(context.error()));
  params[context_key] = *context;
  co_return co_await send_limited(std::move(method), std::move(params), limit_ms);
}

asio::awaitable<Expected<std::optional<Value>>> Ctx::eval(std::string expression) {
  co_return co_await eval(std::move(expression), command_ms());
}

asio::awaitable<Expected<std::optional<Value>>> Ctx::eval(std::string expression, std::uint64_t limit_ms) {
  auto reply = co_await send_in_world_within(kEvaluate, page::evaluation_params(std::move(expression)), "contextId",
                                           limit_ms);
  if (!reply) co_return unexpected(std::move(reply.error()));
  co_return page::evaluation_value(*reply);
}

asio::awaitable<Expected<std::optional<Value>>> Ctx::probe(std::string expression,
                                                          std::chrono::steady_clock::time_point deadline) {
  constexpr auto kFloor = std::chrono::milliseconds(1000);
  const auto left = std::max(kFloor, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         deadline - std::chrono::steady_clock::now()));
  const auto limit = static_cast<std::uint64_t>(left.count());
  auto value = co_await eval(expression, limit);
  // A popup that closed under the probe: the task is back on its opener, where the wait goes on.
  if (!value && value.error() == page::kPageClosed && live_tab()) value = co_await eval(std::move(expression), limit);
  co_return value;
}

asio::awaitable<std::optional<Value>> Ctx::url() {
  const auto now = tab();
  co_return co_await page::current_url(*parts_.client, now->session_id(), command_ms());
}

asio::awaitable<Expected<bool>> Ctx::navigate(std::string url) {
  const auto now = live_tab();
  if (!now) co_return unexpected(std::string(page::kPageClosed));
  const std::string sid = now->session_id();
  const auto deadline = timeout::deadline_after(timeout_ms());
  // Registered before the command goes out, so the event cannot be missed.
  CdpWait loaded = parts_.client->wait_for(
      "Page.domContentEventFired",
      [sid](const Value&, const std::optional<std::string>& event_session) { return event_session == sid; },
      timeout_ms());
  // The browser answers once the new document has committed; a server that never answers would
  // hold the command (and every command the page would answer) for as long as it lasts.
  Value params{{"url", std::move(url)}};
  auto navigating = parts_.client->send_with_timeout("Page.navigate", std::move(params), sid, timeout_ms());
  auto reply = co_await std::move(navigating);
  if (!reply) co_return unexpected(page_error(*now, std::move(reply.error()), page::kNavigationTimeout));
  if (js_value::js_truthy(member(*reply, "errorText"))) {
    if (js_value::js_truthy(member(*reply, "isDownload"))) {
      download_started_.store(true);
      co_return true;
    }
    co_return unexpected("이동하지 못했습니다: " + js_value::js_string(*member(*reply, "errorText")));
  }
  if (!js_value::js_truthy(member(*reply, "loaderId"))) co_return false;
  // The document has committed and answers; a body still arriving is left to load.
  auto loading = loaded.result();
  const auto event = co_await timeout::race(deadline, std::move(loading));
  if (!event || !*event) {
    if (now->gone()) co_return unexpected(std::string(page::kPageClosed));
    co_return unexpected(std::string(page::kNavigationTimeout));
  }
  co_return false;
}

asio::awaitable<Expected<std::monostate>> Ctx::wait_ready(std::uint64_t limit_ms) {
  const auto deadline = timeout::deadline_after(limit_ms);
  auto read = [this, deadline] { return probe("document.readyState", deadline); };
  auto ready_once = [](const std::optional<Value>& state) -> std::optional<std::monostate> {
    if (state && *state == "loading") return std::nullopt;
    return std::monostate{};
  };
  auto polling = page::poll<std::monostate>(read, ready_once, limit_ms, "페이지 읽기 시간 초과");
  auto outcome = co_await stoppable(std::move(polling));
  if (!outcome) co_return unexpected(stop_error());
  // A page that did not answer is held by a navigation that has not committed (a click or key
  // started it): it was stopped.
  if (!*outcome && outcome->error() == page::kPageBusy) co_return unexpected(std::string(page::kNavigationTimeout));
  co_return std::move(*outcome);
}

asio::awaitable<Expected<Value>> Ctx::poll_eval(std::string expression, std::string timeout_message) {
  const auto deadline = timeout::deadline_after(timeout_ms());
  auto read = [this, expression, deadline] { return probe(expression, deadline); };
  auto decide = [](const std::optional<Value>& v) { return page::present(v); };
  auto polling = page::poll<Value>(read, decide, timeout_ms(), std::move(timeout_message));
  auto outcome = co_await stoppable(std::move(polling));
  if (!outcome) co_return unexpected(stop_error());
  co_return std::move(*outcome);
}

asio::awaitable<Expected<std::monostate>> Ctx::poll_truthy(std::string expression, std::string timeout_message) {
  const auto deadline = timeout::deadline_after(timeout_ms());
  auto read = [this, expression, deadline] { return probe(expression, deadline); };
  auto decide = [](const std::optional<Value>& v) -> std::optional<std::monostate> {
    if (js_value::js_truthy(v ? &*v : nullptr)) return std::monostate{};
    return std::nullopt;
  };
  auto polling = page::poll<std::monostate>(read, decide, timeout_ms(), std::move(timeout_message));
  auto outcome = co_await stoppable(std::move(polling));
  if (!outcome) co_return unexpected(stop_error());
  co_return std::move(*outcome);
}

asio::awaitable<Expected<std::vector<page::InteractiveNode>>> Ctx::ax_nodes() {
  const auto reply = co_await send("Accessibility.getFullAXTree", Value::object());
  if (!reply) co_return unexpected(reply.error());
  co_return page::interactive_nodes(*reply);
}

asio::awaitable<Expected<Value>> Ctx::find_by_role(Value action) {
  const std::string role = js_value::str_of(member(action, "role"));
  const std::string name = js_value::str_of(member(action, "name"));
  const std::string wanted = js_value::js_to_lower(name);
  double nth = js_value::js_number(member(action, "nth"));
  if (std::isnan(nth)) nth = 0;
  std::string timeout_message = "요소를 찾지 못했습니다: " + role;
  timeout_message += " \"";
  timeout_message += name;
  timeout_message += "\"";

  auto probe = [this] { return ax_nodes(); };
  auto decide = [&role, &wanted, nth](const std::vector<page::InteractiveNode>& nodes) -> std::optional<Value> {
    std::vector<const page::InteractiveNode*> matches;
    for (const auto& node : nodes) {
      if (node.role == role && js_value::js_to_lower(node.name).find(wanted) != std::string::npos) {
        matches.push_back(&node);
      }
    }
    if (nth >= 0 && nth == std::trunc(nth) && nth < static_cast<double>(matches.size())) {
      return matches[static_cast<std::size_t>(nth)]->node_id;
    }
    return std::nullopt;
  };
  auto polling = page::poll<Value>(probe, decide, timeout_ms(), std::move(timeout_message));
  auto outcome = co_await stoppable(std::move(polling));
  if (!outcome) co_return unexpected(stop_error());
  co_return std::move(*outcome);
}

asio::awaitable<Expected<std::monostate>> Ctx::click_at(std::optional<Value> x, std::optional<Value> y) {
  Value base = Value::object();
  if (x) base["x"] = std::move(*x);
  if (y) base["y"] = std::move(*y);
  for (const std::string_view type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    Value params = base;
    params["type"] = type;
    if (type != "mouseMoved") {
      params["button"] = "left";
      params["clickCount"] = 1;
    }
    const auto sent = co_await send("Input.dispatchMouseEvent", std::move(params));
    if (!sent && type != "mouseMoved" && closed_back_to_opener(sent.error())) break;
    if (!sent) co_return unexpected(sent.error());
  }
  co_await page::sleep_ms(page::SETTLE_MS);

  const auto targets = co_await parts_.client->send_with_timeout("Target.getTargets", Value::object(), std::nullopt,
                                                                 command_ms());
  if (!targets) co_return unexpected(targets.error());
  const Value* infos = member(*targets, "targetInfos");
  if (infos == nullptr || !infos->is_array()) co_return unexpected(page::read_error(false, "find"));
  const std::string current = target();
  for (const Value& info : *infos) {
    const Value* type = member(info, "type");
    const Value* opener = member(info, "openerId");
    if (type != nullptr && *type == "page" && opener != nullptr && opener->is_string() && *opener == current) {
      auto followed = co_await follow_popup(info);
      if (!followed) co_return followed;
      break;
    }
  }
  co_return co_await wait_ready(timeout_ms());
}

asio::awaitable<Expected<std::monostate>> Ctx::follow_popup(const Value& info) {
  std::string popup = js_value::str_of(member(info, "targetId"));
  // The browser attached the popup before its scripts ran and set it up as a task's page; a
  // popup it did not attach (its connection older than the popup) is attached here.
  Expected<std::string> popup_session = unexpected(std::string());
  if (auto attached = parts_.browser->popup_session(popup)) {
    popup_session = std::move(*attached);
  } else {
    auto attaching = LocalBrowser::attach(parts_.client, popup);
    popup_session = co_await std::move(attaching);
  }
  // A popup that closed before it could be followed leaves the task where it is.
  if (!popup_session && page::is_gone(popup_session.error())) co_return std::monostate{};
  if (!popup_session) co_return unexpected(std::move(popup_session.error()));
  // The opener stays open behind the popup: a sign-in popup reports back to it and closes.
  replace_tab(std::make_shared<Tab>(std::move(popup), std::move(*popup_session), 0, tab()));
  co_return std::monostate{};
}

asio::awaitable<Expected<std::monostate>> Ctx::type_text(std::string text) {
  if (!text.empty()) {
    Value params{{"text", std::move(text)}};
    const auto sent = co_await send("Input.insertText", std::move(params));
    if (!sent) co_return unexpected(sent.error());
    co_return std::monostate{};
  }
  for (const std::string_view type : {"rawKeyDown", "keyUp"}) {
    const auto sent = co_await send("Input.dispatchKeyEvent", backspace(type));
    if (!sent) co_return unexpected(sent.error());
  }
  co_return std::monostate{};
}

// ---- where mouse and key events land -----------------------------------------------------------

Expected<std::monostate> Ctx::allowed_at(const Value& action, const std::optional<std::string>& host) {
  auto refusal = site_policy::check_action(action, host, parts_.policy, parts_.approved_hosts, parts_.approved_uploads);
  if (!refusal) return std::monostate{};
  block(policy_block::policy_block_of(action, host, parts_.policy));
  return unexpected(std::move(*refusal));
}

asio::awaitable<Expected<std::monostate>> Ctx::guard_top(const Value& action) {
  const auto address = co_await url();
  co_return allowed_at(action, site_policy::host_of(address ? &*address : nullptr));
}

asio::awaitable<Expected<FrameHosts>> Ctx::frame_hosts() {
  const auto tree = co_await send(kFrameTree, Value::object());
  if (!tree) co_return unexpected(tree.error());
  const auto targets = co_await parts_.client->send_with_timeout(kTargets, Value::object(), std::nullopt, command_ms());
  if (!targets) co_return unexpected(targets.error());
  co_return FrameHosts::from(*tree, *targets);
}

Expected<std::monostate> Ctx::allowed_below(const Value& action, const FrameHosts& frames, const std::string& owner) {
  // The frame's own process hit-tests inside it: any frame below it may be the one under the point.
  for (const std::string& id : frames.subtree(owner)) {
    auto allowed = allowed_at(action, frames.host(id));
    if (!allowed) return allowed;
  }
  return std::monostate{};
}

namespace {

// The whole numbers around a coordinate (one when it is whole), within the protocol's range.
std::vector<int> around(const Value& coordinate) {
  const double v = coordinate.get<double>();
  if (!std::isfinite(v) || std::fabs(v) > 1e9) return {};
  const int low = static_cast<int>(std::floor(v));
  const int high = static_cast<int>(std::ceil(v));
  return low == high ? std::vector<int>{low} : std::vector<int>{low, high};
}

// The frame whose document a described element holds (an iframe's, an object's), if any. The
// browser names a frame on a document's root element too: that is the element's own frame.
std::optional<std::string> content_frame(const Value& node) {
  const Value* frame = member(node, "frameId");
  if (frame == nullptr || !frame->is_string() || js_value::str_of(member(node, "localName")) == "html") return std::nullopt;
  return frame->get<std::string>();
}

// The frames whose documents the described node holds: its own content frame and, `all`, every
// frame below it (its children, shadow roots and frame documents as described).
void owned_frames(const Value& node, bool all, std::vector<std::string>& out) {
  if (auto frame = content_frame(node)) out.push_back(std::move(*frame));
  if (!all) return;
  for (const char* key : {"children", "shadowRoots", "contentDocument"}) {
    const Value* below = member(node, key);
    if (below == nullptr) continue;
    if (below->is_array()) {
      for (const Value& child : *below) owned_frames(child, true, out);
    } else if (below->is_object()) {
      owned_frames(*below, true, out);
    }
  }
}

}  // namespace

asio::awaitable<Expected<std::monostate>> Ctx::guard_point(const Value& action, const std::optional<Value>& x,
                                                           const std::optional<Value>& y) {
  auto top = co_await guard_top(action);
  if (!top) co_return top;
  // Without a numeric point the mouse events themselves are refused by the browser.
  if (!x || !y || !x->is_number() || !y->is_number()) co_return std::monostate{};
  auto frames = co_await frame_hosts();
  if (!frames) co_return unexpected(std::move(frames.error()));
  for (const int px : around(*x)) {
    for (const int py : around(*y)) {
      Value at{{"x", px}, {"y", py}};
      const auto hit = co_await send(kNodeAt, std::move(at));
      if (!hit && hit.error() == "No node found at given location") continue;  // the click reaches nothing
      if (!hit) co_return unexpected(hit.error());
      auto in_frame = allowed_at(action, frames->host(js_value::str_of(member(*hit, "frameId"))));
      if (!in_frame) co_return in_frame;
      Value which{{"backendNodeId", member(*hit, "backendNodeId") != nullptr ? *member(*hit, "backendNodeId") : Value()}};
      const auto described = co_await send(kDescribe, std::move(which));
      if (!described) co_return unexpected(described.error());
      const Value* node = member(*described, "node");
      const auto owned = node != nullptr ? content_frame(*node) : std::nullopt;
      if (!owned) continue;
      auto inside = allowed_below(action, *frames, *owned);
      if (!inside) co_return inside;
    }
  }
  co_return std::monostate{};
}

asio::awaitable<Expected<std::monostate>> Ctx::guard_focus(const Value& action) {
  auto top = co_await guard_top(action);
  if (!top) co_return top;
  Value find{{"expression", defs::FOCUSED_ELEMENT_EXPR}};
  const auto found = co_await send_in_world(kEvaluate, std::move(find), "contextId");
  if (!found) co_return unexpected(found.error());
  if (auto thrown = page::evaluation_value(*found); !thrown) co_return unexpected(std::move(thrown.error()));
  const Value* object = js_value::present_member(member(*found, "result"), "objectId");
  // Nothing focused: the keys go to the top document itself.
  if (object == nullptr || !object->is_string()) co_return std::monostate{};
  Value which{{"objectId", *object}, {"pierce", true}};
  const auto described = co_await send(kDescribe, std::move(which));
  if (!described) co_return unexpected(described.error());
  const Value* node = member(*described, "node");
  std::vector<std::string> owned;
  if (node != nullptr) owned_frames(*node, false, owned);
  // A closed shadow root may hold the focus out of the world's sight: every frame inside it counts.
  std::vector<Value> closed_roots;
  const Value* roots = node != nullptr ? member(*node, "shadowRoots") : nullptr;
  if (roots != nullptr && roots->is_array()) {
    for (const Value& root : *roots) {
      const Value* id = member(root, "backendNodeId");
      if (js_value::str_of(member(root, "shadowRootType")) == "closed" && id != nullptr) closed_roots.push_back(*id);
    }
  }
  for (const Value& root : closed_roots) {
    Value whole{{"backendNodeId", root}, {"depth", -1}, {"pierce", true}};
    const auto inside = co_await send(kDescribe, std::move(whole));
    if (!inside) co_return unexpected(inside.error());
    if (const Value* root_node = member(*inside, "node")) owned_frames(*root_node, true, owned);
  }
  if (owned.empty()) co_return std::monostate{};
  auto frames = co_await frame_hosts();
  if (!frames) co_return unexpected(std::move(frames.error()));
  for (const std::string& id : owned) {
    auto inside = allowed_below(action, *frames, id);
    if (!inside) co_return inside;
  }
  co_return std::monostate{};
}

asio::awaitable<Expected<std::monostate>> Ctx::pause(std::chrono::microseconds length) {
  auto sleeping = [](std::chrono::microseconds d) -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 0;
  };
  auto step = sleeping(length);
  auto outcome = co_await stoppable(std::move(step));
  if (!outcome) co_return unexpected(stop_error());
  co_return std::monostate{};
}

}  // namespace qvn
