#include "app/update_http.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "app/update_verify.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"

namespace qvn::app {
namespace {

namespace fs = std::filesystem;

TEST(UpdateHttp, AnswerAndSignedImageFromALocalServer) {
  test::TempDir tmp;
  const test::SigningKey publisher;
  const std::string image(3 * 1024 * 1024 + 17, 'i');  // more than one read
  const auto served = tmp.write("srv/api/desktop/download/Quorvane-Code-2.0.dmg", image);
  tmp.write("srv/api/desktop/download/Quorvane-Code-2.0.dmg.sig", publisher.sign(served));
  tmp.write("srv/api/desktop/latest", R"({"data":{"macos":{"version":"2.0"}}})");
  const test::UpdateServer server(tmp / "srv");

  const auto answer = update_http::get_text(server.url("/api/desktop/latest"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"data":{"macos":{"version":"2.0"}}})");

  const fs::path dest = tmp / "private/Quorvane-Code-2.0.dmg";
  fs::create_directories(dest.parent_path());
  const auto error = update_http::download(server.url("/api/desktop/download/Quorvane-Code-2.0.dmg"), dest,
                                           update_http::kImageLimit);
  ASSERT_FALSE(error) << *error;
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), image.size());
  EXPECT_EQ(update_verify::sha256_hex(dest), update_verify::sha256_hex(served));

  const fs::path sig = tmp / "private/Quorvane-Code-2.0.dmg.sig";
  ASSERT_FALSE(update_http::download(server.url("/api/desktop/download/Quorvane-Code-2.0.dmg.sig"), sig,
                                     update_http::kSignatureLimit));
  std::ifstream in(sig, std::ios::binary);
  const std::string signature{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(update_verify::signature_valid(dest, signature, publisher.public_key()));

  // An existing file is never written through, a body over the limit leaves nothing behind, and
  // a redirect (the server's answer for a folder without its slash) is refused.
  EXPECT_TRUE(update_http::download(server.url("/api/desktop/download/Quorvane-Code-2.0.dmg"), dest, 1 << 30));
  const fs::path small = tmp / "private/small";
  EXPECT_TRUE(update_http::download(server.url("/api/desktop/download/Quorvane-Code-2.0.dmg"), small, 1000));
  EXPECT_FALSE(fs::exists(small));
  const auto moved = update_http::get_text(server.url("/api/desktop"));
  ASSERT_FALSE(moved);
  const fs::path redirected = tmp / "private/redirected";
  EXPECT_TRUE(update_http::download(server.url("/api/desktop"), redirected, 1000));
  EXPECT_FALSE(fs::exists(redirected));
  // Nothing listens: a transport error.
  EXPECT_FALSE(update_http::get_text("http://127.0.0.1:1/api/desktop/latest"));
}

}  // namespace
}  // namespace qvn::app
