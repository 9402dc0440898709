#pragma once
// What the next start does about earlier updates, before anything else: a replace script that was
// interrupted (killed, or cut off by a power failure) is run again with the argument "recover",
// which finishes a run that had kept the new version and undoes any other; then what earlier runs
// left in the private update folder is removed. Both leave alone a run that still goes on (its
// script holds the installed folder's update lock).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvn::app::update_recovery {

// The names of one run's files in the update folder: "<run>.sh", "<run>.log", and so on.
inline constexpr std::string_view kRunPrefix = "quorvane-code-update-";

enum class Outcome {
  nothing,      // no script was left, or every one left still runs elsewhere
  recovered,    // runs were finished or undone; the installed folders are as they were
  put_back,     // an installed folder holds its previous version again
};

// Runs every script left in `folder` with "recover", one after another, each for at most `limit`
// (then it is ended). Its environment holds PATH and `variables` only; its output goes to its log.
Outcome finish_interrupted(const std::filesystem::path& folder,
                           const std::vector<std::pair<std::string, std::string>>& variables,
                           std::chrono::milliseconds limit);

// Removes what earlier runs left in `folder`: images, partial downloads and unpacked folders;
// the start marks, records and helper copies of runs whose script is gone; and the logs of ended
// runs whose outcome was shown or went well, but the newest log. Lock files stay. While a script
// is left (a run goes on), only that run's files and the images stay.
void remove_leftovers(const std::filesystem::path& folder);

// A failure a replace script logged: its message (the text after "FAIL: ") and its log.
struct LoggedFailure {
  std::string message;
  std::filesystem::path log;
};
// The newest logged failure that was not shown yet; every log with such a failure is marked as
// shown (a line "SHOWN" after it).
std::optional<LoggedFailure> take_logged_failure(const std::filesystem::path& folder);

}  // namespace qvn::app::update_recovery
