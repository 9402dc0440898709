#pragma once
// The X display of a desktop test, as a person at it: which windows are up, which one has the
// keyboard, keys typed into whatever window has it (xdotool), and pictures of the whole screen.

#include <chrono>
#include <filesystem>
#include <string>

namespace qvn::test {

// Whether a window with exactly this title is shown on the display, waiting up to `limit`.
bool x_window_shown(const std::string& title, std::chrono::milliseconds limit);
// The id of the first shown window with exactly this title (decimal), empty when there is none.
std::string x_window_id(const std::string& title);
// The title of the window that has the keyboard.
std::string x_focused_window_title();
// Runs xdotool with the arguments (one shell text); true when it succeeded.
bool xdotool(const std::string& arguments);
// A picture of the whole screen.
bool x_screenshot(const std::filesystem::path& file);

}  // namespace qvn::test
