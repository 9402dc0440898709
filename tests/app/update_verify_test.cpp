#include "app/update_verify.hpp"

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
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(update_verify::digest_matches(abc, upper));
  EXPECT_FALSE(update_verify::digest_matches(abc, abc.substr(1) + "0"));
  EXPECT_FALSE(update_verify::digest_matches("", ""));
}

TEST(UpdateVerify, SignatureOverTheImageWithTheBuildKey) {
  test::TempDir tmp;
  const test::SigningKey publisher, stranger;
  const auto image = tmp.write("img", std::string(200000, 'x') + "end");
  const std::string signature = publisher.sign(image);
  ASSERT_EQ(signature.size(), update_verify::kSignatureBytes);
  EXPECT_TRUE(update_verify::signature_valid(image, signature, publisher.public_key()));
  EXPECT_FALSE(update_verify::signature_valid(image, signature, stranger.public_key()));
  EXPECT_FALSE(update_verify::signature_valid(image, stranger.sign(image), publisher.public_key()));
  EXPECT_FALSE(update_verify::signature_valid(image, signature.substr(1), publisher.public_key()));
  EXPECT_FALSE(update_verify::signature_valid(image, signature, ""));
  EXPECT_FALSE(update_verify::signature_valid(tmp / "absent", signature, publisher.public_key()));
  std::ofstream(image, std::ios::app) << "!";
  EXPECT_FALSE(update_verify::signature_valid(image, signature, publisher.public_key()));
}

TEST(UpdateVerify, KeyFromHex) {
  const std::string hex = "00ff" + std::string(60, 'a');
  const auto key = update_verify::key_from_hex(hex);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32U);
  EXPECT_EQ(static_cast<unsigned char>((*key)[1]), 0xFF);
  EXPECT_FALSE(update_verify::key_from_hex(""));
  EXPECT_FALSE(update_verify::key_from_hex(hex.substr(2)));
  EXPECT_FALSE(update_verify::key_from_hex("zz" + hex.substr(2)));
}

}  // namespace
}  // namespace qvn::app
