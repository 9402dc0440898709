/*
 * Computes SHA-256 digests and checks Ed25519 signatures through OpenSSL, reporting failure as an
 * empty text, an absent value or false rather than by exceptions of its own. A Sha256 carries a
 * flag that drops at the first failed step; later updates are then skipped and finish returns an
 * empty text, which digest_matches never accepts. Signatures and keys are compared as raw bytes,
 * so a key written in hexadecimal passes through key_from_hex before signature_valid can use it.
 */
#include "app/update_verify.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>

#ifndef QVN_UPDATE_PUBLIC_KEY
#define QVN_UPDATE_PUBLIC_KEY ""
#endif

namespace qvn::app::update_verify {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types; ok stays false until the context exists
// and is initialised.
struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) == 1;
}
// Defaulted here, where State is complete, because unique_ptr must be able to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (state_->ok) state_->ok = EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) == 1;
}

std::string Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = state_->ok && EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) == 1;
  // A finalised context must not be fed again, so a later update does nothing and a second finish
  // returns an empty text.
  state_->ok = false;
  if (!ok) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < length; ++k) {
    // High half first: the byte 0xAF becomes "af".
    out += kHex[digest[k] >> 4];
    out += kHex[digest[k] & 15];
  }
  return out;
}

std::optional<std::string> sha256_hex(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 hash;
  // The last read usually falls short and fails, yet gcount still holds its bytes: a file of 70000
  // bytes is hashed as 65536 and then 4464.
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) hash.update({chunk, static_cast<std::size_t>(in.gcount())});
  // Reaching the end sets only the eof and fail bits; bad means a real read error, where the
  // digest would cover part of the file.
  if (in.bad()) return std::nullopt;
  auto out = hash.finish();
  if (out.empty()) return std::nullopt;
  return out;
}

bool digest_matches(std::string_view computed, std::string_view stated) {
  std::string lower(stated);
  // Taking unsigned char matters: tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !computed.empty() && lower == computed;
}

bool signature_valid(std::string_view message, std::string_view signature, std::string_view public_key) {
  // Both lengths are fixed by Ed25519, so anything else is refused before OpenSSL sees it.
  if (signature.size() != kSignatureBytes || public_key.size() != kKeyBytes) return false;
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; it also takes the message in one
  // call, not in pieces.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The result is 1 for a valid signature, 0 or negative otherwise, so a plain truth test would
  // accept errors.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> key_from_hex(std::string_view hex) {
  if (hex.size() != 2 * kKeyBytes) return std::nullopt;
  std::string out;
  // Two digits make one byte: "a3" gives 10 * 16 + 3 = 163. The even length checked above keeps k
  // + 1 in range.
  for (std::size_t k = 0; k < hex.size(); k += 2) {
    const int hi = hex_value(hex[k]), lo = hex_value(hex[k + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::optional<std::string> built_in_key() { return key_from_hex(QVN_UPDATE_PUBLIC_KEY); }

}  // namespace qvn::app::update_verify
