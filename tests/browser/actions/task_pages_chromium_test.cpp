// The task's pages on real sites, against a real headless chromium and fixture pages served from
// 127.0.0.1: navigations to a server that never answers end within the step limit and leave the
// tab usable, pages that close (by themselves or by the user) end the task's waits at once and
// leave room for a fresh tab, a sign-in popup reports back to the page that opened it, ending a
// task frees its tab before the next request, and the snapshot lists a form in document order.

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/page.hpp"
#include "browser/tabs.hpp"
#include "chromium_rig.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/test_ca.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;
using Clock = std::chrono::steady_clock;
using test::head;
using test::Rig;
using test::Shared;
using namespace std::chrono_literals;

const std::string kClosed(page::kPageClosed);
const std::string kNavigationTimeout(page::kNavigationTimeout);

// Well past the step limit, well before the protocol's own 30 s.
constexpr auto kBounded = std::chrono::milliseconds(Shared::kTimeoutMs + 2500);

std::string error_of(const Obj& record) {
  const Json* error = record.get("error");
  return error != nullptr ? error->plain()->get<std::string>() : std::string("(no error) ") + record.to_json_string();
}

// The page targets the browser has open.
std::vector<std::string> page_targets(Rig& rig) {
  std::vector<std::string> out;
  const auto targets = rig.io().run(rig.client().send("Target.getTargets", Value::object()));
  EXPECT_TRUE(targets) << targets.error();
  if (!targets) return out;
  for (const auto& info : (*targets)["targetInfos"]) {
    if (info["type"] == "page") out.push_back(info["targetId"]);
  }
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

using test::eventually;

// A whole request of a task through the local browser, as the core sends it; the site policy
// allows 127.0.0.1.
Obj request(Rig& rig, const std::string& task, Value actions) {
  BrowserSpec fields{std::move(actions), Value{{"allow", {"127.0.0.1"}}}, std::nullopt, std::nullopt};
  BrowserRunOptions options{task, nullptr, std::nullopt, std::nullopt};
  return rig.io().run(rig.browser().run(std::move(fields), std::move(options)));
}

// ---- navigations that do not finish ------------------------------------------------------------

TEST(TaskPagesChromium, AHungNavigationIsStoppedWithinTheStepLimit) {
  Rig rig("", true);
  auto ctx = rig.ctx();
  const std::string form = rig.pages().url("/form.html");
  rig.open(*ctx, "/form.html");

  // A goto to a server that accepts and never answers.
  auto start = Clock::now();
  const Obj hung = rig.run(*ctx, {{"type", "goto"}, {"url", rig.pages().url("/hang")}});
  EXPECT_LT(Clock::now() - start, kBounded);
  EXPECT_EQ(hung.to_json_string(), head(0, "goto") + R"(,"ok":false,"error":")" + kNavigationTimeout + "\"}");
  // The load was stopped: the tab shows the page it showed, reads at once and says where it is.
  start = Clock::now();
  EXPECT_EQ(rig.text(*ctx, {{"type", "extractText"}, {"selector", "h1"}}),
            head(0, "extractText") + R"(,"ok":true,"text":"Form page"})");
  EXPECT_EQ(rig.io().run(ctx->url()), Value(form));
  EXPECT_LT(Clock::now() - start, 2s);

  // A click on a link to that server: the click's wait for the new page ends the same way.
  rig.open(*ctx, "/hung_link.html");
  start = Clock::now();
  const Obj clicked = rig.run(*ctx, {{"type", "click"}, {"selector", "#hang"}});
  EXPECT_LT(Clock::now() - start, kBounded);
  EXPECT_EQ(clicked.to_json_string(), head(0, "click") + R"(,"ok":false,"error":")" + kNavigationTimeout + "\"}");
  start = Clock::now();
  EXPECT_EQ(rig.text(*ctx, {{"type", "extractText"}, {"selector", "h1"}}),
            head(0, "extractText") + R"(,"ok":true,"text":"Before the hung link"})");
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(TaskPagesChromium, AHungRequestReportsTheAddressItShowsAndTheNextRequestDoesNotWait) {
  Rig rig("", true);
  const std::string form = rig.pages().url("/form.html");
  ASSERT_TRUE(request(rig, rig.key(), {{{"type", "goto"}, {"url", form}}}).truthy("ok"));

  auto start = Clock::now();
  const Obj hung = request(rig, rig.key(), {{{"type", "goto"}, {"url", rig.pages().url("/hang")}}});
  EXPECT_LT(Clock::now() - start, kBounded);
  EXPECT_EQ(hung.to_json_string(), R"({"ok":false,"finalUrl":")" + form + R"(","results":[)" + head(0, "goto") +
                                       R"(,"ok":false,"error":")" + kNavigationTimeout + "\"}]}");
  start = Clock::now();
  const Obj next = request(rig, rig.key(), {{{"type", "extractText"}, {"selector", "h1"}}});
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(next.to_json_string(), R"({"ok":true,"finalUrl":")" + form + R"(","results":[)" + head(0, "extractText") +
                                       R"(,"ok":true,"text":"Form page"}]})");
}

// ---- pages that close ---------------------------------------------------------------------------

TEST(TaskPagesChromium, APageClosedByTheUserEndsTheWaitAndTheNextRequestGetsAFreshTab) {
  Rig rig;
  auto ctx = rig.ctx();
  rig.open(*ctx, "/form.html");
  const std::string closed = ctx->target();
  auto waiting = rig.io().spawn(ctx->run_simple(Value{{"type", "waitFor"}, {"selector", "#never"}}, 0, std::nullopt));
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  ASSERT_TRUE(rig.io().run(rig.client().send("Target.closeTarget", Value{{"targetId", closed}})));
  const Obj record = waiting.get();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(Shared::kTimeoutMs));
  EXPECT_EQ(record.to_json_string(), head(0, "waitFor") + R"(,"ok":false,"error":")" + kClosed + "\"}");
  // The tab has left the table; later actions of the run say so at once.
  EXPECT_EQ(rig.browser().task_tab(rig.key()), nullptr);
  EXPECT_EQ(error_of(rig.run(*ctx, {{"type", "extractText"}})), kClosed);

  const Obj next = request(rig, rig.key(), {{{"type", "goto"}, {"url", rig.pages().url("/form.html")}}});
  EXPECT_TRUE(next.truthy("ok")) << next.to_json_string();
  ASSERT_NE(rig.browser().task_tab(rig.key()), nullptr);
  EXPECT_NE(rig.browser().task_tab(rig.key())->target_id(), closed);
}

TEST(TaskPagesChromium, APageThatClosesItselfEndsTheTasksPage) {
  Rig rig;
  auto ctx = rig.ctx();
  rig.open(*ctx, "/signin.html");
  const std::string opener = ctx->target();
  ASSERT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#signin"}}), head(0, "click") + R"(,"ok":true})");
  ASSERT_NE(ctx->target(), opener);
  // The user closes the opener's window; then the popup closes itself.
  ASSERT_TRUE(rig.io().run(rig.client().send("Target.closeTarget", Value{{"targetId", opener}})));
  const auto start = Clock::now();
  const Obj record = rig.run(*ctx, {{"type", "click"}, {"selector", "#close"}});
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(Shared::kTimeoutMs));
  // The page closes while the click waits for it to settle (or, on a slow machine, just after):
  // the click or the action after it says so at once.
  if (record.truthy("ok")) {
    const Obj after = rig.run(*ctx, {{"type", "waitFor"}, {"selector", "#never"}});
    EXPECT_EQ(after.to_json_string(), head(0, "waitFor") + R"(,"ok":false,"error":")" + kClosed + "\"}");
  } else {
    EXPECT_EQ(record.to_json_string(), head(0, "click") + R"(,"ok":false,"error":")" + kClosed + "\"}");
  }
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(Shared::kTimeoutMs));
  EXPECT_EQ(rig.browser().task_tab(rig.key()), nullptr);
  EXPECT_EQ(error_of(rig.run(*ctx, {{"type", "extractText"}})), kClosed);

  const Obj next = request(rig, rig.key(), {{{"type", "snapshot"}}});
  EXPECT_EQ(next.to_json_string(), R"({"ok":false,"finalUrl":"about:blank","results":[)" + head(0, "snapshot") +
                                       R"(,"ok":false,"error":"빈 페이지(about:blank)에서 실행됨 — 먼저 goto 로 페이지를 여세요"}]})");
}

// ---- sign-in popups -----------------------------------------------------------------------------

TEST(TaskPagesChromium, ASignInPopupReportsBackToItsOpener) {
  Rig rig;
  auto ctx = rig.ctx();
  rig.open(*ctx, "/signin.html");
  const std::string opener = ctx->target();
  ASSERT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#signin"}}), head(0, "click") + R"(,"ok":true})");
  const std::string popup = ctx->target();
  ASSERT_NE(popup, opener);
  // While the popup lives, the task has one tab in the table (the popup's), its opener kept open.
  {
    auto state = rig.browser().lock();
    EXPECT_EQ(std::count_if(state->tabs.begin(), state->tabs.end(), [&](const auto& e) { return e.first == rig.key(); }), 1);
  }
  EXPECT_TRUE(has(page_targets(rig), opener));

  // Consent: the popup posts to its opener and closes; the task is back on the opener.
  EXPECT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#allow"}}), head(0, "click") + R"(,"ok":true})");
  // The message reaches the opener as a task of its own, which may run after the first read.
  const std::string signed_in = head(0, "extractText") + R"(,"ok":true,"text":"signed in: token-1"})";
  std::string last;
  EXPECT_TRUE(eventually([&] {
    last = rig.text(*ctx, {{"type", "extractText"}, {"selector", "#out"}});
    return last == signed_in;
  })) << last;
  EXPECT_EQ(ctx->target(), opener);
  EXPECT_TRUE(eventually([&] { return !has(page_targets(rig), popup); }));
  EXPECT_EQ(rig.browser().task_tab(rig.key())->target_id(), opener);

  // A popup that closes as the button goes down never answers the rest of the click, which
  // reached it all the same: the click succeeds and the task is back on the opener.
  ASSERT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#signin"}}), head(0, "click") + R"(,"ok":true})");
  ASSERT_NE(ctx->target(), opener);
  EXPECT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#quick"}}), head(0, "click") + R"(,"ok":true})");
  EXPECT_EQ(ctx->target(), opener);
  const std::string quick = head(0, "extractText") + R"(,"ok":true,"text":"signed in: token-2"})";
  EXPECT_TRUE(eventually([&] {
    last = rig.text(*ctx, {{"type", "extractText"}, {"selector", "#out"}});
    return last == quick;
  })) << last;

  // A second sign-in, then the task ends: the popup and its opener are both closed.
  ASSERT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#signin"}}), head(0, "click") + R"(,"ok":true})");
  const std::string second = ctx->target();
  rig.io().run(rig.browser().close_task(rig.key()));
  EXPECT_TRUE(eventually([&] {
    const auto pages = page_targets(rig);
    return !has(pages, opener) && !has(pages, second);
  }));
}

// A popup that asks a question while it loads: the browser attached it before its scripts ran, so
// the question is answered like any other (and reported with the click), and the task goes on in
// the popup at once.
TEST(TaskPagesChromium, APopupThatAsksWhileItLoadsIsAnsweredAndTheTaskGoesOn) {
  Rig rig;
  for (const bool accept : {false, true}) {
    auto ctx = rig.ctx();
    rig.open(*ctx, "/popup.html");
    const std::string opener = ctx->target();
    if (accept) {
      ASSERT_TRUE(rig.run(*ctx, {{"type", "dialog"}, {"accept", true}}).truthy("ok"));
    }
    const auto start = Clock::now();
    EXPECT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#ask"}}),
              head(0, "click") + R"(,"ok":true,"dialogs":[{"type":"confirm","message":"continue?","handled":")" +
                  (accept ? "accepted" : "dismissed") + R"("}]})");
    EXPECT_NE(ctx->target(), opener);
    EXPECT_EQ(rig.text(*ctx, {{"type", "extractText"}, {"selector", "#answer"}}),
              head(0, "extractText") + R"(,"ok":true,"text":"answer=)" + (accept ? "true" : "false") + R"("})");
    EXPECT_EQ(rig.text(*ctx, {{"type", "extractText"}, {"selector", "#after"}}),
              head(0, "extractText") + R"(,"ok":true,"text":"after the question"})");
    // Well within the step limit, which a page held by an unanswered question would run out.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(Shared::kPatientMs));
    rig.io().run(rig.browser().close_task(rig.key()));
  }
}

// ---- navigations that fail ----------------------------------------------------------------------

// A TLS server on 127.0.0.1 whose certificate chromium does not trust.
class UntrustedTls {
 public:
  UntrustedTls() : leaf_(ca_.issue({"IP:127.0.0.1"})), peer_(kScript, {leaf_.cert.string(), leaf_.key.string()}) {}
  std::string url() const { return "https://127.0.0.1:" + std::to_string(peer_.port()) + "/"; }

 private:
  static constexpr const char* kScript = R"JS(
const https = require('https'), fs = require('fs');
const server = https.createServer({ cert: fs.readFileSync(process.argv[1]), key: fs.readFileSync(process.argv[2]) },
                                  (req, res) => res.end('<p>trusted?</p>'));
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
)JS";
  test::TestCa ca_;
  test::TestCa::Leaf leaf_;
  test::NodePeer peer_;
};

// Every kind of failed navigation leaves the tab on the address that failed: the run says so in
// `finalUrl`, and a request sent right after runs there, without the empty-page refusal.
TEST(TaskPagesChromium, AfterAFailedNavigationTheTabShowsTheAddressThatFailed) {
  Rig rig;
  const UntrustedTls tls;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {rig.pages().url("/reset"), "net::ERR_CONNECTION_RESET"},
      {"http://127.0.0.1:" + std::to_string(test::closed_port()) + "/", "net::ERR_CONNECTION_REFUSED"},
      {"http://127.0.0.1:6000/", "net::ERR_UNSAFE_PORT"},
      {"http://nowhere.invalid/", "net::ERR_NAME_NOT_RESOLVED"},
      {tls.url(), "net::ERR_CERT_AUTHORITY_INVALID"},
      {rig.pages().url("/auth"), "net::ERR_INVALID_AUTH_CREDENTIALS"},
  };
  for (const auto& [url, error] : cases) {
    ASSERT_TRUE(request(rig, rig.key(), {{{"type", "goto"}, {"url", rig.pages().url("/form.html")}}}).truthy("ok"));
    const Obj failed = request(rig, rig.key(), {{{"type", "goto"}, {"url", url}}});
    EXPECT_EQ(failed.to_json_string(), R"({"ok":false,"finalUrl":")" + url + R"(","results":[)" + head(0, "goto") +
                                           R"(,"ok":false,"error":"이동하지 못했습니다: )" + error + R"("}]})");
    const Obj next = request(rig, rig.key(), {{{"type", "extractText"}}});
    EXPECT_TRUE(next.truthy("ok")) << url << ": " << next.to_json_string();
    EXPECT_EQ(next.get("finalUrl")->plain()->get<std::string>(), url) << next.to_json_string();
  }
}

// ---- ending a task ------------------------------------------------------------------------------

TEST(TaskPagesChromium, ARequestRightAfterTheTaskEndsGetsAFreshTab) {
  Rig rig;
  const std::string form = rig.pages().url("/form.html");
  const Value open_and_read = {{{"type", "goto"}, {"url", form}}, {{"type", "extractText"}, {"selector", "h1"}}};
  std::string previous;
  for (int round = 0; round < 50; ++round) {
    const Obj first = request(rig, rig.key(), open_and_read);
    ASSERT_TRUE(first.truthy("ok")) << round << ": " << first.to_json_string();
    const std::string target = rig.browser().task_tab(rig.key())->target_id();
    EXPECT_NE(target, previous);
    previous = target;
    rig.browser().start_close_task(rig.key());
    EXPECT_EQ(rig.browser().task_tab(rig.key()), nullptr) << round;
  }
  const Obj last = request(rig, rig.key(), open_and_read);
  EXPECT_TRUE(last.truthy("ok")) << last.to_json_string();
}

// ---- reading the page ---------------------------------------------------------------------------

TEST(TaskPagesChromium, TheSnapshotListsAFormInDocumentOrder) {
  Rig rig;
  auto ctx = rig.ctx();
  rig.open(*ctx, "/order.html");
  EXPECT_EQ(rig.text(*ctx, {{"type", "snapshot"}}),
            head(0, "snapshot") + R"(,"ok":true,"elements":[)" + R"({"index":0,"role":"textbox","name":"First name"},)" +
                R"({"index":1,"role":"textbox","name":"Last name"},)" + R"({"index":2,"role":"button","name":"Send"},)" +
                R"({"index":3,"role":"link","name":"After the form"}]})");
  // The role search counts matches in the same order.
  EXPECT_EQ(rig.text(*ctx, {{"type", "smartFill"}, {"role", "textbox"}, {"name", ""}, {"nth", 1}, {"text", "Kim"}}),
            head(0, "smartFill") + R"(,"ok":true,"value":"Kim"})");
  EXPECT_EQ(rig.eval(*ctx, "document.getElementById('last').value"), "Kim");

  // Every falsy selector reads the whole page.
  for (const Value& selector : {Value(0), Value(false), Value(""), Value(nullptr)}) {
    const Obj whole = rig.run(*ctx, {{"type", "extractText"}, {"selector", selector}});
    EXPECT_TRUE(whole.truthy("ok")) << selector << whole.to_json_string();
    const Json* text = whole.get("text");
    ASSERT_NE(text, nullptr) << selector;
    EXPECT_EQ(text->plain()->get<std::string>().rfind("First name", 0), 0U) << selector << whole.to_json_string();
  }
}

}  // namespace
}  // namespace qvn
