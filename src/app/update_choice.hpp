#pragma once
// What the server's latest-release answer means for the running version: nothing usable, up to
// date, or a newer release with its image name and digest. Every text is matched whole: a value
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

// The release member of the answer, the download path and the image name's fixed parts.
inline constexpr std::string_view kReleaseMember = "macos";
inline constexpr std::string_view kImagePrefix = "Quorvane-Code-";
inline constexpr std::string_view kImageSuffix = ".dmg";

}  // namespace qvn::app
