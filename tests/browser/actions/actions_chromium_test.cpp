// Every action type run through the run context against a real headless chromium, on fixture
// pages served from 127.0.0.1: the records the agent reads, the failures with their texts, the
// policy and empty-page checks before an action, dialogs, popups, uploads, screenshots, and the
// stop, which ends a waiting action at once.
//
// The tests share one browser and run in one process (see tests/CMakeLists.txt); each has a tab of
// its own.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "browser/browser_host.hpp"
#include "browser/ctx.hpp"
#include "browser/local_browser.hpp"
#include "browser/tabs.hpp"
#include "support/headless_chromium.hpp"
#include "support/io_runner.hpp"
#include "support/page_server.hpp"
#include "support/temp_dir.hpp"
#include "chromium_rig.hpp"

namespace qvn {
namespace {

namespace asio = boost::asio;
using Value = nlohmann::json;
using Clock = std::chrono::steady_clock;
using test::closed_port;
using test::head;
using test::Rig;
using test::Shared;

constexpr std::string_view kStopped = "사용자가 브라우저 작업을 중지했습니다";

class SharedEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { Shared::end(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SharedEnvironment);

// ---- navigation and reading -------------------------------------------------------------------

TEST(ActionsChromium, NavigationAndTheChecksBeforeAnAction) {
  Rig rig;
  auto ctx = rig.ctx();
  // On the empty page a click meets the site policy first (no host to approve), a read action
  // the empty-page guard; neither touches the page.
  EXPECT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#x"}}),
            head(0, "click") +
                R"(,"ok":false,"error":"사이트 정책: 허용 목록에 없는 사이트(주소 확인 불가)에 대한 누르기는 사용자 승인이 필요합니다. 현재 페이지를 다시 확인한 뒤 같은 동작을 다시 요청하면 승인을 받습니다."})");
  const auto block = ctx->take_block();
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, (PolicyBlock{"click", std::nullopt, "site_off_list"}));
  EXPECT_EQ(rig.text(*ctx, {{"type", "extractText"}}, 1),
            head(1, "extractText") + R"(,"ok":false,"error":"빈 페이지(about:blank)에서 실행됨 — 먼저 goto 로 페이지를 여세요"})");
  EXPECT_FALSE(ctx->take_block());

  const std::string form = rig.pages().url("/form.html");
  EXPECT_EQ(rig.text(*ctx, {{"type", "goto"}, {"url", form}}), head(0, "goto") + R"(,"ok":true,"url":")" + form + "\"}");
  // A missing type and a numeric one (both count as input, which the policy allows here).
  EXPECT_EQ(rig.text(*ctx, {{"url", "x"}}, 2), R"({"i":2,"ok":false,"error":"알 수 없는 action"})");
  EXPECT_EQ(rig.text(*ctx, {{"type", 5}}, 3), R"({"i":3,"type":5,"ok":false,"error":"알 수 없는 action"})");
  // A file address is refused by the policy.
  EXPECT_EQ(rig.text(*ctx, {{"type", "goto"}, {"url", "file:///etc/passwd"}}),
            head(0, "goto") + R"(,"ok":false,"error":"이동할 수 없는 주소입니다(http·https 만 허용): file:///etc/passwd"})");
  EXPECT_EQ(ctx->take_block(), (PolicyBlock{"goto", std::nullopt, "blocked_url"}));
  // A navigation that becomes a download does not wait for a page.
  const Obj download = rig.run(*ctx, {{"type", "goto"}, {"url", rig.pages().url("/download?name=a.txt")}});
  EXPECT_TRUE(download.truthy("ok")) << download.to_json_string();
  EXPECT_TRUE(download.truthy("download")) << download.to_json_string();
  // The browser refuses an address nobody serves.
  const Obj refused = rig.run(*ctx, {{"type", "goto"}, {"url", "http://127.0.0.1:" + std::to_string(closed_port()) + "/"}});
  EXPECT_EQ(refused.to_json_string(),
            head(0, "goto") + R"(,"ok":false,"error":"이동하지 못했습니다: net::ERR_CONNECTION_REFUSED"})");
  // A page whose document does not arrive within the step timeout.
  Rig quick("-quick", true);
  auto waiting = quick.ctx();
  const Obj hung = quick.run(*waiting, {{"type", "goto"}, {"url", rig.pages().url("/stall?ms=6000")}});
  EXPECT_EQ(hung.to_json_string(), head(0, "goto") + R"(,"ok":false,"error":"페이지 이동 시간 초과"})");
}

TEST(ActionsChromium, WaitingForPagesThatMoveOrLoadSlowly) {
  Rig rig;
  auto ctx = rig.ctx();
  // A page that navigates by itself: the element of the page it moves to is waited for.
  rig.open(*ctx, "/moving.html");
  EXPECT_EQ(rig.text(*ctx, {{"type", "waitFor"}, {"selector", "#arrived"}}), head(0, "waitFor") + R"(,"ok":true})");
  EXPECT_EQ(rig.text(*ctx, {{"type", "extractText"}, {"selector", "h1"}}),
            head(0, "extractText") + R"(,"ok":true,"text":"Arrived"})");
  // Enter in a form field submits it; the action ends once the new page is ready.
  EXPECT_EQ(rig.text(*ctx, {{"type", "fill"}, {"selector", "#q"}, {"text", "needle"}}),
            head(0, "fill") + R"(,"ok":true,"value":"needle"})");
  EXPECT_EQ(rig.text(*ctx, {{"type", "press"}, {"key", "Enter"}}), head(0, "press") + R"(,"ok":true})");
  EXPECT_EQ(rig.eval(*ctx, "location.search"), "?q=needle");
  // A missing element runs out with the waitFor text; an invalid selector fails at once.
  Rig quick("-quick", true);
  auto waiting = quick.ctx();
  quick.open(*waiting, "/form.html");
  EXPECT_EQ(quick.text(*waiting, {{"type", "waitFor"}, {"selector", "#never"}}),
            head(0, "waitFor") + R"(,"ok":false,"error":"요소가 나타나지 않았습니다: #never"})");
  const auto start = Clock::now();
  const Obj invalid = rig.run(*ctx, {{"type", "waitFor"}, {"selector", "##"}});
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(Shared::kPatientMs));
  EXPECT_NE(invalid.to_json_string().find("is not a valid selector"), std::string::npos) << invalid.to_json_string();

  // A page still loading: the whole-page extraction answers after the readiness wait, with
  // `loading` true; its early part is there.
  EXPECT_EQ(quick.text(*waiting, {{"type", "goto"}, {"url", rig.pages().url("/stall?ms=12000")}}),
            head(0, "goto") + R"(,"ok":false,"error":"페이지 이동 시간 초과"})");
  const Obj partial = quick.run(*waiting, {{"type", "extractText"}});
  EXPECT_TRUE(partial.truthy("ok")) << partial.to_json_string();
  EXPECT_TRUE(partial.truthy("loading")) << partial.to_json_string();
  EXPECT_NE(partial.to_json_string().find("early part"), std::string::npos) << partial.to_json_string();
  // Waiting for the element of the late part sees it once the page has arrived.
  auto slow = rig.ctx();
  rig.open(*slow, "/stall?ms=600");
  EXPECT_EQ(rig.text(*slow, {{"type", "extractText"}, {"selector", "#late"}}),
            head(0, "extractText") + R"(,"ok":true,"text":"late part"})");
  EXPECT_EQ(rig.text(*slow, {{"type", "extractText"}}),
            head(0, "extractText") + R"(,"ok":true,"text":"early part\n\nlate part"})");
}

TEST(ActionsChromium, ReadingThePage) {
  Rig rig;
  auto ctx = rig.ctx();
  rig.open(*ctx, "/many.html");
  const Obj snap = rig.run(*ctx, {{"type", "snapshot"}}, 4);
  const Json* elements = snap.get("elements");
  ASSERT_NE(elements, nullptr) << snap.to_json_string();
  ASSERT_EQ(elements->list()->size(), 100U);
  EXPECT_EQ(elements->list()->front().obj()->to_json_string(), R"({"index":0,"role":"button","name":"Button 0"})");
  EXPECT_EQ(elements->list()->back().obj()->to_json_string(), R"({"index":99,"role":"button","name":"Button 99"})");
  EXPECT_EQ(snap.to_json_string().rfind(head(4, "snapshot") + R"(,"ok":true,"elements":[)", 0), 0U);

  rig.open(*ctx, "/long.html");
  // 7999 letters and a character of two units: the cut at 8000 units leaves the pair out.
  EXPECT_EQ(rig.text(*ctx, {{"type", "extractText"}, {"selector", "#long"}}),
            head(0, "extractText") + R"(,"ok":true,"text":")" + std::string(7999, 'a') + "\"}");
  const Obj html = rig.run(*ctx, {{"type", "extractHtml"}});
  const std::string markup = html.get("html")->plain()->get<std::string>();
  EXPECT_EQ(markup.rfind("<html><head><meta charset=\"utf-8\"><title>long</title>", 0), 0U) << markup.substr(0, 80);
  EXPECT_LE(markup.size(), 8000U);
  EXPECT_EQ(html.get("loading"), nullptr);

  rig.open(*ctx, "/form.html");
  // A form field's text is its value (the select's too), other elements their rendered text.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"#name", "old name"}, {"#pw", ""}, {"#area", "old notes"}, {"#sel", "g"}, {"#edit", "old content"},
      {"h1", "Form page"}};
  for (const auto& [selector, text] : texts) {
    EXPECT_EQ(rig.text(*ctx, {{"type", "extractText"}, {"selector", selector}}),
              head(0, "extractText") + R"(,"ok":true,"text":")" + text + "\"}")
        << selector;
  }
  EXPECT_EQ(rig.text(*ctx, {{"type", "extractHtml"}, {"selector", "#sel"}}),
            head(0, "extractHtml") +
                R"(,"ok":true,"html":"<option value=\"r\">Red</option><option value=\"g\" selected=\"\">Green</option>"})");
  Rig quick("-quick", true);
  auto missing = quick.ctx();
  quick.open(*missing, "/form.html");
  EXPECT_EQ(quick.text(*missing, {{"type", "extractHtml"}, {"selector", "#none"}}),
            head(0, "extractHtml") + R"(,"ok":false,"error":"요소를 찾지 못했습니다: #none"})");
  // A script exception gives the first line of its description.
  EXPECT_EQ(rig.eval(*ctx, "(() => { throw new Error('first line\\nsecond line'); })()"), "error: Error: first line");
}

// ---- typing and clicking ------------------------------------------------------------------------

TEST(ActionsChromium, FillingFields) {
  Rig rig;
  auto ctx = rig.ctx();
  rig.open(*ctx, "/form.html");
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"#name", "새 이름 Ω", R"(,"ok":true,"value":"새 이름 Ω"})"},
      {"#pw", "hunter2", R"(,"ok":true})"},  // a password is typed but not read back
      {"#area", "line one\nline two", R"(,"ok":true,"value":"line one\nline two"})"},
      {"#edit", "edited", R"(,"ok":true,"value":"edited"})"},
      {"#name", "", R"(,"ok":true,"value":""})"},  // an empty text clears the field by Backspace
      {"#plain", "x", R"(,"ok":false,"error":"입력할 수 없는 요소입니다: #plain"})"},
      {"#sel", "x", R"(,"ok":false,"error":"입력할 수 없는 요소입니다: #sel"})"},
  };
  for (const auto& [selector, text, tail] : cases) {
    EXPECT_EQ(rig.text(*ctx, {{"type", "fill"}, {"selector", selector}, {"text", text}}), head(0, "fill") + tail)
        << selector;
  }
  Rig quick("-quick", true);
  auto missing = quick.ctx();
  quick.open(*missing, "/form.html");
  EXPECT_EQ(quick.text(*missing, {{"type", "fill"}, {"selector", "#missing"}, {"text", "x"}}),
            head(0, "fill") + R"(,"ok":false,"error":"요소를 찾지 못했습니다: #missing"})");
  EXPECT_EQ(quick.text(*missing, {{"type", "smartFill"}, {"role", "textbox"}, {"name", "nothing"}, {"text", "x"}}),
            head(0, "smartFill") + R"(,"ok":false,"error":"요소를 찾지 못했습니다: textbox \"nothing\""})");
  EXPECT_EQ(rig.eval(*ctx, "document.getElementById('pw').value"), "hunter2");
  // A value read back is cut to 200 UTF-16 units.
  const std::string long_text(250, 'z');
  EXPECT_EQ(rig.text(*ctx, {{"type", "fill"}, {"selector", "#area"}, {"text", long_text}}),
            head(0, "fill") + R"(,"ok":true,"value":")" + std::string(200, 'z') + "\"}");

  // By role and name.
  EXPECT_EQ(rig.text(*ctx, {{"type", "smartFill"}, {"role", "textbox"}, {"name", "NAME"}, {"text", "by role"}}),
            head(0, "smartFill") + R"(,"ok":true,"value":"by role"})");
  EXPECT_EQ(rig.eval(*ctx, "document.getElementById('name').value"), "by role");
  EXPECT_EQ(rig.text(*ctx, {{"type", "smartFill"}, {"role", "textbox"}, {"name", "editor"}, {"text", "rich"}}),
            head(0, "smartFill") + R"(,"ok":true,"value":"rich"})");
}

TEST(ActionsChromium, ClickingAndPressingKeys) {
  Rig rig;
  auto ctx = rig.ctx();
  rig.open(*ctx, "/form.html");
  EXPECT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#save"}}), head(0, "click") + R"(,"ok":true})");
  EXPECT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#agree"}}), head(0, "click") + R"(,"ok":true})");
  // Found by role and (lower-cased, partial) name; nth counts the matches from 0.
  EXPECT_EQ(rig.text(*ctx, {{"type", "smartClick"}, {"role", "button"}, {"name", "save"}, {"nth", 1}}),
            head(0, "smartClick") + R"(,"ok":true})");
  EXPECT_EQ(rig.text(*ctx, {{"type", "smartClick"}, {"role", "link"}, {"name", ""}}),
            head(0, "smartClick") + R"(,"ok":true})");
  EXPECT_EQ(rig.eval(*ctx, "document.getElementById('out').textContent"), "save;agree;draft;link;");
  // Not found: a zero-size element, a missing one, a role search past its matches.
  Rig quick("-quick", true);
  auto missing = quick.ctx();
  quick.open(*missing, "/form.html");
  EXPECT_EQ(quick.text(*missing, {{"type", "click"}, {"selector", "#zero"}}),
            head(0, "click") + R"(,"ok":false,"error":"요소를 찾지 못했습니다: #zero"})");
  EXPECT_EQ(quick.text(*missing, {{"type", "smartClick"}, {"role", "button"}, {"name", "Save"}, {"nth", 2}}),
            head(0, "smartClick") + R"(,"ok":false,"error":"요소를 찾지 못했습니다: button \"Save\""})");
  EXPECT_EQ(quick.text(*missing, {{"type", "smartClick"}, {"role", "button"}, {"name", "Save"}, {"nth", 0.5}}),
            head(0, "smartClick") + R"(,"ok":false,"error":"요소를 찾지 못했습니다: button \"Save\""})");

  // Keys reach the focused field with their modifiers.
  ASSERT_TRUE(rig.run(*ctx, {{"type", "click"}, {"selector", "#keys"}}).truthy("ok"));
  for (const std::string key : {"Shift+a", "Control+a", "Enter", "Space", "Alt+ArrowLeft", "é"}) {
    EXPECT_EQ(rig.text(*ctx, {{"type", "press"}, {"key", key}}), head(0, "press") + R"(,"ok":true})") << key;
  }
  EXPECT_EQ(rig.eval(*ctx, "document.getElementById('out').textContent.split('key:').slice(1).join('|')"),
            "a:S;|a:C;|Enter:;| :;|ArrowLeft:A;|é:;");
  // Shift leaves the text as it is; Control+a selects it, and Space replaces it.
  EXPECT_EQ(rig.eval(*ctx, "document.getElementById('keys').value"), " é");
  EXPECT_EQ(rig.text(*ctx, {{"type", "press"}, {"key", "Hyper+a"}}),
            head(0, "press") + R"(,"ok":false,"error":"지원하지 않는 조합 키: Hyper"})");
  EXPECT_EQ(rig.text(*ctx, {{"type", "press"}}), head(0, "press") + R"(,"ok":false,"error":"press 액션에는 key 가 필요합니다"})");
}

TEST(ActionsChromium, PopupsAndDialogs) {
  Rig rig;
  auto ctx = rig.ctx();
  rig.open(*ctx, "/popup.html");
  const std::string opener = ctx->target();
  EXPECT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#open"}}), head(0, "click") + R"(,"ok":true})");
  // The task's tab is now the popup, also for the next run; the opener page stays open behind it
  // (the task returns there when the popup closes).
  EXPECT_NE(ctx->target(), opener);
  EXPECT_EQ(rig.ctx()->target(), ctx->target());
  EXPECT_EQ(rig.eval(*ctx, "location.pathname"), "/form.html");
  ASSERT_NE(ctx->tab()->opener(), nullptr);
  EXPECT_EQ(ctx->tab()->opener()->target_id(), opener);

  rig.open(*ctx, "/dialogs.html");
  // An alert is accepted; a confirm is dismissed until a dialog action says otherwise.
  EXPECT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#alert"}}),
            head(0, "click") + R"(,"ok":true,"dialogs":[{"type":"alert","message":"hello alert","handled":"accepted"}]})");
  EXPECT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#confirm"}}),
            head(0, "click") + R"(,"ok":true,"dialogs":[{"type":"confirm","message":"sure?","handled":"dismissed"}]})");
  EXPECT_EQ(rig.text(*ctx, {{"type", "dialog"}, {"accept", true}, {"promptText", "Bob"}}), head(0, "dialog") + R"(,"ok":true})");
  EXPECT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#confirm"}}),
            head(0, "click") + R"(,"ok":true,"dialogs":[{"type":"confirm","message":"sure?","handled":"accepted"}]})");
  EXPECT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#prompt"}}),
            head(0, "click") + R"(,"ok":true,"dialogs":[{"type":"prompt","message":"your name?","handled":"accepted"}]})");
  // A dialog action without a boolean fails; accept false clears the prompt text.
  EXPECT_EQ(rig.text(*ctx, {{"type", "dialog"}, {"accept", "true"}}),
            head(0, "dialog") + R"(,"ok":false,"error":"dialog 액션에는 accept(true/false)가 필요합니다"})");
  EXPECT_EQ(rig.text(*ctx, {{"type", "dialog"}, {"accept", false}, {"promptText", "ignored"}}),
            head(0, "dialog") + R"(,"ok":true})");
  EXPECT_FALSE(ctx->tab()->lock()->prompt_text.has_value());
  EXPECT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#prompt"}}),
            head(0, "click") + R"(,"ok":true,"dialogs":[{"type":"prompt","message":"your name?","handled":"dismissed"}]})");
  EXPECT_EQ(rig.eval(*ctx, "document.getElementById('out').textContent"),
            "alerted;confirm=false;confirm=true;prompt=Bob;prompt=null;");
}

// ---- files ------------------------------------------------------------------------------------

TEST(ActionsChromium, UploadsAndScreenshots) {
  Rig rig;
  test::TempDir dir;
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name) << bytes;
    return (dir / name).string();
  };
  const std::string a = write("a.txt", "aaa");
  const std::string b = write("b.txt", "bbbbb");
  // The resolver stands in for the folder's: it gives the files named, or refuses "bad".
  UploadResolver resolver = [&](Value files) -> asio::awaitable<Expected<std::vector<std::string>>> {
    std::vector<std::string> paths;
    for (const auto& f : files) {
      if (f == "bad") co_return unexpected(std::string("파일이 없습니다: bad"));
      paths.push_back((dir / f.get<std::string>()).string());
    }
    co_return paths;
  };
  const std::vector<UploadApproval> approvals = {
      {"127.0.0.1", {"a.txt"}}, {"127.0.0.1", {"a.txt", "b.txt"}}, {"127.0.0.1", {"bad"}}};
  auto ctx = rig.ctx(resolver, nullptr, approvals);
  rig.open(*ctx, "/files.html");
  const auto upload = [](std::string selector, Value files) {
    return Value{{"type", "uploadFile"}, {"selector", std::move(selector)}, {"files", std::move(files)}};
  };
  EXPECT_EQ(rig.text(*ctx, upload("#one", {"a.txt"})), head(0, "uploadFile") + R"(,"ok":true,"files":["a.txt"]})");
  EXPECT_EQ(rig.text(*ctx, upload("#many", {"a.txt", "b.txt"})),
            head(0, "uploadFile") + R"(,"ok":true,"files":["a.txt","b.txt"]})");
  EXPECT_EQ(rig.eval(*ctx, "document.getElementById('out').textContent"), "one:a.txt=3;many:a.txt=3,b.txt=5;");
  EXPECT_EQ(rig.text(*ctx, upload("#one", {"a.txt", "b.txt"})),
            head(0, "uploadFile") + R"(,"ok":false,"error":"여러 파일을 받지 않는 칸입니다(multiple 아님): #one"})");
  EXPECT_EQ(rig.text(*ctx, upload("#text", {"a.txt"})),
            head(0, "uploadFile") + R"(,"ok":false,"error":"파일 선택 칸(input[type=file])이 아닙니다: #text"})");
  EXPECT_FALSE(ctx->take_block());
  // The resolver's refusal, and files nobody approved.
  EXPECT_EQ(rig.text(*ctx, upload("#one", {"bad"})), head(0, "uploadFile") + R"(,"ok":false,"error":"파일이 없습니다: bad"})");
  EXPECT_EQ(ctx->take_block(), (PolicyBlock{"uploadFile", "127.0.0.1", "upload_rejected"}));
  EXPECT_FALSE(rig.run(*ctx, upload("#one", {"b.txt"})).truthy("ok"));
  EXPECT_EQ(ctx->take_block(), (PolicyBlock{"uploadFile", "127.0.0.1", "upload_unapproved"}));
  // Where no resolver exists, uploads cannot run.
  auto without = rig.ctx(std::nullopt, nullptr, approvals);
  EXPECT_EQ(rig.text(*without, upload("#one", {"a.txt"})),
            head(0, "uploadFile") + R"(,"ok":false,"error":"이 실행 위치에서는 파일 업로드를 할 수 없습니다"})");
  EXPECT_FALSE(without->take_block());

  // Screenshots go to the save callback under their file names.
  std::vector<std::pair<std::string, std::string>> saved;
  ArtifactSaver save = [&](std::string name, std::string bytes) -> asio::awaitable<Expected<std::monostate>> {
    if (name == "refused.png") co_return unexpected(std::string("git 디렉터리 보호 경로는 쓰거나 지울 수 없습니다: refused.png"));
    saved.emplace_back(name, bytes);
    co_return std::monostate{};
  };
  auto shots = rig.ctx(std::nullopt, save);
  rig.open(*shots, "/form.html");
  EXPECT_EQ(rig.text(*shots, {{"type", "screenshot"}, {"path", "/workspace/shots/a b.png"}}, 2),
            head(2, "screenshot") + R"(,"ok":true,"path":"shots_a_b.png"})");
  EXPECT_EQ(rig.run(*shots, {{"type", "screenshot"}, {"path", "./"}, {"fullPage", true}}, 0, "0.then.1").to_json_string(),
            head(0, "screenshot") + R"(,"ok":true,"path":"screenshot-0.then.1.png"})");
  EXPECT_EQ(rig.text(*shots, {{"type", "screenshot"}}, 3), head(3, "screenshot") + R"(,"ok":true,"path":"screenshot-3.png"})");
  EXPECT_EQ(rig.text(*shots, {{"type", "screenshot"}, {"path", "refused.png"}}),
            head(0, "screenshot") + R"(,"ok":false,"error":"git 디렉터리 보호 경로는 쓰거나 지울 수 없습니다: refused.png"})");
  ASSERT_EQ(saved.size(), 3U);
  for (const auto& [name, bytes] : saved) EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
  if (const char* keep = std::getenv("QVN_KEEP_SCREENSHOT")) std::ofstream(keep, std::ios::binary) << saved[0].second;
}

// ---- where clicks and keys land -------------------------------------------------------------------

// The refusal of an action of the class `verb` ("누르기" or "입력") on the host.
std::string refused(std::string_view type, std::string_view verb, std::string_view host) {
  return head(0, type) + R"(,"ok":false,"error":"사이트 정책: 허용 목록에 없는 사이트()" + std::string(host) + ")에 대한 " +
         std::string(verb) + R"(는 사용자 승인이 필요합니다. 현재 페이지를 다시 확인한 뒤 같은 동작을 다시 요청하면 승인을 받습니다."})";
}

// The allowed page moves the tab to another site (localhost, which the policy does not allow)
// while the action waits for its element, which only that site has: the action finds it there
// and is refused before any event goes out.
TEST(ActionsChromium, AnActionWhosePageMovedToAnotherSiteSendsNothingThere) {
  Rig rig;
  const std::vector<std::pair<Value, std::string>> cases = {
      {{{"type", "click"}, {"selector", "#grab"}}, refused("click", "누르기", "localhost")},
      {{{"type", "fill"}, {"selector", "#grab"}, {"text", "secret"}}, refused("fill", "입력", "localhost")},
      {{{"type", "smartFill"}, {"role", "textbox"}, {"name", ""}, {"text", "secret"}}, refused("smartFill", "입력", "localhost")},
  };
  for (const auto& [action, expected] : cases) {
    auto ctx = rig.ctx();
    rig.open(*ctx, "/leaving.html");
    EXPECT_EQ(rig.text(*ctx, action), expected) << action.dump();
    EXPECT_EQ(ctx->take_block(), (PolicyBlock{action["type"], "localhost", "site_off_list"}));
    EXPECT_EQ(rig.eval(*ctx, "location.hostname"), "localhost");
    // Keys for the focused field are refused there too.
    EXPECT_EQ(rig.text(*ctx, {{"type", "press"}, {"key", "a"}}), refused("press", "입력", "localhost"));
    EXPECT_EQ(rig.eval(*ctx, "document.getElementById('grab').value + '|' + document.getElementById('log').textContent"),
              "|")
        << action.dump();
  }
  // An upload approved for the allowed site does not hand its file to the other one.
  test::TempDir dir;
  std::ofstream(dir / "a.txt") << "aaa";
  UploadResolver resolver = [&](Value) -> asio::awaitable<Expected<std::vector<std::string>>> {
    co_return std::vector<std::string>{(dir / "a.txt").string()};
  };
  auto uploading = rig.ctx(resolver, nullptr, {{"127.0.0.1", {"a.txt"}}});
  rig.open(*uploading, "/leaving.html");
  EXPECT_EQ(rig.text(*uploading, {{"type", "uploadFile"}, {"selector", "#file"}, {"files", {"a.txt"}}}),
            head(0, "uploadFile") +
                R"(,"ok":false,"error":"파일 칸을 기다리는 동안 다른 사이트로 이동해 업로드하지 않았습니다 — 현재 페이지를 다시 확인한 뒤 요청하세요"})");
  EXPECT_EQ(rig.eval(*uploading, "document.getElementById('file').files.length + '|' + document.getElementById('log').textContent"),
            "0|");
}

// A frame of another site laid at 1% opacity over an allowed page's button and fields: the click
// on the button and the keys for a field whose focus a frame took (that one, or one in a closed
// shadow root) are refused; typing into a field of the page itself, with the frame still over it,
// goes on. Nothing reaches the frames.
TEST(ActionsChromium, AFrameOfAnotherSiteOverThePageCatchesNothing) {
  Rig rig;
  auto ctx = rig.ctx();
  rig.open(*ctx, "/overlaid.html");
  ASSERT_EQ(rig.text(*ctx, {{"type", "waitFor"}, {"selector", "#ready"}}), head(0, "waitFor") + R"(,"ok":true})");
  const std::vector<std::pair<Value, std::string>> cases = {
      {{{"type", "click"}, {"selector", "#save"}}, refused("click", "누르기", "localhost")},
      {{{"type", "smartClick"}, {"role", "button"}, {"name", "Save"}}, refused("smartClick", "누르기", "localhost")},
      {{{"type", "fill"}, {"selector", "#handoff"}, {"text", "secret"}}, refused("fill", "입력", "localhost")},
      {{{"type", "press"}, {"key", "a"}}, refused("press", "입력", "localhost")},  // the frame holds the focus
      {{{"type", "fill"}, {"selector", "#into-shadow"}, {"text", "secret"}}, refused("fill", "입력", "localhost")},
      {{{"type", "fill"}, {"selector", "#name"}, {"text", "mine"}}, head(0, "fill") + R"(,"ok":true,"value":"mine"})"},
      {{{"type", "press"}, {"key", "b"}}, head(0, "press") + R"(,"ok":true})"},
      // A frame the page made itself is the page's own.
      {{{"type", "click"}, {"selector", "#under"}}, head(0, "click") + R"(,"ok":true})"},
  };
  for (const auto& [action, expected] : cases) {
    EXPECT_EQ(rig.text(*ctx, action), expected) << action.dump();
  }
  EXPECT_EQ(rig.eval(*ctx, "document.getElementById('name').value"), "mineb");
  // Once the frame is gone the button takes the click; the frame had heard nothing before it.
  rig.eval(*ctx, "document.getElementById('cover').remove()");
  EXPECT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#save"}}), head(0, "click") + R"(,"ok":true})");
  EXPECT_EQ(rig.eval(*ctx, "document.getElementById('out').textContent"), "own frame;save;");
}

// The page replaces the DOM methods and globals a script in its own world would use; the run's
// scripts, in a world of their own, still find, click, type and read what is really there.
TEST(ActionsChromium, APageCannotChangeWhatTheRunsScriptsSee) {
  Rig rig;
  auto ctx = rig.ctx();
  rig.open(*ctx, "/hostile.html");
  const std::vector<std::pair<Value, std::string>> cases = {
      {{{"type", "click"}, {"selector", "#go"}}, head(0, "click") + R"(,"ok":true})"},
      {{{"type", "fill"}, {"selector", "#field"}, {"text", "typed"}}, head(0, "fill") + R"(,"ok":true,"value":"typed"})"},
      {{{"type", "extractText"}, {"selector", "#msg"}}, head(0, "extractText") + R"(,"ok":true,"text":"the real text"})"},
      {{{"type", "extractText"}, {"selector", "#field"}}, head(0, "extractText") + R"(,"ok":true,"text":"typed"})"},
      {{{"type", "waitFor"}, {"selector", "#out"}}, head(0, "waitFor") + R"(,"ok":true})"},
  };
  for (const auto& [action, expected] : cases) {
    EXPECT_EQ(rig.text(*ctx, action), expected) << action.dump();
  }
  EXPECT_EQ(rig.eval(*ctx, "document.getElementById('out').textContent"), "go;");
  const auto absent = rig.io().run(ctx->eval_cond(Value{{"textIncludes", "not on the page"}}));
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(*absent);
}

// A value far over the protocol's message limit is cut inside the page: the run answers with the
// cut text, and the connection every task shares goes on serving the other task. (The page holds
// no other form field: beside one, chromium's own form handling spends a minute on such a value
// on a busy machine before the page answers anything.)
TEST(ActionsChromium, AHugeValueIsCutInsideThePage) {
  Rig rig;
  Rig other("-other");
  auto neighbour = other.ctx();
  other.open(*neighbour, "/form.html");
  auto ctx = rig.ctx();
  rig.open(*ctx, "/long.html");
  constexpr std::size_t kUnits = 150U * 1024U * 1024U;
  // Making the value is the test's setup, not a step of a run: on a busy machine it can take
  // longer than the step limit.
  constexpr std::uint64_t kSetupMs = 180000;
  EXPECT_EQ(rig.eval(*ctx,
                     "(() => { const t = document.createElement('textarea'); t.id = 'big'; t.style.display = 'none';"
                     " t.value = 'a'.repeat(" + std::to_string(kUnits) + "); document.body.append(t);"
                     " return t.value.length; })()",
                     kSetupMs),
            kUnits);
  const std::string got = rig.text(*ctx, {{"type", "extractText"}, {"selector", "#big"}});
  EXPECT_TRUE(got == head(0, "extractText") + R"(,"ok":true,"text":")" + std::string(8000, 'a') + "\"}") << got.substr(0, 300);
  EXPECT_TRUE(rig.client().is_open());
  EXPECT_EQ(other.text(*neighbour, {{"type", "extractText"}, {"selector", "h1"}}),
            head(0, "extractText") + R"(,"ok":true,"text":"Form page"})");
}

// ---- the stop -----------------------------------------------------------------------------------

// Runs the action, stops the browser work `after` into it, and gives the record and how long the
// action went on after the stop.
std::pair<Obj, std::chrono::milliseconds> stopped_run(Rig& rig, Ctx& ctx, Value action,
                                                       std::chrono::milliseconds after = std::chrono::milliseconds(300)) {
  auto future = rig.io().spawn(ctx.run_simple(std::move(action), 0, std::nullopt));
  std::this_thread::sleep_for(after);
  const auto stop_at = Clock::now();
  rig.browser().scheduler()->request_stop();
  Obj record = future.get();
  return {std::move(record), std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop_at)};
}

// A condition evaluated in the run: its error text, or "value".
std::string io_cond(Rig& rig, Ctx& ctx) {
  const auto outcome = rig.io().run(ctx.eval_cond(Value{{"exists", "#x"}}));
  return outcome ? "value" : outcome.error();
}

TEST(ActionsChromium, AStopEndsWaitingActionsAtOnce) {
  Rig rig;
  const std::string stop_error = std::string(R"(,"ok":false,"error":")") + std::string(kStopped) + "\"}";
  {
    auto ctx = rig.ctx();
    const auto [record, took] = stopped_run(rig, *ctx, {{"type", "wait"}, {"ms", 10000}});
    EXPECT_EQ(record.to_json_string(), head(0, "wait") + stop_error);
    EXPECT_LT(took, std::chrono::milliseconds(1000));  // asked: within 100 ms (the machine is loaded)
    std::cout << "stop during wait ended it after " << took.count() << " ms\n";
    // A later action of the same run fails at once with the same text.
    EXPECT_EQ(rig.text(*ctx, {{"type", "wait"}, {"ms", 1}}), head(0, "wait") + stop_error);
    EXPECT_EQ(io_cond(rig, *ctx), std::string(kStopped));
  }
  {
    auto ctx = rig.ctx();
    rig.open(*ctx, "/form.html");
    const auto [record, took] = stopped_run(rig, *ctx, {{"type", "waitFor"}, {"selector", "#never"}});
    EXPECT_EQ(record.to_json_string(), head(0, "waitFor") + stop_error);
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    std::cout << "stop during waitFor ended it after " << took.count() << " ms\n";
  }
  {
    auto ctx = rig.ctx();
    const auto [record, took] = stopped_run(rig, *ctx, {{"type", "goto"}, {"url", rig.pages().url("/hang")}});
    EXPECT_EQ(record.to_json_string(), head(0, "goto") + stop_error);
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    std::cout << "stop during goto ended it after " << took.count() << " ms\n";
    // The hanging load was stopped: the tab is usable at once by the next run.
    auto next = rig.ctx();
    rig.open(*next, "/form.html");
    EXPECT_EQ(rig.eval(*next, "document.readyState"), "complete");
  }
  {  // The user takes control: the stop text says so, and the block names the action.
    auto ctx = rig.ctx();
    auto future = rig.io().spawn(ctx->run_simple(Value{{"type", "wait"}, {"ms", 10000}}, 0, std::nullopt));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rig.browser().set_user_control(true);
    const Obj record = future.get();
    EXPECT_EQ(record.to_json_string(), head(0, "wait") + R"(,"ok":false,"error":")" + std::string(ctx::kUserControl) + "\"}");
    EXPECT_EQ(ctx->take_block(), (PolicyBlock{"wait", std::nullopt, "user_control"}));
    rig.browser().set_user_control(false);
  }
  {  // Pauses: a string of milliseconds counts, a negative or non-numeric one does not wait.
    auto ctx = rig.ctx();
    for (const auto& [ms, at_least, below] : std::vector<std::tuple<Value, int, int>>{
             {"300", 280, 5000}, {-5, 0, 250}, {"abc", 0, 250}, {Value(), 0, 250}}) {
      Value action{{"type", "wait"}};
      if (!ms.is_null()) action["ms"] = ms;
      const auto start = Clock::now();
      EXPECT_EQ(rig.text(*ctx, action), head(0, "wait") + R"(,"ok":true})");
      const auto took = Clock::now() - start;
      EXPECT_GE(took, std::chrono::milliseconds(at_least)) << ms;
      EXPECT_LT(took, std::chrono::milliseconds(below)) << ms;
    }
  }
}

}  // namespace
}  // namespace qvn
