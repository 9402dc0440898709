#pragma once
// The one-shot reader of the API key that a finished update hands over through the FIFO
// `key-handoff` in the support folder. The FIFO is trusted only when it is a FIFO owned by this
// user with mode exactly 0600 and the descriptor opened without following links is the entry that
// was checked. It must deliver 1 to 512 bytes of UTF-8 without spaces, line ends or control
// characters, and its writer must close it within the time limit (3 s). Whatever was found at the
// path is removed afterwards.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/keychain.hpp"

namespace qvn::app {

class KeyHandoff {
 public:
  enum class Result { received, not_received };

  static constexpr std::chrono::milliseconds kLimit{3000};
  static constexpr std::size_t kMaxKeyBytes = 512;

  // "received" or "notReceived".
  static std::string_view name(Result result);
  // The FIFO in the support folder; absent without a home folder.
  static std::optional<std::filesystem::path> default_path();

  // Reads a handed-over key from `path` and stores it in the keychain (when the store refuses it,
  // this process still uses it). Blocks for at most about `limit` (the keychain's store call does
  // not block: it answers later).
  static Result consume(const std::filesystem::path& path, Keychain& keychain,
                        std::chrono::milliseconds limit = kLimit);

  // Whether the bytes form an acceptable key (length, UTF-8, no whitespace or control character).
  static bool acceptable_key(std::string_view bytes);
};

}  // namespace qvn::app
