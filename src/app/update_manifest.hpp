#pragma once
// The signed manifest of a release: a few lines that bind the image's channel, version, file
// name, size and SHA-256, signed as a whole with the publisher's Ed25519 key. It is fetched and
// checked before the image, so the signature covers the version (an older image cannot be offered
// under a newer number) and the image itself is only streamed and hashed, never held in memory.
//
// The text, byte for byte (each line ends in one line feed, nothing else is allowed):
//   quorvane-code-update 1
//   channel <this build's release member>
//   version <digits and dots>
//   file <the image's file name>
//   size <decimal byte count>
//   sha256 <64 lowercase hexadecimal digits>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::app {

struct UpdateManifest {
  std::string channel, version, file;
  std::uint64_t size = 0;
  std::string sha256;

  // The exact text above; absent for anything else (other order, extra lines or spaces, a
  // missing final line feed, an uppercase digest, a size with a leading zero or over 2^63).
  static std::optional<UpdateManifest> parse(std::string_view text);
  std::string text() const;

  bool operator==(const UpdateManifest&) const = default;
};

// Its name beside the image on the server, and its signature's (64 raw bytes).
inline constexpr std::string_view kManifestSuffix = ".manifest";
inline constexpr std::string_view kManifestSignatureSuffix = ".manifest.sig";
inline constexpr std::size_t kManifestLimit = 4096;

}  // namespace qvn::app
