#pragma once
// The application's fixed names and its support folder.

#include <filesystem>
#include <optional>
#include <string_view>

namespace qvn::app {

struct AppIdentity {
  // The application's identifier: the service of its stored key, its settings' domain.
  static constexpr std::string_view kBundleId = "com.quorvane.code";
  // The account of the stored API key.
  static constexpr std::string_view kKeyAccount = "api-key";

  // The running version ("1.2.3"), fixed at build time.
  static std::string_view version();

  // HOME/Library/Application Support/QuorvaneCompanion (the folder the core uses too); absent
  // when the user has no home folder.
  static std::optional<std::filesystem::path> support_directory();
};

}  // namespace qvn::app
