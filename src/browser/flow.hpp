#pragma once
// Control flow of a `browser` request's action list. Beside plain actions the list may hold two
// control items: `if` runs one of two lists by a condition evaluated in the page, `repeat` runs a
// list for a number of rounds while or until a condition holds. A whole list is validated before
// anything runs (one exact message for the first fault); the runner then walks it, produces one
// record per executed item, stops at the first failure and keeps to a budget of plain actions per
// request. How a plain action is carried out and how a condition is evaluated belong to the run
// context, which the runner reaches through `FlowHooks`.
//
// Nothing here recurses on the depth of the request's JSON: control items nest at most
// `kMaxFlowNesting` deep (validation refuses deeper ones before descending), and a condition's
// chain of negations is walked in a loop and refused beyond `kMaxNegations` levels, so a value
// nested a million levels deep is refused, never copied or walked recursively.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "browser/obj.hpp"

namespace qvn {

// What the run context provides to the runner. Both are awaited one at a time, in list order.
class FlowHooks {
 public:
  virtual ~FlowHooks() = default;
  // Runs one plain action (a non-object item arrives as an empty object) and gives its record.
  virtual boost::asio::awaitable<Obj> run(const nlohmann::json& action, std::uint64_t i,
                                          std::optional<std::string> step) = 0;
  // Evaluates one condition in the page: true or false, or the error text.
  virtual boost::asio::awaitable<Expected<bool>> cond(const nlohmann::json& condition) = 0;
};

namespace flow {

// Control items may be nested this deep: one inside a top-level control item, not deeper.
inline constexpr std::size_t kMaxFlowNesting = 2;
inline constexpr std::uint64_t kMaxRepeatTimes = 20;
// Plain actions one request may execute, loop rounds included.
inline constexpr std::size_t kMaxActionsPerCall = 40;
// Levels of `not` one condition may hold: as deep as any value of a request may nest, so this
// refuses only conditions that did not come through the request reader.
inline constexpr std::size_t kMaxNegations = 200;

inline constexpr std::string_view kErrorPrefix = "browser 제어 흐름 오류 — 위치 ";

// The items of a value seen as a list: a list's own items; an absent value (nullptr) as one
// null item; any other value as one item. The items point into the value (or at a static null).
std::vector<const nlohmann::json*> as_list(const nlohmann::json* value);

// Nothing for a valid list, else "browser 제어 흐름 오류 — 위치 " and the first fault.
std::optional<std::string> validate(const nlohmann::json* actions);

// The first fault of a list at a nesting depth (0 for the top list) under a path prefix (empty at
// the top), as "PATH: text".
std::optional<std::string> list_error(const nlohmann::json& items, std::size_t depth, const std::string& path);

// The first fault of an optional condition (nullptr: absent) at `path`.
std::optional<std::string> cond_error(const nlohmann::json* condition, const std::string& path);

// The JavaScript expression of a condition, values placed as JSON string literals.
std::string cond_expression(const nlohmann::json& condition);

// "한 호출에서 실행할 수 있는 액션 수(N개)에 닿아 멈췄습니다 — ..." with the limit.
std::string budget_message(std::size_t limit);

}  // namespace flow

// The execution of one request's list: its records, the hooks and the count of plain actions.
class Runner {
 public:
  enum class End { finished, stopped };

  explicit Runner(FlowHooks& hooks, std::size_t limit = flow::kMaxActionsPerCall) : hooks_(hooks), limit_(limit) {}

  // Runs one list (a non-list value as `flow::as_list` sees it). Records of nested items carry
  // the top-level index `fixed_i` and a `step` under `path`.
  boost::asio::awaitable<End> run_list(const nlohmann::json& items, std::optional<std::uint64_t> fixed_i,
                                       std::optional<std::string> path);

  // The condition hook's answer; on its failure the control record at `control` gets `ok` false
  // and the hook's text as `error`.
  boost::asio::awaitable<Expected<bool>> cond(const nlohmann::json* condition, std::size_t control);

  // Appends a control record (`i`, `type`, `ok` true, `rounds` 0 for a repeat, `step`) and gives
  // its position.
  std::size_t push_control(std::uint64_t i, std::string_view type, const std::optional<std::string>& step,
                           bool is_repeat);

  const std::vector<Obj>& records() const { return records_; }
  std::vector<Obj> take_records() && { return std::move(records_); }

 private:
  boost::asio::awaitable<End> run_repeat(const nlohmann::json& item, std::uint64_t i, const std::string& item_path,
                                         const std::optional<std::string>& step);
  boost::asio::awaitable<End> run_if(const nlohmann::json& item, std::uint64_t i, const std::string& item_path,
                                     const std::optional<std::string>& step);
  boost::asio::awaitable<End> run_plain(const nlohmann::json& item, std::uint64_t i,
                                        const std::optional<std::string>& step);

  std::vector<Obj> records_;
  FlowHooks& hooks_;
  std::size_t executed_ = 0;
  std::size_t limit_;
};

namespace flow {

// Runs the top-level list with a fresh runner and gives the records.
boost::asio::awaitable<std::vector<Obj>> run_flow(const nlohmann::json& actions, FlowHooks& hooks);

}  // namespace flow
}  // namespace qvn
