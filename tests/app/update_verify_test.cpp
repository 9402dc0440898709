/*
 * Checks the two halves of trusting an update: SHA-256 digests and signatures over the manifest
 * text, and the strict parsing of that manifest. Cases that need a file write it into a temporary
 * directory of their own, and signing keys are made inside the test, so no case depends on
 * another. Most expectations are refusals, each input differing from an accepted one in a single
 * respect.
 */
#include "app/update_verify.hpp"

#include "app/update_manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"

namespace qvn::app {
namespace {

TEST(UpdateVerify, DigestOfAFileAndItsComparison) {
  test::TempDir tmp;
  const auto file = tmp.write("img", "abc");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(update_verify::sha256_hex(file), abc);
  EXPECT_EQ(update_verify::sha256_hex(tmp / "absent"), std::nullopt);
  EXPECT_TRUE(update_verify::digest_matches(abc, abc));
  std::string upper = abc;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(update_verify::digest_matches(abc, upper));
  // Dropping the first digit and appending one keeps the length at 64, so the refusal comes from
  // the content, not the size.
  EXPECT_FALSE(update_verify::digest_matches(abc, abc.substr(1) + "0"));
  // Two empty digests are equal as strings yet must not match, so an absent digest can never pass
  // as a verified one.
  EXPECT_FALSE(update_verify::digest_matches("", ""));
}

TEST(UpdateVerify, SignatureOverTheManifestWithTheBuildKey) {
  test::TempDir tmp;
  const test::SigningKey publisher, stranger;
  const std::string manifest = "quorvane-code-update 1\nversion 2\n";
  const auto file = tmp.write("manifest", manifest);
  const std::string signature = publisher.sign(file);
  ASSERT_EQ(signature.size(), update_verify::kSignatureBytes);
  EXPECT_TRUE(update_verify::signature_valid(manifest, signature, publisher.public_key()));
  EXPECT_FALSE(update_verify::signature_valid(manifest, signature, stranger.public_key()));
  // This signature is well formed and covers the same file, but comes from the other key.
  EXPECT_FALSE(update_verify::signature_valid(manifest, stranger.sign(file), publisher.public_key()));
  EXPECT_FALSE(update_verify::signature_valid(manifest, signature.substr(1), publisher.public_key()));
  EXPECT_FALSE(update_verify::signature_valid(manifest, signature, ""));
  EXPECT_FALSE(update_verify::signature_valid("quorvane-code-update 1\nversion 3\n", signature, publisher.public_key()));
}

TEST(UpdateVerify, DigestFedInPiecesIsTheWholeFilesDigest) {
  test::TempDir tmp;
  const std::string bytes = std::string(200000, 'x') + "end";
  update_verify::Sha256 hash;
  // The 200003 bytes go in as three pieces of 65536 and a last one of 3395, since substr clips at
  // the end.
  for (std::size_t at = 0; at < bytes.size(); at += 65536) hash.update(std::string_view(bytes).substr(at, 65536));
  EXPECT_EQ(hash.finish(), update_verify::sha256_hex(tmp.write("img", bytes)));
  EXPECT_EQ(update_verify::Sha256().finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(UpdateManifest, OnlyTheExactTextIsRead) {
  const std::string sha(64, 'c');
  const std::string good = "quorvane-code-update 1\nchannel linux-x86_64\nversion 1.2.0\nfile Quorvane-Code-1.2.0.tar.gz\n"
                           "size 1234\nsha256 " + sha + "\n";
  const auto parsed = UpdateManifest::parse(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (UpdateManifest{"linux-x86_64", "1.2.0", "Quorvane-Code-1.2.0.tar.gz", 1234, sha}));
  EXPECT_EQ(parsed->text(), good);
  // Replaces only the first occurrence of from; if it is absent, replace throws std::out_of_range,
  // so a stale pattern cannot go unnoticed.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::pair<const char*, std::string> refused[] = {
      {"no final line feed", good.substr(0, good.size() - 1)},
      {"extra line", good + "extra 1\n"},
      {"other header", with("update 1", "update 2")},
      {"fields swapped", with("channel linux-x86_64\nversion 1.2.0", "version 1.2.0\nchannel linux-x86_64")},
      {"two spaces", with("size 1234", "size  1234")},
      {"carriage return", with("1.2.0\n", "1.2.0\r\n")},
      {"uppercase digest", with(sha, std::string(64, 'C'))},
      {"short digest", with(sha, std::string(63, 'c'))},
      {"size with a sign", with("size 1234", "size +1234")},
      {"size with a leading zero", with("size 1234", "size 01234")},
      {"size too large", with("size 1234", "size 9223372036854775808")},
      {"empty value", with("version 1.2.0", "version ")},
  };
  for (const auto& [name, text] : refused) EXPECT_FALSE(UpdateManifest::parse(text)) << name;
}

TEST(UpdateVerify, KeyFromHex) {
  const std::string hex = "00ff" + std::string(60, 'a');
  const auto key = update_verify::key_from_hex(hex);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32U);
  // Where char is signed, 0xFF would read as -1 without the cast.
  EXPECT_EQ(static_cast<unsigned char>((*key)[1]), 0xFF);
  EXPECT_FALSE(update_verify::key_from_hex(""));
  // Leaves 62 digits, or 31 bytes, one short of a key.
  EXPECT_FALSE(update_verify::key_from_hex(hex.substr(2)));
  EXPECT_FALSE(update_verify::key_from_hex("zz" + hex.substr(2)));
}

}  // namespace
}  // namespace qvn::app
