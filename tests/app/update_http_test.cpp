/*
 * Runs the update client's get_text and download against local servers that answer properly, send
 * too much, redirect or fall silent. A test checks the returned failure as well as what is left on
 * disk, since a download that fails midway must not leave a partial file. Progress is shared
 * between caller and transfer: the transfer counts received bytes in it, and the caller can set
 * its cancel flag from another thread. The timing checks use a steady clock with generous upper
 * bounds, so a loaded machine does not fail them.
 */
#include "ffi/update_http.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "app/update_verify.hpp"
#include "support/http_peer.hpp"
#include "support/lateness.hpp"
#include "support/name_service.hpp"
#include "support/stalling_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"

namespace qvn::app {
namespace {

namespace fs = std::filesystem;
namespace update_http = ffi::update_http;
using namespace std::chrono_literals;
using Kind = update_http::Failure::Kind;

TEST(UpdateHttp, AnswerAndImageFromALocalServer) {
  test::TempDir tmp;
  // 3,145,745 bytes: the odd 17 keeps the size from being a whole number of blocks, so a lost or
  // padded last piece would show in the size and the hash.
  const std::string image(3 * 1024 * 1024 + 17, 'i');  // more than one read
  const auto served = tmp.write("srv/api/desktop/download/Quorvane-Code-2.0.tar.gz", image);
  tmp.write("srv/api/desktop/latest", R"({"data":{"linux-x86_64":{"version":"2.0"}}})");
  const test::UpdateServer server(tmp / "srv");
  const std::string url = server.url("/api/desktop/download/Quorvane-Code-2.0.tar.gz");

  const auto answer = update_http::get_text(server.url("/api/desktop/latest"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"data":{"linux-x86_64":{"version":"2.0"}}})");

  const fs::path dest = tmp / "private/Quorvane-Code-2.0.tar.gz";
  fs::create_directories(dest.parent_path());
  auto progress = std::make_shared<update_http::Progress>();
  update_verify::Sha256 hash;
  const auto failure = update_http::download(url, dest, {update_http::kImageLimit, 5s, progress},
                                             [&hash](std::string_view piece) { hash.update(piece); });
  // An empty result means success; a value describes the failure.
  ASSERT_FALSE(failure) << failure->detail;
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // Only the owner may read or write the downloaded image.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), image.size());
  EXPECT_EQ(progress->received, image.size());
  // The hash was fed piece by piece during the transfer. Matching the hash of the served file
  // shows that the callback got every byte, once and in order.
  EXPECT_EQ(hash.finish(), update_verify::sha256_hex(served));

  // An existing file is never written through, a body over the limit leaves nothing behind, and
  // a redirect (the server's answer for a folder without its slash) is refused.
  EXPECT_EQ(update_http::download(url, dest, {}), (update_http::Failure{Kind::file, "File exists"}));
  const fs::path small = tmp / "private/small";
  EXPECT_EQ(update_http::download(url, small, {1000}), update_http::Failure{Kind::tooLarge});
  EXPECT_FALSE(fs::exists(small));
  const auto moved = update_http::get_text(server.url("/api/desktop"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), (update_http::Failure{Kind::redirect, "301"}));
  const fs::path redirected = tmp / "private/redirected";
  // The same redirect through download: it has to report a failure and leave no file.
  EXPECT_TRUE(update_http::download(server.url("/api/desktop"), redirected, {1000}));
  EXPECT_FALSE(fs::exists(redirected));
  // Nothing listens: a transport error.
  const auto refused = update_http::get_text("http://127.0.0.1:1/api/desktop/latest");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::transport);
}

TEST(UpdateHttp, ABodyOverItsLimitInAnyFramingLeavesNoFile) {
  test::TempDir tmp;
  // With a length header the size is known before the body; with chunks, or a body that ends when
  // the connection closes, it shows only by counting what arrives. The limit must hold in all
  // three.
  for (const std::string framing : {"length", "chunked", "close"}) {
    // The replies sit on either side of the limit: 1000 bytes are exactly allowed, 1001 are one
    // too many.
    test::HttpPeer peer({test::HttpReply::filled(200, 1000, framing), test::HttpReply::filled(200, 1001, framing)});
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/image";
    const fs::path fits = tmp / (framing + ".fits");
    EXPECT_EQ(update_http::download(url, fits, {1000}), std::nullopt) << framing;
    EXPECT_EQ(fs::file_size(fits), 1000U) << framing;
    const fs::path over = tmp / (framing + ".over");
    EXPECT_EQ(update_http::download(url, over, {1000}), update_http::Failure{Kind::tooLarge}) << framing;
    EXPECT_FALSE(fs::exists(over)) << framing;
  }
}

TEST(UpdateHttp, OnlyHttpAndHttpsAndTheIdleLimitCoversTheNameLookup) {
  const auto other = update_http::get_text("ftp://127.0.0.1/api/desktop/latest");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), (update_http::Failure{Kind::transport, "unsupported scheme: ftp"}));

  test::NameService names;
  names.stall("stalled.test");
  const auto started = std::chrono::steady_clock::now();
  const auto answer =
      update_http::get_text("http://stalled.test:1/api/desktop/latest", {update_http::kAnswerLimit, 300ms});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), update_http::Failure{Kind::stalled});
  // The lower bound shows that the call waited out its limit; a lookup that simply failed at once
  // would end sooner.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + test::kLoadLateness);  // not held by the stalled lookup
}

TEST(UpdateHttp, AStalledDownloadEndsAtItsIdleLimitAndACancelledOneAtOnceLeavingNoFile) {
  test::TempDir tmp;
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&started] { return std::chrono::steady_clock::now() - started; };
  {
    // Some of the body, then silence.
    const test::StallingPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789");
    auto progress = std::make_shared<update_http::Progress>();
    const fs::path file = tmp / "stalled.part";
    EXPECT_EQ(update_http::download(peer.url(), file, {update_http::kImageLimit, 300ms, progress}),
              update_http::Failure{Kind::stalled});
    EXPECT_GE(elapsed(), 300ms);
    // The ten body bytes sent before the silence are counted, out of 100000 announced, and the
    // count stays readable after the failure.
    EXPECT_EQ(progress->received, 10U);
    EXPECT_FALSE(fs::exists(file));
  }
  {
    // No answer at all.
    const test::StallingPeer peer("");
    const auto answer = update_http::get_text(peer.url(), {update_http::kAnswerLimit, 300ms});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), update_http::Failure{Kind::stalled});
  }
  {
    const test::StallingPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789");
    auto progress = std::make_shared<update_http::Progress>();
    // Waits for the first bytes before cancelling, so the cancellation hits a transfer under way
    // and not one that has yet to start. The thread holds its own reference to the progress.
    std::thread cancel([progress] {
      while (progress->received == 0) std::this_thread::sleep_for(5ms);
      progress->cancelled = true;
    });
    const fs::path file = tmp / "cancelled.part";
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(update_http::download(peer.url(), file, {update_http::kImageLimit, 60s, progress}),
              update_http::Failure{Kind::cancelled});
    cancel.join();
    // The idle limit is 60 s, so ending within 30 s can only come from the cancellation.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_FALSE(fs::exists(file));
  }
}

}  // namespace
}  // namespace qvn::app
