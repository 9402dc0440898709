#pragma once
// The predecessor application ("Quorvane Companion") as this one finds it: its identifier, the
// settings keys it shares with this application, and its installation folder, which lies beside
// this application's own and names the predecessor's identifier in a small manifest.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::app {

struct LegacyIdentity {
  // The predecessor's identifier: the domain of its settings and the service of its stored key.
  static constexpr std::string_view kBundleId = "com.quorvane.companion";
  // The organisation its settings were kept under.
  static constexpr std::string_view kOrganisation = "Quorvane";
  // Its installation folder's name, beside this application's.
  static constexpr std::string_view kFolderName = "Quorvane Companion.app";
  // The manifest in that folder: a JSON object whose member "id" is the identifier.
  static constexpr std::string_view kManifest = "manifest.json";
  // The settings this application takes over, in the order they are copied.
  static constexpr std::array<std::string_view, 5> kDefaultsKeys = {"server", "backend", "lastFolders", "lastFolder",
                                                                     "browserEnabled"};
};

// The text of a small regular file (at most `limit` bytes); absent when it is missing, no regular
// file or larger. Opened without blocking, so a FIFO in its place cannot hold up the launch.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

struct LegacyBundleLocator {
  // The installation folder holding the running program (".../X.app/bin/program" gives
  // ".../X.app"); absent when the program does not run from an installed folder.
  static std::optional<std::filesystem::path> own_bundle(const std::filesystem::path& executable);
  // The predecessor's installation beside `new_bundle`, when there is one: the folder
  // kFolderName next to it, whose manifest is readable and names kBundleId.
  static std::optional<std::filesystem::path> url(const std::filesystem::path& new_bundle);
  // When the predecessor's folder beside `new_bundle` is a symbolic link to a folder whose
  // manifest names kBundleId: the real path of that folder. Its processes are waited for, never
  // stopped (a link may lead to any folder), and nothing is taken over while one runs.
  static std::optional<std::filesystem::path> linked(const std::filesystem::path& new_bundle);
};

}  // namespace qvn::app
