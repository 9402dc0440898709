#pragma once
// What the server's latest-release answer means for the running version: nothing usable, up to
// date, or a newer release with its image name and digest. Only this build's own channel is read. Every text is matched whole: a value
// with a line feed (or anything else) after a valid prefix is refused.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn::app {

struct UpdateChoice {
  enum class Kind { none, upToDate, available };
  Kind kind = Kind::none;
  // For `available`: the release's version, its image's file name and SHA-256 (hexadecimal).
  std::string version, file, sha256;

  // `payload` is the answer's `data` object (null when absent); `current` the running version.
  static UpdateChoice decide(const nlohmann::json* payload, std::string_view current);
  // Whether version `a` is newer than `b`, piece by piece between dots.
  static bool isNewer(std::string_view a, std::string_view b);

  bool operator==(const UpdateChoice&) const = default;
};

// Whether updates may be fetched from the server address: HTTPS to any host, or any scheme to
// this machine by the names "localhost" and "127.0.0.1".
bool isSecureOrigin(std::string_view address);

// This build's own member of the answer ("linux-" and the machine): the client never reads
// another platform's entry.
#if defined(__x86_64__)
inline constexpr std::string_view kReleaseMember = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kReleaseMember = "linux-aarch64";
#else
#error "no release channel for this machine"
#endif
// The image name's fixed parts: a tar archive, plain or compressed with gzip or xz.
inline constexpr std::string_view kImagePrefix = "Quorvane-Code-";
inline constexpr std::string_view kImageSuffixes[] = {".tar", ".tar.gz", ".tar.xz"};

}  // namespace qvn::app
