#pragma once
// The updater's requests, blocking (run them on a worker thread): the latest-release answer and
// the manifest read into memory, the image streamed into a new file. Plain GETs over HTTP/1.1 or
// HTTPS with the system's trust; redirects are refused (so an HTTPS address never leads to plain
// HTTP). A request ends when no byte arrived for the idle limit (also while connecting), when its
// body passes its size limit, or when it is cancelled from another thread. The status is not
// looked at: the answer's content and the image's signed manifest decide. They run on the
// library's transport (its TLS setup and name lookups), which the application reaches only here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace qvn::ffi::update_http {

inline constexpr std::chrono::seconds kIdleLimit{30};
inline constexpr std::uint64_t kAnswerLimit = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kImageLimit = std::uint64_t{1} << 30;

// What a running request shares with other threads: the bytes of the body so far (and the
// expected total, where the caller knows it), and the cancellation, which ends the request within
// about a tenth of a second.
struct Progress {
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> total{0};
};

struct Failure {
  enum class Kind { transport, stalled, tooLarge, redirect, cancelled, file };
  Kind kind = Kind::transport;
  std::string detail;  // the system's text of a transport or file failure; the status of a redirect
  bool operator==(const Failure&) const = default;
};

struct Limits {
  std::uint64_t max_bytes = kAnswerLimit;
  std::chrono::milliseconds idle = kIdleLimit;
  std::shared_ptr<Progress> progress;  // optional
};

// The body of the reply.
Expected<std::string, Failure> get_text(const std::string& url, const Limits& limits = {});

// Streams the body into `file`, made anew with mode 0600 (an existing file is a failure), and
// hands each piece to `observe` as it is written. The file is removed on any failure.
std::optional<Failure> download(const std::string& url, const std::filesystem::path& file, const Limits& limits,
                                const std::function<void(std::string_view)>& observe = {});

}  // namespace qvn::ffi::update_http
