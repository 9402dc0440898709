#pragma once
// The updater's two requests, blocking (run them on a worker thread): the latest-release answer
// read into memory, and the image streamed into a new file. Plain GETs over HTTP/1.1 or HTTPS with
// the system's trust, each under an explicit time limit; redirects are refused (so an HTTPS
// address never leads to plain HTTP). The status is not looked at: the answer's content and the
// image's digest and signature decide.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/expected.hpp"

namespace qvn::app::update_http {

inline constexpr std::chrono::seconds kAnswerTime{30};
inline constexpr std::chrono::minutes kDownloadTime{10};
inline constexpr std::uint64_t kImageLimit = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kSignatureLimit = 4096;

// The body of the reply; an error text for a transport failure, a redirect or a time-out.
Expected<std::string> get_text(const std::string& url, std::chrono::milliseconds limit = kAnswerTime);

// Streams the body into `file`, made anew with mode 0600 (an existing file is an error); the file
// is removed on any failure. Nothing on success, else the error text.
std::optional<std::string> download(const std::string& url, const std::filesystem::path& file, std::uint64_t max_bytes,
                        std::chrono::milliseconds limit = kDownloadTime);

}  // namespace qvn::app::update_http
