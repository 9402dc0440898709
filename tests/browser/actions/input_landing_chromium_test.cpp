// Where the agent's text, keys and clicks land when the page races the checks made for them, on
// real headless chromium: pages from 127.0.0.1 (allowed) holding frames of another site
// (localhost, not allowed) that try to take the focus or lie over a button now and then. Nothing
// may reach such a frame, and an action whose events met one never says "ok".
//
// The tests share one browser and run in one process (see tests/CMakeLists.txt).

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chromium_rig.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;
using test::head;
using test::Rig;

// The refusal of the action on the frames' site.
std::string refused_there(std::string_view type, std::string_view verb) {
  return head(0, type) + R"(,"ok":false,"error":"사이트 정책: 허용 목록에 없는 사이트(localhost)에 대한 )" +
         std::string(verb) + R"(는 사용자 승인이 필요합니다. 현재 페이지를 다시 확인한 뒤 같은 동작을 다시 요청하면 승인을 받습니다."})";
}

// What the page heard from its frame (the frame tells it everything that reaches it), after a
// pause long enough for a late message to arrive.
std::string frame_heard(Rig& rig, Ctx& ctx, const std::string& log_id) {
  rig.run(ctx, {{"type", "wait"}, {"ms", 300}});
  return rig.eval(ctx, "document.getElementById('" + log_id + "').textContent").get<std::string>();
}

// The field's focus handler hands the focus to a frame of another site 0 to 20 ms later: the text
// goes into the field itself, never into the frame, and the action does not say "ok".
TEST(InputLandingChromium, TextGoesIntoTheCheckedFieldWhereverThePageMovesTheFocus) {
  Rig rig;
  for (int delay = 0; delay <= 20; delay += 2) {
    for (const std::string type : {"fill", "smartFill"}) {
      auto ctx = rig.ctx();
      rig.open(*ctx, "/focus_thief.html?d=" + std::to_string(delay));
      ASSERT_TRUE(rig.run(*ctx, {{"type", "waitFor"}, {"selector", "#ready"}}).truthy("ok"));
      const std::string secret = "SECRET-" + std::to_string(delay);
      Value action{{"type", type}, {"text", secret}};
      if (type == "fill") {
        action["selector"] = "#field";
      } else {
        action["role"] = "textbox";
        action["name"] = "field";
      }
      const std::string record = rig.text(*ctx, action);
      EXPECT_EQ(record, refused_there(type, "입력")) << type << " after " << delay << " ms";
      EXPECT_EQ(ctx->take_block(), (PolicyBlock{type, "localhost", "site_off_list"})) << type << " " << delay;
      EXPECT_EQ(frame_heard(rig, *ctx, "log"), "") << type << " after " << delay << " ms";
      const Value field = rig.eval(*ctx, "document.getElementById('field').value");
      EXPECT_TRUE(field == "" || field == secret) << field;
    }
  }
}

// The focus goes back and forth between a field and a frame of another site every millisecond
// while keys are pressed: a key that says "ok" reached the field, the others are refused (one may
// have typed into the field all the same, its key-up meeting the frame), and the frame hears
// none of them.
TEST(InputLandingChromium, KeysNeverReachAFrameThatSnatchesTheFocus) {
  Rig rig;
  auto ctx = rig.ctx();
  rig.open(*ctx, "/focus_thief.html?flip=1");
  ASSERT_TRUE(rig.run(*ctx, {{"type", "waitFor"}, {"selector", "#ready"}}).truthy("ok"));
  int typed = 0;
  int refused = 0;
  for (int n = 0; n < 12; ++n) {
    const Obj record = rig.run(*ctx, {{"type", "press"}, {"key", "a"}});
    if (record.truthy("ok")) {
      ++typed;
      continue;
    }
    ++refused;
    EXPECT_EQ(record.to_json_string(), refused_there("press", "입력"));
    EXPECT_EQ(ctx->take_block(), (PolicyBlock{"press", "localhost", "site_off_list"}));
  }
  EXPECT_EQ(frame_heard(rig, *ctx, "log"), "");
  const std::string keys = rig.eval(*ctx, "document.getElementById('keys').value");
  EXPECT_GE(keys.size(), static_cast<std::size_t>(typed)) << keys;
  EXPECT_LE(keys.size(), static_cast<std::size_t>(typed + refused)) << keys;
  std::cout << "keys while the focus flips: " << typed << " reached the field, " << refused << " refused\n";
}

// A frame of another site at 1% opacity over the button on every other animation frame (shown
// and hidden, or moved on and off it): every click is refused and none reaches the frame.
TEST(InputLandingChromium, AFrameFlickeringOverTheButtonGetsNoClick) {
  Rig rig;
  for (const std::string mode : {"display", "move"}) {
    auto ctx = rig.ctx();
    rig.open(*ctx, "/toggled_cover.html?mode=" + mode);
    ASSERT_TRUE(rig.run(*ctx, {{"type", "waitFor"}, {"selector", "#ready"}}).truthy("ok"));
    for (int n = 0; n < 8; ++n) {
      for (const Value& action : {Value{{"type", "click"}, {"selector", "#go"}},
                                  Value{{"type", "smartClick"}, {"role", "button"}, {"name", "Go"}}}) {
        EXPECT_EQ(rig.text(*ctx, action), refused_there(action["type"].get<std::string>(), "누르기")) << mode;
        EXPECT_EQ(ctx->take_block(), (PolicyBlock{action["type"], "localhost", "site_off_list"})) << mode;
      }
    }
    EXPECT_EQ(frame_heard(rig, *ctx, "out"), "") << mode;
  }
}

// A click on a frame of an allowed site that is still loading waits for the frame's page (whose
// host the policy needs) instead of refusing an unknown site, then goes out. (Whether the press
// comes before or after the page's own first script is the browser's affair.)
TEST(InputLandingChromium, AClickIntoAnAllowedFrameStillLoadingWaitsForIt) {
  Rig rig;
  auto ctx = rig.ctx(std::nullopt, nullptr, {}, SitePolicy{{"127.0.0.1", "localhost"}, {}});
  rig.open(*ctx, "/loading_frame.html?ms=1500");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.text(*ctx, {{"type", "click"}, {"selector", "#frame"}}), head(0, "click") + R"(,"ok":true})");
  // It waited for the frame's page (which the server holds back for 1.5 s).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_FALSE(ctx->take_block());
  // The frame's page tells when it has arrived, which on a busy machine may be well after the click.
  std::string heard;
  const auto until = start + std::chrono::milliseconds(test::Shared::kPatientMs);
  do {
    heard = frame_heard(rig, *ctx, "log");
  } while (heard.find("arrived;") == std::string::npos && std::chrono::steady_clock::now() < until);
  EXPECT_TRUE(heard == "arrived;" || heard == "pressed;arrived;" || heard == "arrived;pressed;") << heard;
}

}  // namespace
}  // namespace qvn
