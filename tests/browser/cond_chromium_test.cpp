// Conditions of `if` and `repeat` items evaluated in a real headless chromium: a generated set of
// conditions over a fixed page must give, through their JavaScript expressions, the answers their
// meaning gives on that page (which elements exist and show, what text the page and each element
// hold, what the address contains).

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/cdp.hpp"
#include "browser/flow.hpp"
#include "browser/js_value.hpp"
#include "support/headless_chromium.hpp"
#include "support/http_peer.hpp"
#include "support/io_runner.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;

constexpr const char* kPage = R"(<!doctype html><html><head><title>conditions</title></head><body>
<div id="shown" class="box">Visible text &#xC548;&#xB155;</div>
<div id="hidden" style="visibility:hidden">Hidden words</div>
<div id="gone" style="display:none">Gone words</div>
<div id="empty"></div>
<input id="name" value="Alice typed">
<input id="pw" type="password" value="secret123">
<textarea id="area">Area text</textarea>
<select id="sel"><option value="v1">Label one</option><option value="v2" selected>Label two</option></select>
<div id="edit" contenteditable="true">Editable content</div>
<p id="quote">say "yes" and \back</p>
</body></html>)";

// (The server sends Latin-1 text, so the page writes its Korean letters as character references.)
// What the page holds, by the meaning of each condition kind.
struct Element {
  bool visible;
  std::string searched;  // a form field's value ("" for a password), else the element's rendered text
};
const std::map<std::string, Element> kElements = {
    {"#shown", {true, "Visible text 안녕"}},  {".box", {true, "Visible text 안녕"}},
    {"#hidden", {false, ""}},                  {"#gone", {false, "Gone words"}},
    {"#empty", {false, ""}},                   {"#name", {true, "Alice typed"}},
    {"#pw", {true, ""}},                       {"#area", {true, "Area text"}},
    {"#sel", {true, "v2"}},                    {"#edit", {true, "Editable content"}},
    {"#quote", {true, "say \"yes\" and \\back"}},
};
const std::vector<std::string> kMissing = {"#missing", "div.nope", "input[type=file]"};
// Texts and whether the page's rendered text holds them.
const std::vector<std::pair<std::string, bool>> kPageTexts = {
    {"Visible text", true}, {"안녕", true},         {"Editable content", true}, {"say \"yes\"", true},
    {"\\back", true},       {"Hidden words", false}, {"Gone words", false},      {"Alice typed", false},
    {"secret123", false},   {"nothing like it", false},
};
const std::vector<std::string> kFieldProbes = {"Alice", "typed", "secret", "Area", "v2", "Label two", "Visible",
                                               "content", "\"yes\"", "Gone", "안녕", "x"};

struct Generated {
  Value cond;
  bool expected;
};

class CondGenerator {
 public:
  CondGenerator(std::uint32_t seed, std::string url) : rng_(seed), url_(std::move(url)) {}

  Generated next() {
    Generated g = leaf();
    for (std::size_t n = pick(4); n > 0; --n) g = Generated{Value{{"not", std::move(g.cond)}}, !g.expected};
    return g;
  }

 private:
  std::size_t pick(std::size_t n) { return rng_() % n; }

  std::string selector() {
    if (pick(5) == 0) return kMissing[pick(kMissing.size())];
    auto it = kElements.begin();
    std::advance(it, static_cast<long>(pick(kElements.size())));
    return it->first;
  }

  Generated leaf() {
    switch (pick(5)) {
      case 0: {
        const std::string s = selector();
        return {Value{{"exists", s}}, kElements.contains(s)};
      }
      case 1: {
        const std::string s = selector();
        const auto it = kElements.find(s);
        return {Value{{"visible", s}}, it != kElements.end() && it->second.visible};
      }
      case 2: {
        const auto& [text, held] = kPageTexts[pick(kPageTexts.size())];
        return {Value{{"textIncludes", text}}, held};
      }
      case 3: {
        const std::string s = selector();
        const std::string probe = kFieldProbes[pick(kFieldProbes.size())];
        const auto it = kElements.find(s);
        const bool held = it != kElements.end() && it->second.searched.find(probe) != std::string::npos;
        return {Value{{"textIncludes", probe}, {"selector", s}}, held};
      }
      default: {
        static const std::vector<std::string> probes = {"/cond", "q=1", "127.0.0.1", "http:", "https:", "other", "Q=1"};
        const std::string probe = probes[pick(probes.size())];
        return {Value{{"urlIncludes", probe}}, url_.find(probe) != std::string::npos};
      }
    }
  }

  std::mt19937 rng_;
  std::string url_;
};

TEST(CondChromium, GeneratedConditionsAgreeWithThePage) {
  test::HeadlessChromium chrome;
  test::HttpPeer http({test::HttpReply::status(200, kPage).header("Content-Type", "text/html; charset=utf-8")});
  test::IoRunner io;
  auto connected = CdpClient::open(chrome.take_pipe(), io.executor());
  ASSERT_TRUE(connected) << connected.error();
  CdpClient& client = *connected->client;
  const auto target = io.run(client.send("Target.createTarget", Value{{"url", "about:blank"}}));
  ASSERT_TRUE(target) << target.error();
  const auto attached =
      io.run(client.send("Target.attachToTarget", Value{{"targetId", (*target)["targetId"]}, {"flatten", true}}));
  ASSERT_TRUE(attached) << attached.error();
  const std::string session = (*attached)["sessionId"].get<std::string>();
  ASSERT_TRUE(io.run(client.send("Page.enable", Value::object(), session)));
  auto loaded = client.wait_for(
      "Page.loadEventFired", [&](const Value&, const std::optional<std::string>& s) { return s == session; }, 10000);
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/cond?q=1";
  ASSERT_TRUE(io.run(client.send("Page.navigate", Value{{"url", url}}, session)));
  ASSERT_TRUE(io.run(loaded.result()));

  const auto evaluate = [&](const std::string& expression) {
    return io.run(client.send(
        "Runtime.evaluate", Value{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session));
  };

  CondGenerator gen(29, url);
  std::vector<Generated> conds;
  for (int n = 0; n < 400; ++n) conds.push_back(gen.next());
  // Every generated condition is valid, and all are evaluated in one call.
  std::string all = "[";
  for (std::size_t n = 0; n < conds.size(); ++n) {
    const Value list = Value::array({{{"type", "if"}, {"cond", conds[n].cond}, {"then", Value::array()}}});
    EXPECT_EQ(flow::validate(&list), std::nullopt) << conds[n].cond;
    all += (n > 0 ? ",\n" : "") + flow::cond_expression(conds[n].cond);
  }
  all += "]";
  const auto reply = evaluate(all);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_FALSE(reply->contains("exceptionDetails")) << (*reply)["exceptionDetails"];
  const Value& values = (*reply)["result"]["value"];
  ASSERT_EQ(values.size(), conds.size());
  std::size_t held = 0;
  for (std::size_t n = 0; n < conds.size(); ++n) {
    EXPECT_EQ(js_value::js_truthy(&values[n]), conds[n].expected) << conds[n].cond;
    held += conds[n].expected ? 1 : 0;
  }
  // The set exercises both answers.
  EXPECT_GT(held, conds.size() / 4);
  EXPECT_LT(held, conds.size() * 3 / 4);

  // A selector the page cannot parse is the page's own error, not a false answer.
  const auto bad = evaluate(flow::cond_expression(Value{{"exists", "##"}}));
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->contains("exceptionDetails"));
}

}  // namespace
}  // namespace qvn
