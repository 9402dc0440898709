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

// Method names of the DevTools protocol.
const std::string kCreateWorld = "Page.createIsolatedWorld";
const std::string kEvaluate = "Runtime.evaluate";
const std::string kFrameTree = "Page.getFrameTree";
const std::string kTargets = "Target.getTargets";
const std::string kNodeAt = "DOM.getNodeForLocation";
const std::string kDescribe = "DOM.describeNode";
const std::string kFrameOwner = "DOM.getFrameOwner";
const std::string kResolveNode = "DOM.resolveNode";
const std::string kKeyEvent = "Input.dispatchKeyEvent";
const std::string kCallFunctionOn = "Runtime.callFunctionOn";

// A value read back from a field is cut inside the page one unit past what the record keeps, so
// the record's own cut still sees a surrogate pair split there.
const std::string kEchoUnits = std::to_string(defs::ECHO_UNITS + 1);

// The wall clock in milliseconds, as the pages' Date.now() reads it.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  Value params{{"frameId", now->target_id()}, {"worldName", defs::kWorldName}};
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

asio::awaitable<Expected<std::monostate>> Ctx::click_at(const Value& action, std::optional<Value> x,
                                                       std::optional<Value> y, std::optional<Box> box) {
  auto guarded = co_await guard_point(action, x, y, box);
  if (!guarded) co_return unexpected(std::move(guarded.error()));
  const Armed armed = co_await arm(action, *guarded);
  Value base = Value::object();
  if (x) base["x"] = std::move(*x);
  if (y) base["y"] = std::move(*y);
  std::optional<std::string> failed;
  for (const std::string_view type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    Value params = base;
    params["type"] = type;
    if (type != "mouseMoved") {
      params["button"] = "left";
      params["clickCount"] = 1;
    }
    const auto sent = co_await send("Input.dispatchMouseEvent", std::move(params));
    // A popup whose button closes it (a sign-in's consent) ends before it answers the press that
    // reached it: the task is back on its opener, whose frames were not armed.
    if (!sent && type != "mouseMoved" && closed_back_to_opener(sent.error())) co_return co_await settle_click();
    if (!sent) {
      failed = sent.error();
      break;
    }
  }
  auto where = co_await landed(action, armed);
  if (!where) co_return where;
  if (failed) co_return unexpected(std::move(*failed));
  co_return co_await settle_click();
}

asio::awaitable<Expected<std::monostate>> Ctx::settle_click() {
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

asio::awaitable<Expected<std::monostate>> Ctx::press_key(const Value& action, Value down, Value up) {
  auto guarded = co_await guard_focus(action);
  if (!guarded) co_return unexpected(std::move(guarded.error()));
  const Armed armed = co_await arm(action, *guarded);
  // A page whose key closes it (a popup's consent) ends before it answers the key that reached
  // it: the task is back on its opener, whose frames were not armed.
  auto sent = co_await send(kKeyEvent, std::move(down));
  if (sent) sent = co_await send(kKeyEvent, std::move(up));
  if (!sent && closed_back_to_opener(sent.error())) co_return std::monostate{};
  auto where = co_await landed(action, armed);
  if (!where) co_return where;
  if (!sent) co_return unexpected(sent.error());
  co_return std::monostate{};
}

asio::awaitable<Expected<std::optional<Value>>> Ctx::fill_field(const Value& action, Value object, std::string text) {
  auto before = co_await guard_focus(action);
  if (!before) co_return unexpected(std::move(before.error()));
  const std::string set_fn = defs::fill(defs::SET_FIELD_FN, {defs::FIELD_VALUE_FN, kEchoUnits, kEchoUnits});
  Value call{{"objectId", std::move(object)},
             {"functionDeclaration", set_fn},
             {"arguments", Value::array({Value{{"value", std::move(text)}}})},
             {"returnByValue", true}};
  const auto set = co_await send(kCallFunctionOn, std::move(call));
  if (!set) co_return unexpected(set.error());
  auto value = page::evaluation_value(*set);
  if (!value) co_return unexpected(std::move(value.error()));
  // The text is in the field whatever the page does now; a page that hands the focus to a frame
  // the action may not reach, in answer to the field's focus or input, gets no "ok". (A page without
  // such a frame has nowhere to hand it.)
  const auto ids = before->ids();
  if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return reaches(action, before->host(id)); }))
    co_return std::move(*value);
  std::string frames_pass(defs::FRAMES_PASS_EXPR);
  auto passed = co_await eval(std::move(frames_pass));
  if (!passed) co_return unexpected(std::move(passed.error()));
  auto after = co_await guard_focus(action);
  if (!after) co_return unexpected(std::move(after.error()));
  co_return std::move(*value);
}

// ---- where mouse and key events land -----------------------------------------------------------

bool Ctx::reaches(const Value& action, const std::optional<std::string>& host) const {
  return !site_policy::check_action(action, host, parts_.policy, parts_.approved_hosts, parts_.approved_uploads);
}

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
  FrameHosts frames = FrameHosts::from(*tree, *targets);
  // Each process of another site lists the frames it runs (a frame it made itself among them).
  for (const auto& [frame, frame_session] : parts_.browser->frame_sessions(session())) {
    const auto listed = co_await parts_.client->send_with_timeout(kFrameTree, Value::object(), frame_session,
                                                                  command_ms());
    if (listed) frames.add_process(*listed, frame_session);  // a frame gone meanwhile lists nothing
  }
  co_return frames;
}

Ctx::Verdict Ctx::closed_frame(const FrameHosts& frames, const std::string& id) {
  // A frame still waiting for its first document shows the empty one its parent made meanwhile,
  // which has no address: where the events would land is known once it has arrived.
  if (frames.loading(id)) return Verdict{std::nullopt, true};
  return Verdict{id, false};
}

Ctx::Verdict Ctx::check_below(const Value& action, const FrameHosts& frames, const std::string& owner) const {
  // The frame's own process hit-tests inside it: any frame below it may be the one under the point.
  Verdict verdict;
  for (const std::string& id : frames.subtree(owner)) {
    if (reaches(action, frames.host(id))) continue;
    verdict = closed_frame(frames, id);
    if (verdict.refused_frame) return verdict;
  }
  return verdict;
}

template <class Check>
asio::awaitable<Expected<FrameHosts>> Ctx::settled(const Value& action, Check check) {
  const auto deadline = timeout::deadline_after(timeout_ms());
  for (;;) {
    auto frames = co_await frame_hosts();
    if (!frames) co_return unexpected(std::move(frames.error()));
    auto verdict = co_await check(*frames);
    if (!verdict) co_return unexpected(std::move(verdict.error()));
    // A frame still loading its first document gets the step limit to show where it is.
    if (verdict->loading && !verdict->refused_frame && std::chrono::steady_clock::now() < deadline) {
      auto waiting = pause(std::chrono::milliseconds(page::POLL_INTERVAL_MS));
      if (auto paused = co_await std::move(waiting); !paused) co_return unexpected(std::move(paused.error()));
      continue;
    }
    if (verdict->refused_frame) {
      auto refused = allowed_at(action, frames->host(*verdict->refused_frame));
      if (!refused) co_return unexpected(std::move(refused.error()));
    } else if (verdict->loading) {
      auto refused = allowed_at(action, std::nullopt);  // its host never showed
      if (!refused) co_return unexpected(std::move(refused.error()));
    }
    co_return std::move(*frames);
  }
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

// Whether two boxes share some area (a box of no area, such as that of a frame not drawn, shares none).
bool overlap(const Box& a, const Box& b) {
  const auto drawn = [](const Box& box) { return box.left < box.right && box.top < box.bottom; };
  return drawn(a) && drawn(b) && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// The element's area for a click: its box, widened to take in the point itself.
Box click_area(const std::optional<Box>& box, double x, double y) {
  Box area = box.value_or(Box{x, y, x, y});
  area.left = std::min(area.left, x - 0.5);
  area.top = std::min(area.top, y - 0.5);
  area.right = std::max(area.right, x + 0.5);
  area.bottom = std::max(area.bottom, y + 0.5);
  return area;
}

}  // namespace

asio::awaitable<Expected<Ctx::Verdict>> Ctx::check_point(const Value& action, const FrameHosts& frames, const Value& x,
                                                        const Value& y, const std::optional<Box>& box) {
  Verdict verdict;
  const auto note = [&verdict](const Verdict& part) {
    verdict.loading = verdict.loading || part.loading;
    if (!verdict.refused_frame) verdict.refused_frame = part.refused_frame;
  };
  for (const int px : around(x)) {
    for (const int py : around(y)) {
      Value at{{"x", px}, {"y", py}};
      const auto hit = co_await send(kNodeAt, std::move(at));
      if (!hit && hit.error() == "No node found at given location") continue;  // the click reaches nothing
      if (!hit) co_return unexpected(hit.error());
      const std::string hit_frame = js_value::str_of(member(*hit, "frameId"));
      if (!reaches(action, frames.host(hit_frame))) note(closed_frame(frames, hit_frame));
      Value which{{"backendNodeId", member(*hit, "backendNodeId") != nullptr ? *member(*hit, "backendNodeId") : Value()}};
      const auto described = co_await send(kDescribe, std::move(which));
      if (!described) co_return unexpected(described.error());
      const Value* node = member(*described, "node");
      if (const auto owned = node != nullptr ? content_frame(*node) : std::nullopt) note(check_below(action, frames, *owned));
    }
  }
  // Every frame the action may not reach whose box meets the element's area, however faintly it
  // is drawn and even if it shows there only now and then: a frame laid over the element between
  // this check and the browser's own hit test would take the click. A frame nested in another is
  // judged by the box of the outermost one.
  const std::string top = target();
  std::vector<std::pair<std::string, std::vector<std::string>>> owners;  // outermost frame, closed frames in it
  for (const std::string& id : frames.ids()) {
    if (id == top || reaches(action, frames.host(id))) continue;
    std::string outer = id;
    for (std::size_t step = 0; step < 64 && !frames.parent(outer).empty() && frames.parent(outer) != top; ++step)
      outer = frames.parent(outer);
    if (frames.parent(outer) != top) continue;  // not a frame of this page
    auto known = std::find_if(owners.begin(), owners.end(), [&](const auto& entry) { return entry.first == outer; });
    if (known == owners.end()) known = owners.insert(owners.end(), {outer, {}});
    known->second.push_back(id);
  }
  Value elements = Value::array();
  std::vector<const std::vector<std::string>*> held;  // the closed frames behind each element
  for (const auto& [outer, closed] : owners) {
    Value owner_of{{"frameId", outer}};
    const auto owner = co_await send(kFrameOwner, std::move(owner_of));
    const Value* node_id = owner ? member(*owner, "backendNodeId") : nullptr;
    if (node_id == nullptr) continue;  // gone meanwhile
    Value resolve{{"backendNodeId", *node_id}};
    const auto resolved = co_await send_in_world(kResolveNode, std::move(resolve), "executionContextId");
    const Value* object = resolved ? js_value::present_member(member(*resolved, "object"), "objectId") : nullptr;
    if (object == nullptr) continue;
    elements.push_back(Value{{"objectId", *object}});
    held.push_back(&closed);
  }
  if (held.empty()) co_return verdict;
  Value look{{"functionDeclaration", defs::FRAME_BOXES_FN}, {"arguments", std::move(elements)}, {"returnByValue", true},
             {"awaitPromise", true}};
  const auto looked = co_await send_in_world(kCallFunctionOn, std::move(look), "executionContextId");
  if (!looked) co_return unexpected(looked.error());
  auto samples = page::evaluation_value(*looked);
  if (!samples) co_return unexpected(std::move(samples.error()));
  const Box area = click_area(box, x.get<double>(), y.get<double>());
  if (*samples && (*samples)->is_array()) {
    for (const Value& sample : **samples) {
      for (std::size_t k = 0; k < held.size() && sample.is_array() && k < sample.size(); ++k) {
        const Value& r = sample[k];
        if (!r.is_array() || r.size() != 4 || !r[0].is_number() || !r[1].is_number() || !r[2].is_number() ||
            !r[3].is_number())
          continue;
        const Box frame_box{r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()};
        if (!overlap(frame_box, area)) continue;
        for (const std::string& id : *held[k]) note(closed_frame(frames, id));
      }
    }
  }
  co_return verdict;
}

asio::awaitable<Expected<FrameHosts>> Ctx::guard_point(const Value& action, const std::optional<Value>& x,
                                                       const std::optional<Value>& y, const std::optional<Box>& box) {
  auto top = co_await guard_top(action);
  if (!top) co_return unexpected(std::move(top.error()));
  // Without a numeric point the mouse events themselves are refused by the browser.
  if (!x || !y || !x->is_number() || !y->is_number()) co_return co_await frame_hosts();
  auto check = [this, &action, &x, &y, &box](const FrameHosts& frames) {
    return check_point(action, frames, *x, *y, box);
  };
  co_return co_await settled(action, check);
}

asio::awaitable<Expected<Ctx::Verdict>> Ctx::check_focus(const Value& action, const FrameHosts& frames) {
  Value find{{"expression", defs::FOCUSED_ELEMENT_EXPR}};
  const auto found = co_await send_in_world(kEvaluate, std::move(find), "contextId");
  if (!found) co_return unexpected(found.error());
  if (auto thrown = page::evaluation_value(*found); !thrown) co_return unexpected(std::move(thrown.error()));
  const Value* object = js_value::present_member(member(*found, "result"), "objectId");
  // Nothing focused: the keys go to the top document itself.
  if (object == nullptr || !object->is_string()) co_return Verdict{};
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
  Verdict verdict;
  for (const std::string& id : owned) {
    const Verdict part = check_below(action, frames, id);
    verdict.loading = verdict.loading || part.loading;
    if (part.refused_frame) {
      verdict.refused_frame = part.refused_frame;
      break;
    }
  }
  co_return verdict;
}

asio::awaitable<Expected<FrameHosts>> Ctx::guard_focus(const Value& action) {
  auto top = co_await guard_top(action);
  if (!top) co_return unexpected(std::move(top.error()));
  auto check = [this, &action](const FrameHosts& frames) { return check_focus(action, frames); };
  co_return co_await settled(action, check);
}

std::vector<std::pair<std::string, std::string>> Ctx::closed_frames(const Value& action, const FrameHosts& frames) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& id : frames.ids()) {
    if (reaches(action, frames.host(id))) continue;
    if (auto frame_session = frames.session(id)) out.emplace_back(id, std::move(*frame_session));
  }
  return out;
}

asio::awaitable<Expected<std::optional<Value>>> Ctx::eval_in_frame(const std::string& frame, const std::string& session_id,
                                                                  std::string expression, std::uint64_t limit_ms) {
  const std::string sid = session_id.empty() ? session() : session_id;
  Value world_of{{"frameId", frame}, {"worldName", defs::kWorldName}};
  const auto made = co_await parts_.client->send_with_timeout(kCreateWorld, std::move(world_of), sid, limit_ms);
  if (!made) co_return unexpected(made.error());
  const Value* context = member(*made, "executionContextId");
  if (context == nullptr || !context->is_number_integer()) co_return unexpected(page::read_error(context == nullptr, "executionContextId"));
  Value params = page::evaluation_params(std::move(expression));
  params["contextId"] = *context;
  const auto reply = co_await parts_.client->send_with_timeout(kEvaluate, std::move(params), sid, limit_ms);
  if (!reply) co_return unexpected(reply.error());
  co_return page::evaluation_value(*reply);
}

asio::awaitable<Ctx::Armed> Ctx::arm(const Value& action, const FrameHosts& frames) {
  Armed armed{wall_ms(), {}};
  // Long enough for the events' commands at their limit; disarmed once they have gone.
  const std::string expression =
      std::string(defs::INPUT_WATCH_JS) + ", __qvnWatch.arm(" + std::to_string(4 * command_ms()) + ")";
  for (auto& [frame, frame_session] : closed_frames(action, frames)) {
    co_await eval_in_frame(frame, frame_session, expression, command_ms());  // a frame gone meanwhile hears nothing
    armed.frames.push_back(ArmedFrame{frame, frame_session, frames.host(frame)});
  }
  co_return armed;
}

asio::awaitable<Expected<std::monostate>> Ctx::landed(const Value& action, const Armed& armed) {
  std::vector<ArmedFrame> asked = armed.frames;
  // Frames of other sites attached since: their watch ran before their own scripts, unarmed.
  const auto attached = parts_.browser->frame_sessions(session());
  if (std::any_of(attached.begin(), attached.end(), [&](const auto& entry) {
        return std::none_of(asked.begin(), asked.end(), [&](const ArmedFrame& a) { return a.frame == entry.first; });
      })) {
    const auto targets = co_await parts_.client->send_with_timeout(kTargets, Value::object(), std::nullopt, command_ms());
    const FrameHosts listed = FrameHosts::from(Value::object(), targets ? *targets : Value::object());
    for (const auto& [frame, frame_session] : attached) {
      const bool known = std::any_of(asked.begin(), asked.end(), [&](const ArmedFrame& a) { return a.frame == frame; });
      if (!known && !reaches(action, listed.host(frame))) asked.push_back(ArmedFrame{frame, frame_session, listed.host(frame)});
    }
  }
  const std::string expression = std::string(defs::INPUT_WATCH_JS) + ", __qvnWatch.disarm(), __qvnWatch.since(" +
                                 std::to_string(armed.at) + ")";
  constexpr std::uint64_t kOwnPageMs = 1000;  // the tab's own page may be held by a navigation just begun
  const ArmedFrame* reached = nullptr;
  for (const ArmedFrame& frame : asked) {
    const std::uint64_t limit = frame.session.empty() ? std::min(kOwnPageMs, command_ms()) : command_ms();
    const auto heard = co_await eval_in_frame(frame.frame, frame.session, expression, limit);
    if (!reached && heard && *heard && (*heard)->is_number() && (*heard)->get<double>() > 0) reached = &frame;
  }
  if (reached) {
    auto refused = allowed_at(action, reached->host);
    if (!refused) co_return refused;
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
