/*
 * Turns a command awaiting approval into text that can be read in full, and a dialog response back
 * into the host's choice. The bytes are decoded one code point at a time, sorted into plain text
 * or marks, and merged into runs of one kind. The prompt puts those runs beside the folder and
 * sandbox lines and numbers the buttons. Whoever maps the response back must pass the same run-all
 * flag the prompt was built with, because the second button means "all" with it and "deny" without
 * it.
 */
#include "app/confirm_prompt.hpp"

#include <cstdio>

#include "base/utf.hpp"

namespace qvn::app {

namespace {

bool is_bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Characters that take no room or are blank on screen while still being part of the command.
bool is_invisible(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || cp == 0x034F || cp == 0x115F || cp == 0x1160 ||
         cp == 0x17B4 || cp == 0x17B5 || cp == 0x180E || (cp >= 0x200B && cp <= 0x200D) || cp == 0x2028 ||
         cp == 0x2029 || (cp >= 0x2060 && cp <= 0x2064) || cp == 0x3164 || (cp >= 0xFE00 && cp <= 0xFE0F) ||
         cp == 0xFEFF || cp == 0xFFA0 || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE0FFF);
}

// The ASCII names of the C0 controls, readable in any font (the control pictures are missing from
// many monospaced fonts).
constexpr const char* kControlNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT", "LF",
                                           "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                           "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// At least four digits, more when needed: 0xAD gives "[U+00AD]", 0xE0001 gives "[U+E0001]".
std::string code_point_mark(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "[U+%04X]", static_cast<unsigned>(cp));
  return buf;
}

std::string byte_mark(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "[0x%02X]", b);
  return buf;
}

// Extends the last run when it is of the same kind, so neighbouring runs differ in `mark`. "ab",
// two ESC bytes and "c" give three runs: "ab", "[ESC][ESC]", "c".
void add(std::vector<CommandRun>& runs, std::string text, bool mark) {
  if (!runs.empty() && runs.back().mark == mark) {
    runs.back().text += text;
  } else {
    runs.push_back({std::move(text), mark});
  }
}

}  // namespace

std::vector<CommandRun> visible_command(std::string_view command) {
  std::vector<CommandRun> runs;
  std::size_t pos = 0;
  while (pos < command.size()) {
    const auto [cp, len] = utf::decode_one(command, pos);
    const std::string_view bytes = command.substr(pos, len);
    pos += len;
    // A replacement character can also be written in the command itself. Comparing the source
    // bytes tells the two apart: a real U+FFFD stays text, undecodable bytes are marked one by
    // one.
    if (cp == utf::kReplacement && bytes != "\xEF\xBF\xBD") {
      for (const char b : bytes) add(runs, byte_mark(static_cast<unsigned char>(b)), true);
    } else if (cp == '\n' || cp == '\t') {
      add(runs, std::string(1, static_cast<char>(cp)), false);
    } else if (cp < 0x20 || cp == 0x7F) {
      // DEL (0x7F) lies outside the 32-entry table, so it is tested before the table is indexed;
      // any other value here is below 0x20.
      add(runs, std::string("[") + (cp == 0x7F ? "DEL" : kControlNames[cp]) + "]", true);
    } else if (is_bidi_control(cp) || is_invisible(cp)) {
      add(runs, code_point_mark(cp), true);
    } else {
      add(runs, std::string(bytes), false);
    }
  }
  return runs;
}

std::string joined(const std::vector<CommandRun>& runs) {
  std::string out;
  for (const auto& run : runs) out += run.text;
  return out;
}

bool run_all_offered(const ConfirmRequest& request) { return request.sandboxed && request.taskId.has_value(); }

ConfirmPrompt confirm_prompt(const Localizer& texts, const ConfirmRequest& request) {
  ConfirmPrompt prompt;
  prompt.title = texts.text("confirm.title");
  prompt.command = visible_command(request.command);
  prompt.run_all_offered = run_all_offered(request);
  prompt.details = texts.format("confirm.folder", {request.base}) + "\n" +
                   texts.text(request.sandboxed ? "confirm.sandboxOn" : "confirm.sandboxOff");
  if (prompt.run_all_offered) prompt.details += "\n\n" + texts.text("confirm.allHint");
  prompt.buttons.push_back({texts.text("confirm.run"), kConfirmRun});
  if (prompt.run_all_offered) prompt.buttons.push_back({texts.text("confirm.runAll"), kConfirmSecond});
  // Deny takes the next free response: 1002 after run-all, 1001 without it. That is why 1001 can't
  // be interpreted without knowing what was offered.
  prompt.buttons.push_back({texts.text("confirm.deny"), prompt.run_all_offered ? kConfirmThird : kConfirmSecond});
  return prompt;
}

ffi::ConfirmChoice confirm_choice(bool run_all_offered, int response) {
  if (response == kConfirmRun) return ffi::ConfirmChoice::yes;
  if (run_all_offered && response == kConfirmSecond) return ffi::ConfirmChoice::all;
  return ffi::ConfirmChoice::no;
}

}  // namespace qvn::app
