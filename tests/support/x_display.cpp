/*
 * Looks at and drives the X display through shell commands, xdotool for windows and keys and
 * import for pictures.
 */
#include "x_display.hpp"

#include <cstdlib>
#include <thread>

#include "command_output.hpp"

namespace qvn::test {

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Each single quote closes the text, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

bool x_window_shown(const std::string& title, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The window is looked for before the deadline is checked, so a limit of zero still looks once.
  while (x_window_id(title).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::string x_window_id(const std::string& title) {
  // xdotool matches names as patterns; the anchors keep longer titles out.
  const std::string ids =
      command_output("xdotool search --onlyvisible --name " + shell_quoted("^" + title + "$") + " 2>/dev/null");
  // With a single line find gives npos, and substr then takes all of it.
  return trimmed(ids.substr(0, ids.find('\n')));
}

std::string x_focused_window_title() {
  return trimmed(command_output("xdotool getwindowfocus getwindowname 2>/dev/null"));
}

bool xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments).c_str()) == 0; }

bool x_screenshot(const std::filesystem::path& file) {
  return std::system(("import -window root " + shell_quoted(file.string())).c_str()) == 0;
}

}  // namespace qvn::test
