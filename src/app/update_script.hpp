#pragma once
// The replace script that installs a verified update after the application has quit. It runs
// detached under bash, reads the API key from its standard input (never from its arguments or
// environment), waits for the old process to end and takes the installed folder's update lock
// (one update at a time per folder; a second run, or one whose folder was replaced meanwhile,
// stops without touching anything). It unpacks the image (a tar archive holding
// "Quorvane Code.app/") beside the installed folder under a fresh name, writes the whole tree to
// the disk, records the stage for the next start, and exchanges the two folders in one step
// (qvn-update-swap). It hands the key to the new version through a 0600 FIFO that is removed
// after a while, and starts the new version in a session of its own with the environment it was
// given, less the names that carry secrets and the system's own QVN_* variables.
//
// The old version stays (at the stage's name) until the new one has proved itself: it must write
// its start mark holding the expected version (once it is up with its host started), run for the
// health period, stop cleanly when asked, and come up and run for the health period once more.
// Only then is the old version removed and "OK: updated" logged. A new version that fails any of
// this is ended, exchanged back, and the old one started. Every failure is logged as one "FAIL: "
// line before the clean-up (again after it when a full disk refused the line); the application
// shows it at its next start. A run that was interrupted (a kill, a power cut) is finished or
// undone by the next start, which runs the script again with the argument "recover". Every value
// is written into the text as one single-quoted shell word.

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
  // The start marks' paths of the two trial starts, handed to the new program as QVN_UPDATE_MARK.
  std::string up_mark;
  std::string up_mark_again;
  int up_tenths = 600;      // how long a start mark is awaited, in tenths of a second
  int health_tenths = 300;  // how long the new version must run after its mark
  int stop_tenths = 200;    // how long it may take to quit when asked
  std::string lock;         // the installed folder's update lock (a file in the private folder)
  std::string state;        // the run's record for the next start
  std::string app_id;       // the installed folder's identity ("device:inode") when the update was chosen
};

// The folder the image holds, and the program started inside an installed folder.
inline constexpr std::string_view kImageFolder = "Quorvane Code.app";
inline constexpr std::string_view kProgram = "bin/qvn-companion";

// The text as one shell word: in single quotes, each single quote written as '\''.
std::string shell_word(std::string_view text);

std::string compose_replace_script(const ReplaceScriptInputs& in);

}  // namespace qvn::app
