#include "browser/ctx.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/timeout.hpp"
#include "browser/actions.hpp"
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
  const auto now = live_tab();
  if (!now) co_return unexpected(std::string(page::kPageClosed));
  auto reply = co_await parts_.client->send_with_timeout(std::move(method), std::move(params), now->session_id(),
                                                         command_ms());
  if (!reply) co_return unexpected(page_error(*now, std::move(reply.error())));
  co_return reply;
}

asio::awaitable<Expected<std::optional<Value>>> Ctx::eval(std::string expression) {
  co_return co_await eval(std::move(expression), command_ms());
}

asio::awaitable<Expected<std::optional<Value>>> Ctx::eval(std::string expression, std::uint64_t limit_ms) {
  const auto now = live_tab();
  if (!now) co_return unexpected(std::string(page::kPageClosed));
  auto value = co_await page::evaluate(*parts_.client, now->session_id(), std::move(expression), limit_ms);
  if (!value) co_return unexpected(page_error(*now, std::move(value.error())));
  co_return value;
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
  auto attaching = LocalBrowser::attach(parts_.client, popup);
  auto popup_session = co_await std::move(attaching);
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
