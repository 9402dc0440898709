/*
 * Validates an action list that may hold `if` and `repeat` items, turns conditions into
 * JavaScript, and runs the list through the hooks. Validation is a separate pass that touches no
 * page: `list_error` calls the checker for each control item, which calls `list_error` again for
 * the nested lists. `run_flow` does not validate, so that pass belongs before it. A run recurses
 * the same way through `run_list`, with one `Runner` holding the records and the action count for
 * all nesting levels. A stopped result passes up through every enclosing list and ends the run.
 */
#include "browser/flow.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "browser/defs.hpp"
#include "browser/js_value.hpp"
#include "core/js/js_json.hpp"

namespace qvn {

namespace {

using js_value::member;

using Value = nlohmann::json;

const Value kNull;
const Value kEmptyObject = Value::object();
const Value kEmptyList = Value::array();

constexpr std::array<std::string_view, 5> kCondKinds = {"exists", "visible", "textIncludes", "urlIncludes", "not"};

// "if" or "repeat" for a control item, empty for a plain action.
std::string_view control_type(const Value& item) {
  // The result for a control item is a view into the item's own string, so it must not outlive the
  // item.
  const Value* type = member(item, "type");
  if (type == nullptr || !type->is_string()) return {};
  const auto& t = type->get_ref<const std::string&>();
  if (t == "if" || t == "repeat") return t;
  return {};
}

bool is_list(const Value* v) { return v != nullptr && v->is_array(); }

bool non_empty_text(const Value* v) { return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty(); }

std::string child(const std::string& path, std::string_view name) { return path + "." + std::string(name); }

// Index 1 under "0.then" gives "0.then.1"; without a prefix, or with an empty one, it gives just
// "1".
std::string item_path(const std::optional<std::string>& prefix, std::size_t index) {
  if (!prefix || prefix->empty()) return std::to_string(index);
  return *prefix + "." + std::to_string(index);
}

// The check works on the value as a double, so 3 and 3.0 both pass while 0, 2.5 and 21 are
// refused.
bool valid_times(const Value* times) {
  if (times == nullptr || !times->is_number()) return false;
  const double t = times->get<double>();
  return std::isfinite(t) && t == std::floor(t) && t >= 1 && t <= static_cast<double>(flow::kMaxRepeatTimes);
}

// The shapes of `then` and `else` are checked before the contents of either, so a non-array `else`
// is reported ahead of a fault nested in `then`. An empty `then` is accepted.
std::optional<std::string> if_error(const Value& item, std::size_t depth, const std::string& path) {
  if (auto e = flow::cond_error(member(item, "cond"), child(path, "cond"))) return e;
  const Value* then = member(item, "then");
  if (!is_list(then)) return path + ": if 에는 then 배열이 필요합니다";
  const Value* otherwise = member(item, "else");
  if (otherwise != nullptr && !otherwise->is_array()) return path + ": else 는 배열이어야 합니다";
  if (auto e = flow::list_error(*then, depth + 1, child(path, "then"))) return e;
  if (otherwise != nullptr) return flow::list_error(*otherwise, depth + 1, child(path, "else"));
  return std::nullopt;
}

std::optional<std::string> repeat_error(const Value& item, std::size_t depth, const std::string& path) {
  if (!valid_times(member(item, "times")))
    return path + ": repeat 의 times 는 1~" + std::to_string(flow::kMaxRepeatTimes) + " 정수여야 합니다";
  const Value* actions = member(item, "actions");
  if (!is_list(actions) || actions->empty()) return path + ": repeat 에는 비어 있지 않은 actions 배열이 필요합니다";
  if (const Value* until = member(item, "until")) {
    if (auto e = flow::cond_error(until, child(path, "until"))) return e;
  }
  if (const Value* w = member(item, "while")) {
    if (auto e = flow::cond_error(w, child(path, "while"))) return e;
  }
  return flow::list_error(*actions, depth + 1, child(path, "actions"));
}

// The kind names among exists, visible, textIncludes, urlIncludes and not that the object holds.
std::vector<std::string_view> kinds_of(const Value& cond) {
  std::vector<std::string_view> kinds;
  for (const auto kind : kCondKinds) {
    if (cond.contains(kind)) kinds.push_back(kind);
  }
  return kinds;
}

// JSON quoting keeps quotes and backslashes of a request value inside the JavaScript literal, so
// the value cannot end the expression early.
std::string json_text(const Value& v) { return js_json::stringify(v); }

// The text stops inside an open `querySelector(`; the user appends the selector and "))", one to
// close that call and one to close the function's. A missing element counts as not visible, while
// one scrolled out of view still counts as visible because only its size and style are tested.
constexpr std::string_view kVisibleHead =
    "((el) => { if (!el) return false; const r = el.getBoundingClientRect(); const s = getComputedStyle(el); "
    "return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none'; })"
    "(document.querySelector(";

// The expression of a condition that is not a negation.
std::string leaf_expression(const Value& cond) {
  if (cond.is_object()) {
    if (const Value* v = member(cond, "exists")) return "!!document.querySelector(" + json_text(*v) + ")";
    if (const Value* v = member(cond, "visible")) return std::string(kVisibleHead) + json_text(*v) + "))";
    if (const Value* v = member(cond, "textIncludes")) {
      // With a selector the search covers one element: a field's value, or the rendered text of
      // anything else, and false when nothing matches. Without one it covers the text of the whole
      // body.
      if (const Value* selector = member(cond, "selector")) {
        return "((el) => { if (!el) return false; const v = (" + std::string(defs::FIELD_VALUE_FN) +
               ")(el); return String(" + std::string(defs::IS_FIELD_EXPR) + " ? (v ?? '') : el.innerText).includes(" +
               json_text(*v) + "); })(document.querySelector(" + json_text(*selector) + "))";
      }
      return "(document.body ? document.body.innerText : '').includes(" + json_text(*v) + ")";
    }
    if (const Value* v = member(cond, "urlIncludes")) return "location.href.includes(" + json_text(*v) + ")";
  }
  return "location.href.includes(undefined)";
}

}  // namespace

namespace flow {

// An empty array yields no items, but an absent or null value yields one null item, which the
// runner then treats as a plain action.
std::vector<const Value*> as_list(const Value* value) {
  if (value == nullptr) return {&kNull};
  if (!value->is_array()) return {value};
  std::vector<const Value*> items;
  items.reserve(value->size());
  for (const auto& item : *value) items.push_back(&item);
  return items;
}

// The prefix is added here and not in the recursive checkers, so a nested fault carries it once.
// An absent list passes, since its single null item is not a control item.
std::optional<std::string> validate(const Value* actions) {
  auto fault = list_error(actions != nullptr ? *actions : kNull, 0, "");
  if (fault) return std::string(kErrorPrefix) + *fault;
  return std::nullopt;
}

std::optional<std::string> list_error(const Value& items, std::size_t depth, const std::string& path) {
  const auto list = as_list(&items);
  for (std::size_t n = 0; n < list.size(); ++n) {
    const Value& item = *list[n];
    const std::string_view type = control_type(item);
    // Plain actions are not examined here; their faults surface when the hook runs them.
    if (type.empty()) continue;
    const std::string here = item_path(path, n);
    // The top list has depth 0 and a control item's lists have depth 1, so a control item found at
    // depth 2 is refused before its contents are read. For example, a repeat at 0 may hold an `if`
    // at "0.actions.1", but another control item at "0.actions.1.then.0" is a fault.
    if (depth > 1)
      return here + ": if·repeat 은 " + std::to_string(kMaxFlowNesting) + "단계까지만 겹칠 수 있습니다";
    auto fault = type == "if" ? if_error(item, depth, here) : repeat_error(item, depth, here);
    if (fault) return fault;
  }
  return std::nullopt;
}

std::optional<std::string> cond_error(const Value* condition, const std::string& path) {
  std::string here = path;
  // A chain of negations is followed in a loop: its length costs neither stack nor copies.
  for (std::size_t negations = 0;; ++negations) {
    if (condition == nullptr || !condition->is_object()) return here + ": 조건은 객체여야 합니다";
    const auto kinds = kinds_of(*condition);
    // Both an empty object and one mixing two kinds, such as `not` with `exists`, fail here.
    // `selector` is not a kind, so it may accompany `textIncludes`.
    if (kinds.size() != 1)
      return here + ": 조건에는 exists·visible·textIncludes·urlIncludes·not 중 하나만 넣으세요";
    const std::string_view kind = kinds.front();
    if (kind == "not") {
      // The count is taken before stepping inward, so 200 negations pass and the 201st is refused.
      // The message uses the starting path because `here` has by now gained a ".not" for each
      // level.
      if (negations == kMaxNegations)
        return path + ": 조건의 not 은 " + std::to_string(kMaxNegations) + "단계까지만 겹칠 수 있습니다";
      condition = member(*condition, "not");
      here = child(here, "not");
      continue;
    }
    if (!non_empty_text(member(*condition, kind)))
      return here + ": " + std::string(kind) + " 에는 빈 값이 아닌 문자열을 넣으세요";
    if (kind == "textIncludes") {
      const Value* selector = member(*condition, "selector");
      if (selector != nullptr && !non_empty_text(selector)) return here + ": selector 에는 빈 값이 아닌 문자열을 넣으세요";
    }
    return std::nullopt;
  }
}

// Two negations around `exists` with "#a" give `!(!(!!document.querySelector("#a")))`.
std::string cond_expression(const Value& condition) {
  // "!(" once per leading negation, the innermost condition, then the closing parentheses.
  std::size_t negations = 0;
  const Value* inner = &condition;
  while (true) {
    const Value* negated = member(*inner, "not");
    if (negated == nullptr) break;
    ++negations;
    inner = negated;
  }
  std::string out;
  out.reserve(negations * 3);
  for (std::size_t n = 0; n < negations; ++n) out += "!(";
  out += leaf_expression(*inner);
  out.append(negations, ')');
  return out;
}

std::string budget_message(std::size_t limit) {
  return "한 호출에서 실행할 수 있는 액션 수(" + std::to_string(limit) +
         "개)에 닿아 멈췄습니다 — repeat 의 times 나 본문을 줄이거나 호출을 나누세요";
}

// The actions and the hooks are held by reference, so both must stay alive until the awaited run
// completes. The end state is dropped because a failure already shows in the records.
boost::asio::awaitable<std::vector<Obj>> run_flow(const Value& actions, FlowHooks& hooks) {
  Runner runner(hooks, kMaxActionsPerCall);
  co_await runner.run_list(actions, std::nullopt, std::nullopt);
  co_return std::move(runner).take_records();
}

}  // namespace flow

// The record goes in before its nested items run, so it precedes theirs, and its `ok` is
// provisional until they finish. Callers get an index and not a reference, because later appends
// may reallocate the vector.
std::size_t Runner::push_control(std::uint64_t i, std::string_view type, const std::optional<std::string>& step,
                                 bool is_repeat) {
  Obj record;
  record.set("i", i).set("type", type).set("ok", true);
  if (is_repeat) record.set("rounds", 0);
  if (step) record.set("step", *step);
  records_.push_back(std::move(record));
  return records_.size() - 1;
}

boost::asio::awaitable<Expected<bool>> Runner::cond(const Value* condition, std::size_t control) {
  auto outcome = co_await hooks_.cond(condition != nullptr ? *condition : kNull);
  if (!outcome) records_[control].set("ok", false).set("error", outcome.error());
  co_return outcome;
}

// For the second body action in round 2 of a repeat at top-level index 3, `i` is 3 and `step` is
// "3.r2.1". Top-level items have no path and therefore no `step`.
boost::asio::awaitable<Runner::End> Runner::run_list(const Value& items, std::optional<std::uint64_t> fixed_i,
                                                     std::optional<std::string> path) {
  const auto list = flow::as_list(&items);
  for (std::size_t n = 0; n < list.size(); ++n) {
    const Value& item = *list[n];
    const std::uint64_t i = fixed_i.value_or(n);
    const std::string here = item_path(path, n);
    const std::optional<std::string> step = path ? std::optional<std::string>(here) : std::nullopt;
    const std::string_view type = control_type(item);
    End end = End::finished;
    if (type == "repeat") {
      end = co_await run_repeat(item, i, here, step);
    } else if (type == "if") {
      end = co_await run_if(item, i, here, step);
    } else {
      end = co_await run_plain(item, i, step);
    }
    if (end == End::stopped) co_return End::stopped;
  }
  co_return End::finished;
}

boost::asio::awaitable<Runner::End> Runner::run_repeat(const Value& item, std::uint64_t i, const std::string& item_path,
                                                       const std::optional<std::string>& step) {
  const std::size_t control = push_control(i, "repeat", step, true);
  std::string_view stopped_by = "times";
  const Value* times = member(item, "times");
  double rounds = times != nullptr && times->is_number() ? times->get<double>() : 0;
  // The limit is applied again so the loop stays bounded even for a list that was not validated.
  // Missing or non-numeric `times` gives zero rounds.
  if (rounds > static_cast<double>(flow::kMaxRepeatTimes)) rounds = static_cast<double>(flow::kMaxRepeatTimes);
  const Value* actions = member(item, "actions");
  const Value& body = is_list(actions) ? *actions : kEmptyList;
  const Value* while_cond = member(item, "while");
  const Value* until_cond = member(item, "until");
  for (std::uint64_t round = 1; static_cast<double>(round) <= rounds; ++round) {
    // `while` is tested before a round, so the body may run zero times; `until` is tested after
    // it, so it cannot prevent the first round. With `times` 5 and `until` first holding after
    // round 2, the record ends with `rounds` 2 and `stoppedBy` "until".
    if (while_cond != nullptr) {
      const auto holds = co_await cond(while_cond, control);
      if (!holds) co_return End::stopped;
      if (!*holds) {
        stopped_by = "while";
        break;
      }
    }
    // Set before the body runs, so a round that fails partway is still counted.
    records_[control].set("rounds", round);
    const End end = co_await run_list(body, i, item_path + ".r" + std::to_string(round));
    if (end == End::stopped) {
      records_[control].set("ok", false);
      co_return End::stopped;
    }
    if (until_cond != nullptr) {
      const auto holds = co_await cond(until_cond, control);
      if (!holds) co_return End::stopped;
      if (*holds) {
        stopped_by = "until";
        break;
      }
    }
  }
  records_[control].set("stoppedBy", stopped_by);
  co_return End::finished;
}

boost::asio::awaitable<Runner::End> Runner::run_if(const Value& item, std::uint64_t i, const std::string& item_path,
                                                   const std::optional<std::string>& step) {
  const std::size_t control = push_control(i, "if", step, false);
  const auto holds = co_await cond(member(item, "cond"), control);
  if (!holds) co_return End::stopped;
  const Value* otherwise = member(item, "else");
  // A false condition without an `else` list is a normal outcome: the branch is "none" and the run
  // goes on.
  const char* branch = *holds ? "then" : (is_list(otherwise) ? "else" : "none");
  records_[control].set("branch", branch);
  const Value* list = *holds ? member(item, "then") : otherwise;
  if (!is_list(list)) co_return End::finished;
  const End end = co_await run_list(*list, i, item_path + "." + branch);
  // Each enclosing control item does the same as the stop passes upward, so the whole chain of
  // records shows the failure.
  if (end == End::stopped) records_[control].set("ok", false);
  co_return end;
}

boost::asio::awaitable<Runner::End> Runner::run_plain(const Value& item, std::uint64_t i,
                                                      const std::optional<std::string>& step) {
  // The count spans all nested lists and rounds; control items and conditions cost nothing. With
  // the default limit the 41st plain action is recorded as failed without reaching the hook.
  if (executed_ >= limit_) {
    Obj record;
    record.set("i", i);
    if (const Value* type = member(item, "type")) record.set("type", *type);
    record.set("ok", false).set("error", flow::budget_message(limit_));
    if (step) record.set("step", *step);
    records_.push_back(std::move(record));
    co_return End::stopped;
  }
  ++executed_;
  Obj record = co_await hooks_.run(item.is_object() ? item : kEmptyObject, i, step);
  if (step) record.set("step", *step);
  // Read before the record is moved away; this flag alone decides whether the run continues.
  const bool ok = record.truthy("ok");
  records_.push_back(std::move(record));
  co_return ok ? End::finished : End::stopped;
}

}  // namespace qvn
