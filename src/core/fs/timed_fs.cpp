/*
 * Words the timeout message, reads timeouts from environment values, and gets the permit a gated
 * step needs before it may start.
 */
#include "core/fs/timed_fs.hpp"

#include "base/env_number.hpp"

namespace qvn::timed_fs {

std::string timeout_message(std::string_view label, std::uint64_t ms) {
  // Halves go up without adding 500 to ms first, a sum that could wrap: 1500 gives 2, 1499 gives
  // 1.
  const std::uint64_t seconds = ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
  std::string text(label);
  text += " 시간 초과 (";
  text += std::to_string(seconds);
  text += "s) — 폴더 접근이 차단됐을 수 있습니다(디스크 접근 권한 확인)";
  return text;
}

std::uint64_t ms_from_env(std::optional<std::string_view> value, std::uint64_t fallback) {
  return env_number::parse_u64(value).value_or(fallback);
}

std::uint64_t fs_timeout_from_env(std::optional<std::string_view> value) {
  return ms_from_env(value, kDefaultTimeoutMs);
}

}  // namespace qvn::timed_fs

namespace qvn {

boost::asio::awaitable<std::optional<AsyncSemaphore::Permit>> FsGate::permit_until(
    timeout::Clock::time_point deadline) const {
  if (auto free = permits_->try_acquire()) co_return std::move(free);
  if (permits_->closed()) co_return AsyncSemaphore::Permit();
  auto acquire = permits_->acquire();
  // The outer optional is empty when the deadline came first, the inner one when the acquire ended
  // without a permit; the caller answers the two with different texts.
  std::optional<std::optional<AsyncSemaphore::Permit>> got = co_await timeout::race(deadline, std::move(acquire));
  if (!got) co_return std::nullopt;
  if (!*got) co_return AsyncSemaphore::Permit();
  co_return std::move(**got);
}

}  // namespace qvn
