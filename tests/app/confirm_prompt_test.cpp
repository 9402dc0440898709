/*
 * Checks the text a user reads before approving a command: `visible_command` splits it into plain
 * runs and marked runs, and `confirm_prompt` builds the title, details and buttons from a request.
 */
#include "app/confirm_prompt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn::app {
namespace {

TEST(VisibleCommand, CharactersThatHideOrReorderTheCommandBecomeMarks) {
  // Newline and tab stay as they are, other control characters get a bracketed name, invisible or
  // reordering code points their number, and bytes that are not valid UTF-8 their hex value. A
  // genuine U+FFFD in the input is left alone, so it cannot be confused with a broken byte. The
  // NUL case passes a length because the literal would otherwise end there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ls -la\ncd /tmp", "ls -la\ncd /tmp"},
      {"echo ok\rrm -rf ~", "echo ok[CR]rm -rf ~"},
      {"a\tb\x1b[2Jc\x7f\x1f", "a\tb[ESC][2Jc[DEL][US]"},
      {std::string("nul\0x", 5), "nul[NUL]x"},
      {"echo \u202Eevil\u202C", "echo [U+202E]evil[U+202C]"},
      {"x\u2066y\u2069\u200Fz", "x[U+2066]y[U+2069][U+200F]z"},
      {"r\u200Bm\u200D \uFEFF-rf\u00AD", "r[U+200B]m[U+200D] [U+FEFF]-rf[U+00AD]"},
      {"a\u2028b\u0085c", "a[U+2028]b[U+0085]c"},
      {"\U000E0041tag", "[U+E0041]tag"},
      {"bad\xff\xc3", "bad[0xFF][0xC3]"},
      {"한국어 \uFFFD ok", "한국어 \uFFFD ok"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(joined(visible_command(input)), want) << want;
}

TEST(VisibleCommand, MarksAreSeparateRunsSoTheDialogCanSetThemApart) {
  // Neighbouring marks join into one run: two ESC characters give a single `[ESC][ESC]`.
  EXPECT_EQ(visible_command("a\u202Eb\x1b\x1b c"),
            (std::vector<CommandRun>{{"a", false}, {"[U+202E]", true}, {"b", false}, {"[ESC][ESC]", true}, {" c", false}}));
}

TEST(VisibleCommand, ALongCommandIsKeptWhole) {
  const std::string command(20000, 'x');
  EXPECT_EQ(joined(visible_command(command)), command);
}

TEST(ConfirmPrompt, DetailsAndButtonsFollowTheSandboxAndTheTask) {
  const Localizer texts({"en"});
  ConfirmRequest request{9, "make", std::string("t1"), "/w/a", true};
  ConfirmPrompt p = confirm_prompt(texts, request);
  EXPECT_EQ(p.title, texts.text("confirm.title"));
  EXPECT_EQ(p.details, texts.format("confirm.folder", {std::string("/w/a")}) + "\n" + texts.text("confirm.sandboxOn") +
                           "\n\n" + texts.text("confirm.allHint"));
  EXPECT_EQ(p.buttons, (std::vector<ConfirmButton>{{texts.text("confirm.run"), 1000},
                                                   {texts.text("confirm.runAll"), 1001},
                                                   {texts.text("confirm.deny"), 1002}}));
  request.sandboxed = false;
  p = confirm_prompt(texts, request);
  EXPECT_EQ(p.details, texts.format("confirm.folder", {std::string("/w/a")}) + "\n" + texts.text("confirm.sandboxOff"));
  // Without the sandbox the middle button goes and deny moves from 1002 to 1001. The code 1001
  // therefore has two meanings, and `run_all_offered` tells which one applies.
  EXPECT_EQ(p.buttons, (std::vector<ConfirmButton>{{texts.text("confirm.run"), 1000}, {texts.text("confirm.deny"), 1001}}));
  EXPECT_FALSE(p.run_all_offered);
}

}  // namespace
}  // namespace qvn::app
