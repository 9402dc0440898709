#pragma once
// Checks of an update: the detached Ed25519 signature of its (small) manifest against the public
// key this build was made with, and the SHA-256 of the image, computed while it streams in. Only
// an image its signed manifest names is installed; a build without a key installs none.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::app::update_verify {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

// A SHA-256 fed piece by piece. One thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  // The digest in lowercase hexadecimal; empty when the digest failed. Ends the feeding.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The file's SHA-256 in lowercase hexadecimal; absent when it cannot be read.
std::optional<std::string> sha256_hex(const std::filesystem::path& file);

// Whether `stated` (hexadecimal, any case) is the digest `computed` (lowercase).
bool digest_matches(std::string_view computed, std::string_view stated);

// Whether `signature` (64 raw bytes) signs `message` under `public_key` (32 raw bytes).
bool signature_valid(std::string_view message, std::string_view signature, std::string_view public_key);

// 64 hexadecimal digits as 32 raw bytes; absent for anything else (the empty text too).
std::optional<std::string> key_from_hex(std::string_view hex);

// The public key fixed at build time (the QVN_UPDATE_PUBLIC_KEY build setting); absent when the
// build has none.
std::optional<std::string> built_in_key();

}  // namespace qvn::app::update_verify
