#pragma once
// The replace script that installs a verified update after the application has quit. It runs
// detached under bash, reads the API key from its standard input (never from its arguments or
// environment), waits for the old process to end, unpacks the image (a tar archive holding
// "Quorvane Code.app/") into the private update folder, swaps the new folder in with a backup
// and a checked rollback, hands the key to the new version through a 0600 FIFO that is removed
// after a while, and starts the new version with a clean environment in a session of its own.
// Every failure is logged, shown (zenity or notify-send when present), reopens what is installed
// and removes the image. Every value is written into the text as one single-quoted shell word.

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
};

// The folder the image holds, and the program started inside an installed folder.
inline constexpr std::string_view kImageFolder = "Quorvane Code.app";
inline constexpr std::string_view kProgram = "bin/qvn-companion";

// The text as one shell word: in single quotes, each single quote written as '\''.
std::string shell_word(std::string_view text);

std::string compose_replace_script(const ReplaceScriptInputs& in);

}  // namespace qvn::app
