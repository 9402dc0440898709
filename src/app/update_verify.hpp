#pragma once
// Checks of a downloaded update image: its SHA-256 as the server states it, and its detached
// Ed25519 signature against the public key this build was made with. Only a signed image is
// installed; a build without a key refuses to install any.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::app::update_verify {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

// The file's SHA-256 in lowercase hexadecimal; absent when it cannot be read.
std::optional<std::string> sha256_hex(const std::filesystem::path& file);

// Whether `stated` (hexadecimal, any case) is the digest `computed` (lowercase).
bool digest_matches(std::string_view computed, std::string_view stated);

// Whether `signature` (64 raw bytes) signs the file's bytes under `public_key` (32 raw bytes).
bool signature_valid(const std::filesystem::path& file, std::string_view signature, std::string_view public_key);

// 64 hexadecimal digits as 32 raw bytes; absent for anything else (the empty text too).
std::optional<std::string> key_from_hex(std::string_view hex);

// The public key fixed at build time (the QVN_UPDATE_PUBLIC_KEY build setting); absent when the
// build has none.
std::optional<std::string> built_in_key();

}  // namespace qvn::app::update_verify
