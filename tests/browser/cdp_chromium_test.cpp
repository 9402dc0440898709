// The DevTools client against a real headless chromium, with pages from a test HTTP server.

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/cdp.hpp"
#include "support/headless_chromium.hpp"
#include "support/http_peer.hpp"
#include "support/io_runner.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPage = "<!doctype html><title>Quorvane test</title><p>hello</p>";

test::HttpPeer page_server() {
  return test::HttpPeer({test::HttpReply::status(200, kPage).header("Content-Type", "text/html; charset=utf-8")});
}

CdpClient::Connected connect_to(test::IoRunner& io, test::HeadlessChromium& chrome) {
  auto connected = CdpClient::open(chrome.take_pipe(), io.executor());
  if (!connected) throw std::runtime_error("connect failed: " + connected.error());
  return std::move(*connected);
}

// A page target attached in flat mode; gives its session id.
std::string attach_blank_page(test::IoRunner& io, CdpClient& client) {
  const auto target = io.run(client.send("Target.createTarget", Value{{"url", "about:blank"}}));
  if (!target) throw std::runtime_error(target.error());
  const auto attached =
      io.run(client.send("Target.attachToTarget", Value{{"targetId", (*target)["targetId"]}, {"flatten", true}}));
  if (!attached) throw std::runtime_error(attached.error());
  return (*attached)["sessionId"].get<std::string>();
}

CdpPredicate in_session(std::string session) {
  return [session](const Value&, const std::optional<std::string>& s) { return s == session; };
}

TEST(CdpChromium, CommandsEventsErrorsAndTimeouts) {
  test::HeadlessChromium chrome;
  auto http = page_server();
  test::IoRunner io;
  auto c = connect_to(io, chrome);
  auto& client = *c.client;

  const auto version = io.run(client.send("Browser.getVersion", Value::object()));
  ASSERT_TRUE(version) << version.error();
  EXPECT_THAT((*version)["product"].get<std::string>(), testing::HasSubstr("Chrome"));
  EXPECT_EQ(io.run(client.send("Nope.nothing", Value::object())).error(), "'Nope.nothing' wasn't found");

  const std::string session = attach_blank_page(io, client);
  ASSERT_TRUE(io.run(client.send("Page.enable", Value::object(), session)));
  // Registered before the navigation, so the load cannot be missed.
  auto loaded = client.wait_for("Page.loadEventFired", in_session(session), 10000);
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/page";
  const auto nav = io.run(client.send("Page.navigate", Value{{"url", url}}, session));
  ASSERT_TRUE(nav) << nav.error();
  const auto load = io.run(loaded.result());
  ASSERT_TRUE(load) << load.error().text;
  EXPECT_TRUE((*load)["timestamp"].is_number());

  const auto eval = [&](const std::string& expression, std::uint64_t limit_ms = 10000) {
    return io.run(client.send_with_timeout(
        "Runtime.evaluate", Value{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session,
        limit_ms));
  };
  EXPECT_EQ((*eval("document.title"))["result"]["value"], "Quorvane test");
  // The browser writes a lone surrogate as an escape that the JSON reader alone refuses.
  EXPECT_EQ((*eval("'a\\ud800b'"))["result"]["value"], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ((*eval("1 + 1"))["result"]["value"], 2);
  // An error reply of a command in a session.
  EXPECT_EQ(io.run(client.send("Runtime.evaluate", Value{{"expression", 5}}, session)).error(),
            "Invalid parameters");
  // A reply that does not come in time.
  EXPECT_EQ(eval("new Promise(() => {})", 200).error(), "브라우저 응답 시간 초과 (Runtime.evaluate)");
  EXPECT_EQ((*eval("'still here'"))["result"]["value"], "still here");

  // Every event reached the event queue, the waited-for load included.
  bool saw_load = false;
  while (auto event = c.events.try_receive()) {
    if (event->method == "Page.loadEventFired" && event->session_id == session) saw_load = true;
  }
  EXPECT_TRUE(saw_load);
}

TEST(CdpChromium, BrowserKilledUnderTheClient) {
  test::HeadlessChromium chrome;
  test::IoRunner io;
  auto c = connect_to(io, chrome);
  const std::string session = attach_blank_page(io, *c.client);
  auto wait = c.client->wait_for("Page.loadEventFired", in_session(session), 30000);
  auto pending = io.spawn(c.client->send(
      "Runtime.evaluate", Value{{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}, session));
  ASSERT_EQ(pending.wait_for(300ms), std::future_status::timeout);  // waiting for its reply

  const auto start = std::chrono::steady_clock::now();
  chrome.kill();
  EXPECT_EQ(pending.get().error(), "브라우저 연결이 끊어졌습니다");
  EXPECT_EQ(io.run(wait.result()).error(), (CdpWaitError{false, "브라우저 연결이 끊어졌습니다"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(c.client->is_open());
  EXPECT_EQ(io.run(c.client->send("Browser.getVersion", Value::object())).error(), "브라우저 연결이 닫혀 있습니다");
}

TEST(CdpChromium, CloseWhileWaitingEndsTheBrowser) {
  test::HeadlessChromium chrome;
  test::IoRunner io;
  auto c = connect_to(io, chrome);
  const std::string session = attach_blank_page(io, *c.client);
  auto pending = io.spawn(c.client->send(
      "Runtime.evaluate", Value{{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}, session));
  ASSERT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  c.client->close();
  EXPECT_EQ(pending.get().error(), "브라우저 연결을 닫았습니다");
  EXPECT_FALSE(c.client->is_open());
  // The connection ended after the Close: the event queue ends once drained.
  int left = 100;
  while (io.run(c.events.receive()) && --left > 0) {
  }
  EXPECT_GT(left, 0);

  // With its pipe closed nobody can reach the browser any more: it ends by itself.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!chrome.has_ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(chrome.has_ended());
}

}  // namespace
}  // namespace qvn
