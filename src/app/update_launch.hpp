#pragma once
// Starting the replace script: the private folder that holds image, script and log, the script
// file, and a detached bash in a session of its own. The child inherits only standard input (a
// pipe already holding the key line), output and error (the null device); the key is never in
// its arguments, its environment or a file.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::app::update_launch {

// The updater's private folder below the support folder ("updates"), made with mode 0700 when
// missing, like every missing folder above it. Refused (an error text) when it is a link, not a folder, not the user's own, or cannot
// be limited to 0700.
std::optional<std::string> ensure_private_folder(const std::filesystem::path& folder);

// Writes the script text into a new file of mode 0700 (an old file of that name is replaced) and
// onto the disk.
std::optional<std::string> write_script(const std::filesystem::path& script, const std::string& text);

// Puts `bytes` in `file` with `mode` the one way files are replaced (base/fs_io): a temporary
// file beside it, flushed and renamed over it; a link at `file` is replaced, never followed.
std::optional<std::string> write_file(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

// Copies the program at `from` to `to` (mode 0700) that way.
std::optional<std::string> copy_program(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the script's log (mode 0600) so that the script only appends to it; an existing log of
// that name is kept.
std::optional<std::string> create_log(const std::filesystem::path& log);

// Writes each file or folder onto the disk (fsync); the first failure's text.
std::optional<std::string> sync_files(const std::vector<std::filesystem::path>& paths);

struct ScriptStart {
  std::filesystem::path script;
  // Variables set on top of the application's own environment (a name given here replaces the
  // inherited one).
  std::vector<std::pair<std::string, std::string>> environment;
  // Written to the script's standard input, followed by one line feed.
  std::string key;
};

// Starts "/bin/bash <script>" detached (new session, default signals, empty mask) and does not
// wait for it. Nothing on success, else the error text.
std::optional<std::string> spawn_detached(const ScriptStart& start);

}  // namespace qvn::app::update_launch
