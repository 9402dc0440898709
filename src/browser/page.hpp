#pragma once
// Page primitives that need no run context: the params and outcome of evaluating JavaScript with
// the page's own error texts, reading the page address, polling a probe until a decision finishes it,
// scanning the accessibility tree for interactive nodes, and racing a step against the stop
// signal. The run context (`Ctx`) builds its actions from these.

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/fault.hpp"
#include "browser/cdp.hpp"
#include "browser/scheduler.hpp"

namespace qvn::page {

inline constexpr std::uint64_t POLL_INTERVAL_MS = 100;  // pause between two probes of a poll
inline constexpr std::uint64_t SETTLE_MS = 250;         // pause after a click's mouse events or a key press
inline constexpr std::size_t AX_NAME_MAX_UNITS = 120;   // UTF-16 units of an accessibility name

// The task's page has closed (by itself, by the user, or its target went away).
inline constexpr std::string_view kPageClosed = "페이지가 닫혔습니다 — 다음 요청은 새 탭에서 시작합니다";
// A navigation (a goto, or one a click or key started) did not finish within the step limit; its
// loading was stopped.
inline constexpr std::string_view kNavigationTimeout = "페이지 이동 시간 초과";
// The page did not answer within the step limit (a navigation still pending, or a script that
// holds the page); its loading was stopped.
inline constexpr std::string_view kPageBusy =
    "페이지가 응답하지 않아 로딩을 멈췄습니다 — 현재 페이지를 다시 관찰(snapshot·extractText)한 뒤 이어가세요";

// The roles that make an accessibility node interactive.
inline constexpr std::array<std::string_view, 13> INTERACTIVE_ROLES = {
    "tab",    "link",     "radio",     "button",   "switch",    "slider",    "option",
    "textbox", "checkbox", "combobox", "menuitem", "searchbox", "spinbutton"};

// An interactive node of the accessibility tree.
struct InteractiveNode {
  std::string role;
  std::string name;         // at most AX_NAME_MAX_UNITS UTF-16 units
  nlohmann::json node_id;   // `backendDOMNodeId`, the number as the browser sent it
  friend bool operator==(const InteractiveNode&, const InteractiveNode&) = default;
};

// "Cannot read properties of null (reading 'x')" ("undefined" unless `is_null`).
std::string read_error(bool is_null, std::string_view property);

// Whether a page error says the CSS selector is invalid ("is not a valid selector", or a
// SyntaxError), in which case waiting longer cannot help.
bool is_selector_error(std::string_view text);

// A coordinate as the page's JavaScript would give it: null for NaN and infinities, an integer
// when whole and below 2^53 in magnitude, else the double.
nlohmann::json js_num(double x);

// A null value counts as absent.
std::optional<nlohmann::json> present(std::optional<nlohmann::json> value);

// The interactive nodes of an "Accessibility.getFullAXTree" reply, in document tree order
// (depth first by the nodes' parent and child links).
Expected<std::vector<InteractiveNode>> interactive_nodes(const nlohmann::json& reply);

// Whether a command's failure says that no reply came within its limit.
bool is_reply_timeout(std::string_view error);
// Whether a command's failure says that its session or target no longer exists.
bool is_gone(std::string_view error);

// Whether a command's failure says that the execution context it named is gone (its document
// was replaced).
bool is_stale_context(std::string_view error);

// The params of a "Runtime.evaluate" of the expression by value, awaiting promises.
nlohmann::json evaluation_params(std::string expression);

// The outcome of a "Runtime.evaluate" reply: the value (absent for the page's undefined), or the
// first line of the page's exception text.
Expected<std::optional<nlohmann::json>> evaluation_value(const nlohmann::json& reply);

// The browser's answer while a tab has no page behind it for a moment (right after a failed
// navigation, while the error page takes its place), and how soon it is asked again.
inline constexpr std::string_view kNotAttached = "Not attached to an active page";
inline constexpr std::uint64_t kNotAttachedRetryMs = 50;

// The address of the session's page: the current entry of its navigation history, which the
// browser answers itself, so a navigation still pending (which holds the page's own answers) does
// not delay it and is not reported before it has committed; after a failed navigation, the
// address that failed. The transient "not attached" answer is asked again within `limit_ms`.
// "about:blank" when it cannot be read.
boost::asio::awaitable<std::optional<nlohmann::json>> current_url(CdpClient& client, std::string session_id,
                                                                  std::uint64_t limit_ms = CDP_COMMAND_TIMEOUT_MS);

// Sleeps on the current executor.
boost::asio::awaitable<void> sleep_ms(std::uint64_t ms);

// Runs `probe` (at least once) until `decide` finishes with a value, every POLL_INTERVAL_MS until
// `timeout_ms` has passed. A selector error, a closed page or a page that did not answer (its probe
// had the time left) ends the poll at once; otherwise running out gives the last probe error
// (forgotten when a later probe succeeded) or `timeout_message`.
//   probe:  () -> awaitable<Expected<P>>
//   decide: (const P&) -> std::optional<T>   (nothing: continue)
template <class T, class Probe, class Decide>
boost::asio::awaitable<Expected<T>> poll(Probe probe, Decide decide, std::uint64_t timeout_ms,
                                         std::string timeout_message) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::optional<std::string> last_error;
  for (;;) {
    auto outcome = co_await probe();
    if (!outcome) {
      if (is_selector_error(outcome.error()) || outcome.error() == kPageClosed || outcome.error() == kPageBusy) {
        co_return unexpected(std::move(outcome.error()));
      }
      last_error = std::move(outcome.error());
    } else {
      auto finished = decide(*outcome);
      if (finished) co_return std::move(*finished);
      last_error.reset();
    }
    if (Clock::now() >= deadline) break;
    co_await sleep_ms(POLL_INTERVAL_MS);
  }
  co_return unexpected(last_error ? std::move(*last_error) : std::move(timeout_message));
}

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> step) {
  co_return std::optional<T>(co_await std::move(step));
}
}  // namespace detail

// Races `step` against the stop: the step's value, or nothing when the stop came first (or had
// come before). The stop is looked at first, also when both are done; the losing step is
// cancelled, which every primitive honours at once.
template <class T>
boost::asio::awaitable<std::optional<T>> race_stop(const StopCheck& stop, boost::asio::awaitable<T> step) {
  namespace asio = boost::asio;
  if (stop.stopped()) co_return std::nullopt;
  const auto ex = co_await asio::this_coro::executor;
  auto stop_op = fault::run_on(ex, stop.wait(), asio::deferred);
  auto step_op = fault::run_on(ex, detail::as_optional(std::move(step)), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(stop_op), std::move(step_op));
  auto [order, stop_error, step_error, value] = co_await group.async_wait(asio::experimental::wait_for_one(),
                                                                          asio::deferred);
  if (stop.stopped()) co_return std::nullopt;
  if (order[0] == 1 && step_error) std::rethrow_exception(step_error);
  if (order[0] == 0 && stop_error) std::rethrow_exception(stop_error);
  co_return std::move(value);
}

}  // namespace qvn::page
