#pragma once
// The replace script that installs a verified update after the application has quit. It runs
// detached under bash, reads the API key from its standard input (never from its arguments or
// environment), waits for the old process to end, unpacks the image (a tar archive holding
// "Quorvane Code.app/") into the private update folder, copies the folder beside the installed
// one under a fresh name and exchanges the two in one step (qvn-update-swap), hands the key to the
// new version through a 0600 FIFO that is removed after a while, and starts the new version in a
// session of its own with the desktop's environment. The old version stays (at the stage's name)
// until the new one has written its start mark holding the expected version; a new version that
// ends, cannot start or stays silent past the limit is ended, exchanged back and the old one
// started. Every failure is logged as one "FAIL: " line (the application shows it at its next
// start), starts what is installed and removes the image. Every value is written into the text
// as one single-quoted shell word.

#include <string>
#include <string_view>

namespace qvn::app {

struct ReplaceScriptInputs {
  std::string app;    // the installed folder, ending in ".app"
  std::string image;  // the verified image
  std::string log;    // the script's log
  std::string work;   // the private folder (mode 0700) that holds image, script and log
  long old_pid = 0;   // the application that is quitting; waited for before the swap
  int handoff_seconds = 30;  // how long an unread key hand-off stays
  std::string version;    // the version the new program must report in its start mark
  std::string swap_tool;  // the exchange helper (a copy in the private folder)
  std::string up_mark;    // the start mark's path, handed to the new program as QVN_UPDATE_MARK
  int up_tenths = 600;    // how long the start mark is awaited, in tenths of a second
};

// The folder the image holds, and the program started inside an installed folder.
inline constexpr std::string_view kImageFolder = "Quorvane Code.app";
inline constexpr std::string_view kProgram = "bin/qvn-companion";

// The text as one shell word: in single quotes, each single quote written as '\''.
std::string shell_word(std::string_view text);

std::string compose_replace_script(const ReplaceScriptInputs& in);

}  // namespace qvn::app
