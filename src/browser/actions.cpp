/*
 * Carries out one browser action described by a JSON object and returns a record of it, or an
 * error message. run_action reads the selector, starts the record, bundles both with the context
 * in a Call and picks a handler by the action's type. The handlers work through the Ctx, add to
 * that record and move it out on success, so a Call serves a single handler once; on failure only
 * the error leaves. Handlers that take a selector poll the page for the element first, while the
 * role-based ones look up a node and address it by its backend id.
 */
#include "browser/actions.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "browser/ctx.hpp"
#include "browser/defs.hpp"
#include "browser/js_value.hpp"
#include "browser/page.hpp"
#include "browser/run.hpp"
#include "browser/site_policy.hpp"
#include "browser/tabs.hpp"
#include "core/js/base64_lenient.hpp"
#include "core/js/js_text.hpp"

namespace qvn::actions {

namespace asio = boost::asio;
using Value = nlohmann::json;

namespace {

using js_value::member;
using js_value::present_member;

// A null pointer becomes an empty optional while a JSON null stays a value, so the two cases
// remain distinct.
std::optional<Value> copy_of(const Value* v) { return v != nullptr ? std::optional<Value>(*v) : std::nullopt; }

// What every action reads first, and the record it fills.
struct Call {
  // The reference members borrow from run_action's parameters, so the caller must keep those alive
  // until the coroutine has ended.
  Ctx& ctx;
  const Value& action;
  std::uint64_t i;
  const std::optional<std::string>& step;
  std::string selector;  // as the agent wrote it, for messages
  std::string literal;   // its JSON string literal, for page scripts
  // Moved out by a handler's successful return and not to be used after that.
  Obj record;

  std::string str(std::string_view key) const { return js_value::str_of(member(action, key)); }
};

using Outcome = Expected<Obj>;

// Method names of the DevTools protocol.
const std::string kAxTree = "Accessibility.getFullAXTree";
const std::string kScrollIntoView = "DOM.scrollIntoViewIfNeeded";
const std::string kGetBoxModel = "DOM.getBoxModel";
const std::string kFocus = "DOM.focus";
const std::string kResolveNode = "DOM.resolveNode";
const std::string kCallFunctionOn = "Runtime.callFunctionOn";
const std::string kEvaluate = "Runtime.evaluate";
const std::string kCaptureScreenshot = "Page.captureScreenshot";
const std::string kSetFileInputFiles = "DOM.setFileInputFiles";
// The members that name the run's isolated world in a command.
const std::string kWorldOfEvaluation = "contextId";
const std::string kWorldOfNode = "executionContextId";

// Values are cut inside the page one unit past what the record keeps, so the record's own cut
// still sees a surrogate pair split there.
constexpr std::size_t kExtractCut = defs::MAX_EXTRACT_UNITS + 1;

asio::awaitable<Outcome> go_to(Call& c) {
  auto navigation = c.ctx.navigate(c.str("url"));
  auto navigated = co_await c.ctx.stoppable(std::move(navigation));
  // The result is nested: the outer layer is empty when the run was stopped, the next holds the
  // navigation's error, and the innermost flag marks a download. They have to be unwrapped in this
  // order.
  if (!navigated) co_return unexpected(c.ctx.stop_error());
  if (!*navigated) co_return unexpected(std::move(navigated->error()));
  if (**navigated) c.record.set("download", true);
  auto reading = c.ctx.url();
  auto address = co_await c.ctx.stoppable(std::move(reading));
  if (!address) co_return unexpected(c.ctx.stop_error());
  // An address that cannot be read does not fail the action; the record just goes without a url.
  if (*address) c.record.set("url", Json(std::move(**address)));
  co_return std::move(c.record);
}

// The element's box, read in the run's world; nothing when it cannot be read (the point alone
// then stands for the element's area).
asio::awaitable<std::optional<Box>> element_box(Call& c) {
  std::string script = defs::fill(defs::ELEMENT_BOX_JS, {c.literal});
  const auto read = co_await c.ctx.eval(std::move(script));
  // Covers a failed evaluation, one that gave no value, and a value that is not an object.
  if (!read || !*read || !(*read)->is_object()) co_return std::nullopt;
  const Value& r = **read;
  for (const char* side : {"left", "top", "right", "bottom"}) {
    if (!r.contains(side) || !r[side].is_number()) co_return std::nullopt;
  }
  co_return Box{r["left"].get<double>(), r["top"].get<double>(), r["right"].get<double>(), r["bottom"].get<double>()};
}

// The click point is required but the box is not: if the box cannot be read, the click still goes
// ahead with the point alone.
asio::awaitable<Outcome> click(Call& c) {
  std::string script = defs::click_point_js(c.literal);
  std::string missing = not_found(c.selector);
  auto point = co_await c.ctx.poll_eval(std::move(script), std::move(missing));
  if (!point) co_return unexpected(std::move(point.error()));
  auto x = copy_of(member(*point, "x"));
  auto y = copy_of(member(*point, "y"));
  const std::optional<Box> box = co_await element_box(c);
  auto clicked = co_await c.ctx.click_at(c.action, std::move(x), std::move(y), box);
  if (!clicked) co_return unexpected(std::move(clicked.error()));
  co_return std::move(c.record);
}

// The element in the run's world, as an object the browser keeps for it.
asio::awaitable<Expected<Value>> element_object(Call& c) {
  Value find{{"expression", defs::fill(defs::ELEMENT_EXPR, {c.literal})}};
  // No returnByValue is asked for, so the browser answers with a reference to the element, which
  // later commands can name by its objectId.
  const auto element = co_await c.ctx.send_in_world(kEvaluate, std::move(find), kWorldOfEvaluation);
  if (!element) co_return unexpected(element.error());
  const Value* object_id = present_member(member(*element, "result"), "objectId");
  // An expression that yields null has no objectId, so an element that vanished after the caller's
  // poll is reported here as not found.
  if (!js_value::js_truthy(object_id)) co_return unexpected(not_found(c.selector));
  co_return *object_id;
}

// Works in two lookups: the polled script waits for the element and prepares it, then
// element_object fetches the object id that fill_field needs.
asio::awaitable<Outcome> fill(Call& c) {
  std::string script = defs::fill_prepare_js(c.literal);
  std::string missing = not_found(c.selector);
  auto prepared = co_await c.ctx.poll_eval(std::move(script), std::move(missing));
  if (!prepared) co_return unexpected(std::move(prepared.error()));
  // The poll succeeded, so the element was there; any answer other than ok is reported as an
  // element that cannot take input.
  if (*prepared != "ok") co_return unexpected("입력할 수 없는 요소입니다: " + c.selector);
  auto object = co_await element_object(c);
  if (!object) co_return unexpected(std::move(object.error()));
  std::string text = c.str("text");
  auto value = co_await c.ctx.fill_field(c.action, std::move(*object), std::move(text));
  if (!value) co_return unexpected(std::move(value.error()));
  // Records what fill_field returned, not the text that was asked for.
  echoed(c.record, *value);
  co_return std::move(c.record);
}

// Builds the down and up events from the same parameters so that both describe the same key, then
// waits for the page, because a key such as Enter can start a navigation.
asio::awaitable<Outcome> press(Call& c) {
  auto event = defs::key_event_of(c.str("key"));
  if (!event) co_return unexpected(std::move(event.error()));
  Value down = event->params.to_value();
  // With text, keyDown also enters a character; a key that has none, such as an arrow, goes as
  // rawKeyDown.
  if (event->text && !event->text->empty()) {
    down["type"] = "keyDown";
    down["text"] = *event->text;
  } else {
    down["type"] = "rawKeyDown";
  }
  Value up = event->params.to_value();
  up["type"] = "keyUp";
  auto pressed = co_await c.ctx.press_key(c.action, std::move(down), std::move(up));
  if (!pressed) co_return unexpected(std::move(pressed.error()));
  // The pause comes before the readiness check, which could otherwise look at the old page before
  // a navigation set off by the key has begun.
  co_await page::sleep_ms(page::SETTLE_MS);
  auto ready = co_await c.ctx.wait_ready(c.ctx.timeout_ms());
  if (!ready) co_return unexpected(std::move(ready.error()));
  co_return std::move(c.record);
}

asio::awaitable<Outcome> wait(Call& c) {
  double ms = js_value::js_number(member(c.action, "ms"));
  // NaN has to be removed before the rounding below, because llround has no defined result for it.
  if (std::isnan(ms) || ms < 0) ms = 0;
  // Also brings an infinite length down to the limit.
  ms = std::min(ms, static_cast<double>(defs::MAX_WAIT_MS));
  // Counted in microseconds so that fractions of a millisecond survive: 1.5 ms becomes 1500.
  const auto length = std::chrono::microseconds(std::llround(ms * 1000.0));
  auto paused = co_await c.ctx.pause(length);
  if (!paused) co_return unexpected(std::move(paused.error()));
  co_return std::move(c.record);
}

// Only the element's presence matters, so the polled value is dropped and nothing is added to the
// record.
asio::awaitable<Outcome> wait_for(Call& c) {
  std::string script = defs::fill(defs::PRESENT_EXPR, {c.literal});
  std::string missing = "요소가 나타나지 않았습니다: " + c.selector;
  auto found = co_await c.ctx.poll_truthy(std::move(script), std::move(missing));
  if (!found) co_return unexpected(std::move(found.error()));
  co_return std::move(c.record);
}

asio::awaitable<Outcome> snapshot(Call& c) {
  const auto reply = co_await c.ctx.send(kAxTree, Value::object());
  if (!reply) co_return unexpected(reply.error());
  auto nodes = page::interactive_nodes(*reply);
  if (!nodes) co_return unexpected(std::move(nodes.error()));
  std::vector<Obj> elements;
  // Keeps the first nodes in the order interactive_nodes gave them; with fewer nodes than the
  // limit, all are kept.
  const std::size_t n = std::min(nodes->size(), defs::MAX_SNAPSHOT_ELEMENTS);
  for (std::size_t k = 0; k < n; ++k) {
    Obj element;
    // The index is the element's position in this list. Role and name are moved out, so nodes must
    // not be read for them again.
    element.set("index", k).set("role", std::move((*nodes)[k].role)).set("name", std::move((*nodes)[k].name));
    elements.push_back(std::move(element));
  }
  c.record.set("elements", std::move(elements));
  co_return std::move(c.record);
}

// Item k of a box-model quad as a number; NaN when missing or not a number.
double quad_item(const Value* quad, std::size_t k) {
  // NaN stands in for an error because it carries through the sums in smart_click, so one bad
  // corner spoils the whole average instead of shifting it.
  if (quad == nullptr || !quad->is_array() || k >= quad->size() || !(*quad)[k].is_number()) return std::nan("");
  return (*quad)[k].get<double>();
}

// Finds the node by role, scrolls to it, and clicks the centre of its content box, passing the
// upright bounds of its border box as the area.
asio::awaitable<Outcome> smart_click(Call& c) {
  auto node = co_await c.ctx.find_by_role(c.action);
  if (!node) co_return unexpected(std::move(node.error()));
  const Value by_node{{"backendNodeId", *node}};
  // Has to come before the box is read, since scrolling changes the coordinates. Its result is not
  // checked: after a failed scroll the box is still asked for, and that reply decides.
  co_await c.ctx.send(kScrollIntoView, by_node);
  const auto box = co_await c.ctx.send(kGetBoxModel, by_node);
  if (!box) co_return unexpected(box.error());
  const Value* model = member(*box, "model");
  if (model == nullptr || model->is_null()) co_return unexpected(page::read_error(model != nullptr, "content"));
  const Value* q = member(*model, "content");
  // A quad lists four corners as x, y pairs, so even items are x and odd ones y. Their mean is the
  // centre, even for a rotated element: corners (10,20), (110,20), (110,60), (10,60) give 60 and
  // 40.
  const double x = (quad_item(q, 0) + quad_item(q, 2) + quad_item(q, 4) + quad_item(q, 6)) * 0.25;
  const double y = (quad_item(q, 1) + quad_item(q, 3) + quad_item(q, 5) + quad_item(q, 7)) * 0.25;
  std::optional<Value> at_x = page::js_num(x);
  std::optional<Value> at_y = page::js_num(y);
  const Value* b = member(*model, "border");
  const std::optional<Box> area = [&]() -> std::optional<Box> {
    // The border quad may be tilted, so the smallest and largest coordinates are taken to get an
    // upright rectangle around it.
    const double left = std::min({quad_item(b, 0), quad_item(b, 2), quad_item(b, 4), quad_item(b, 6)});
    const double top = std::min({quad_item(b, 1), quad_item(b, 3), quad_item(b, 5), quad_item(b, 7)});
    const double right = std::max({quad_item(b, 0), quad_item(b, 2), quad_item(b, 4), quad_item(b, 6)});
    const double bottom = std::max({quad_item(b, 1), quad_item(b, 3), quad_item(b, 5), quad_item(b, 7)});
    // Without a border quad every item is NaN, so the sum is too, and the click goes on with no
    // area.
    if (std::isnan(left + top + right + bottom)) return std::nullopt;
    return Box{left, top, right, bottom};
  }();
  auto clicked = co_await c.ctx.click_at(c.action, std::move(at_x), std::move(at_y), area);
  if (!clicked) co_return unexpected(std::move(clicked.error()));
  co_return std::move(c.record);
}

// Focuses the node, resolves it to an object, runs the selection function on it and only then
// fills it. A failure at any of these steps ends the action before text is entered.
asio::awaitable<Outcome> smart_fill(Call& c) {
  auto node = co_await c.ctx.find_by_role(c.action);
  if (!node) co_return unexpected(std::move(node.error()));
  const Value by_node{{"backendNodeId", *node}};
  const auto focused = co_await c.ctx.send(kFocus, by_node);
  if (!focused) co_return unexpected(focused.error());
  // A backend node id is not tied to a script world, but an object id is, so the node is resolved
  // in the run's own world before a function is called on it.
  const auto resolved = co_await c.ctx.send_in_world(kResolveNode, by_node, kWorldOfNode);
  if (!resolved) co_return unexpected(resolved.error());
  const Value* object = member(*resolved, "object");
  if (object == nullptr || object->is_null()) co_return unexpected(page::read_error(object != nullptr, "objectId"));
  // Points into resolved, which must therefore stay alive until the last use of the id below.
  const Value* id = member(*object, "objectId");
  if (id == nullptr) co_return unexpected(page::read_error(false, "objectId"));
  Value select{{"functionDeclaration", defs::SELECT_ALL_FN}, {"objectId", *id}};
  const auto selected = co_await c.ctx.send(kCallFunctionOn, std::move(select));
  if (!selected) co_return unexpected(selected.error());
  std::string text = c.str("text");
  auto value = co_await c.ctx.fill_field(c.action, *id, std::move(text));
  if (!value) co_return unexpected(std::move(value.error()));
  echoed(c.record, *value);
  co_return std::move(c.record);
}

// Serves both text and HTML: the flag picks the page expression and the record's member name. With
// a selector it polls for that element; without one it waits for the page and reads it whole.
asio::awaitable<Outcome> extract(Call& c, bool html) {
  bool ready = true;
  std::optional<Value> value;
  // Any falsy selector (absent, null, "", 0, false) reads the whole page.
  if (js_value::js_truthy(member(c.action, "selector"))) {
    const std::string expr = html ? defs::fill(defs::ELEMENT_HTML_EXPR, {c.literal})
                                  : defs::fill(defs::ELEMENT_TEXT_EXPR,
                                               {c.literal, defs::FIELD_VALUE_FN, defs::IS_FIELD_EXPR});
    std::string missing = not_found(c.selector);
    // The cut is part of the expression, so an oversized value is shortened before it leaves the
    // page.
    auto found = co_await c.ctx.poll_eval(defs::bounded(expr, kExtractCut), std::move(missing));
    if (!found) co_return unexpected(std::move(found.error()));
    value = std::move(*found);
  } else {
    const auto waited = co_await c.ctx.wait_ready(c.ctx.extract_ready_ms());
    if (!waited) {
      // A stopped run ends here, whereas a page that is merely not ready in time is still read and
      // the record marked as loading.
      if (c.ctx.was_cut()) co_return unexpected(c.ctx.stop_error());
      ready = false;
    }
    std::string expr = defs::bounded(html ? defs::WHOLE_HTML_EXPR : defs::WHOLE_TEXT_EXPR, kExtractCut);
    auto whole = co_await c.ctx.eval(std::move(expr));
    if (!whole) co_return unexpected(std::move(whole.error()));
    value = std::move(*whole);
  }
  // If the evaluation gave no value, str_of receives a null pointer.
  const std::string text = js_value::str_of(value ? &*value : nullptr);
  c.record.set(html ? "html" : "text", js_text::utf16_prefix(text, defs::MAX_EXTRACT_UNITS));
  if (!ready) c.record.set("loading", true);
  co_return std::move(c.record);
}

asio::awaitable<Outcome> screenshot(Call& c) {
  // The default name comes from the step when there is one, and otherwise from the number i.
  const Value fallback = c.step ? Value(*c.step) : Value(c.i);
  std::string name = defs::screenshot_name(member(c.action, "path"), fallback);
  Value params{{"format", "png"}, {"captureBeyondViewport", js_value::js_truthy(member(c.action, "fullPage"))}};
  const auto shot = co_await c.ctx.send(kCaptureScreenshot, std::move(params));
  if (!shot) co_return unexpected(shot.error());
  const Value* data = member(*shot, "data");
  // The type is checked first because get_ref throws on anything but a string.
  if (data == nullptr || !data->is_string()) co_return unexpected(std::string(kNoImageData));
  // The protocol delivers the image as base64 text, while the saver is given the decoded bytes.
  std::string bytes = base64_lenient::decode(data->get_ref<const std::string&>());
  const ArtifactSaver& save = c.ctx.options().save;
  // The saver may be unset, and that has to be caught before it is called.
  if (!save) co_return unexpected(std::string("내부 오류로 요청을 처리하지 못했습니다"));
  auto saving = save(name, std::move(bytes));
  auto saved = co_await std::move(saving);
  if (!saved) co_return unexpected(std::move(saved.error()));
  // Moved only after the save has finished, since the saver was handed this same string and may
  // still refer to it.
  c.record.set("path", std::move(name));
  co_return std::move(c.record);
}

// Expects the paths to be resolved already, along with the host they are meant for. The element's
// kind and the page's host are both checked before the files are set.
asio::awaitable<Outcome> upload_file(Call& c, const ResolvedUpload& upload) {
  std::string script = defs::fill(defs::PRESENT_OR_NULL_EXPR, {c.literal});
  std::string missing = not_found(c.selector);
  auto present = co_await c.ctx.poll_eval(std::move(script), std::move(missing));
  if (!present) co_return unexpected(std::move(present.error()));
  Value find{{"expression", defs::fill(defs::ELEMENT_EXPR, {c.literal})}};
  const auto element = co_await c.ctx.send_in_world(kEvaluate, std::move(find), kWorldOfEvaluation);
  if (!element) co_return unexpected(element.error());
  const Value* object_id = present_member(member(*element, "result"), "objectId");
  if (!js_value::js_truthy(object_id)) co_return unexpected(not_found(c.selector));

  // returnByValue makes the browser send the answer itself, so it can be compared as a string
  // below.
  Value ask{{"objectId", *object_id}, {"returnByValue", true}, {"functionDeclaration", defs::FILE_KIND_FN}};
  const auto kind = co_await c.ctx.send(kCallFunctionOn, std::move(ask));
  if (!kind) co_return unexpected(kind.error());
  const Value* kind_value = present_member(member(*kind, "result"), "value");
  // A single-file field accepts one path and refuses two. An answer that is missing or unknown
  // passes both this test and the next.
  if (kind_value != nullptr && *kind_value == "single" && upload.paths.size() >= 2) {
    co_return unexpected("여러 파일을 받지 않는 칸입니다(multiple 아님): " + c.selector);
  }
  if (kind_value != nullptr && *kind_value == "other") {
    co_return unexpected("파일 선택 칸(input[type=file])이 아닙니다: " + c.selector);
  }
  // Right before the files go: the page may have moved on while the field was looked up.
  const auto address = co_await c.ctx.url();
  // Hosts are compared, not whole addresses, so a move to another page on the same host does not
  // stop the upload.
  if (site_policy::host_of(address ? &*address : nullptr) != upload.host) {
    co_return unexpected(std::string(
        "파일 칸을 기다리는 동안 다른 사이트로 이동해 업로드하지 않았습니다 — 현재 페이지를 다시 확인한 뒤 요청하세요"));
  }
  Value files{{"files", upload.paths}, {"objectId", *object_id}};
  const auto set = co_await c.ctx.send(kSetFileInputFiles, std::move(files));
  if (!set) co_return unexpected(set.error());
  // Repeats the files as the action named them, not the resolved paths.
  if (const Value* asked = member(c.action, "files")) c.record.set("files", Json(*asked));
  co_return std::move(c.record);
}

// A plain function, not a coroutine: it only stores the answer in the tab's fields and sends
// nothing to the page.
Outcome dialog(Call& c) {
  const Value* accept = member(c.action, "accept");
  // Truthiness is not enough here: 1 or the string "true" is refused like a missing member.
  if (accept == nullptr || !accept->is_boolean()) {
    return unexpected(std::string("dialog 액션에는 accept(true/false)가 필요합니다"));
  }
  const bool yes = accept->get<bool>();
  const Value* prompt = present_member(&c.action, "promptText");
  // Held until the function returns, so the answer and its text change together.
  auto fields = c.ctx.tab()->lock();
  fields->dialog_answer = yes;
  // Text is kept only with an acceptance; otherwise the field is cleared, so text from an earlier
  // dialog action does not linger.
  fields->prompt_text = yes && prompt != nullptr ? std::optional(js_value::js_string(*prompt)) : std::nullopt;
  return std::move(c.record);
}

}  // namespace

// Leaves the record untouched unless the value is a string, and cuts a long one to ECHO_UNITS
// UTF-16 units.
void echoed(Obj& record, const std::optional<Value>& value) {
  if (!value || !value->is_string()) return;
  record.set("value", js_text::utf16_prefix(value->get_ref<const std::string&>(), defs::ECHO_UNITS));
}

std::string not_found(std::string_view selector) {
  std::string out = "요소를 찾지 못했습니다: ";
  out += selector;
  return out;
}

asio::awaitable<Expected<Obj>> run_action(Ctx& ctx, const Value& action, std::uint64_t i,
                                          const std::optional<std::string>& step,
                                          const std::optional<ResolvedUpload>& upload) {
  std::string selector = js_value::str_of(member(action, "selector"));
  // Quoted and escaped once here, so the handlers can place the selector in a page script as a
  // string, even when it contains quotes as in a[title="x"].
  std::string literal = js_value::json_string(selector);
  Obj record = run::head(action, i);
  record.set("ok", true);
  Call c{ctx, action, i, step, std::move(selector), std::move(literal), std::move(record)};

  const Value* type_member = member(action, "type");
  // A type that is missing or not a string matches no branch below and ends as an unknown action.
  const std::string type = type_member != nullptr && type_member->is_string() ? type_member->get<std::string>() : "";
  if (type == "goto") co_return co_await go_to(c);
  if (type == "click") co_return co_await click(c);
  if (type == "fill") co_return co_await fill(c);
  if (type == "press") co_return co_await press(c);
  if (type == "wait") co_return co_await wait(c);
  if (type == "waitFor") co_return co_await wait_for(c);
  if (type == "snapshot") co_return co_await snapshot(c);
  if (type == "smartClick") co_return co_await smart_click(c);
  if (type == "smartFill") co_return co_await smart_fill(c);
  if (type == "extractText") co_return co_await extract(c, false);
  if (type == "extractHtml") co_return co_await extract(c, true);
  if (type == "screenshot") co_return co_await screenshot(c);
  if (type == "uploadFile") {
    // An upload action that comes without resolved files still runs, with an empty set. The object
    // lives in this coroutine's frame, so the reference stays valid while upload_file is
    // suspended.
    const ResolvedUpload none;
    co_return co_await upload_file(c, upload ? *upload : none);
  }
  if (type == "dialog") co_return dialog(c);
  co_return unexpected(std::string(kUnknownAction));
}

}  // namespace qvn::actions
