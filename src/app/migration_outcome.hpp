#pragma once
// What the migration from the predecessor application tells the launch: go on (perhaps offering
// to move the predecessor's installation to the trash), or stop because it still runs.

#include <filesystem>
#include <optional>
#include <utility>

namespace qvn::app {

struct MigrationOutcome {
  enum class Kind { proceed, blocked };
  Kind kind = Kind::proceed;
  // For `proceed`: the predecessor's installation, to offer for the trash.
  std::optional<std::filesystem::path> trash;

  static MigrationOutcome proceed(std::optional<std::filesystem::path> trash = std::nullopt) {
    return {Kind::proceed, std::move(trash)};
  }
  static MigrationOutcome blocked() { return {Kind::blocked, std::nullopt}; }
  bool operator==(const MigrationOutcome&) const = default;
};

}  // namespace qvn::app
