/*
 * Prepares the updater's files on disk and starts the replace script as a detached bash. The
 * folder has to exist before files are written into it, and the script before spawn_detached() is
 * given its path. write_script() and copy_program() both go through write_file(), so they share
 * its way of replacing a file. spawn_detached() builds the key pipe, the child's descriptors and
 * its environment, then starts bash. The public functions return nothing on success, else a text
 * of the form "subject: reason".
 */
#include "app/update_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/fs_io.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace qvn::app::update_launch {

namespace {

std::string error_text(const std::string& what, int err) {
  std::string text = what;
  text += ": ";
  text += std::strerror(err);
  return text;
}

// The file actions and attributes of a spawn, released however the spawn ends.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  // Both members own resources that the destructor releases; a copy would release them twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from `input`, output and error to the null device, every other descriptor
  // closed; a session of its own with default signal handling and nothing blocked.
  int prepare(int input) {
    // The child carries these actions out in the order they are added: the pipe must be on
    // descriptor 0 before everything from 3 upwards is closed, and 2 copies 1 only after 1 is the
    // null device.
    int err = posix_spawn_file_actions_adddup2(&actions_, input, 0);
    if (err == 0) err = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The mask and the default set below take effect only with their flags. Blocked and ignored
    // signals would otherwise pass through exec into bash.
    if (err == 0) err = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (err == 0) err = posix_spawnattr_setsigmask(&attr_, &none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attr_, &all);
    return err;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The application's environment with the given variables set on top.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::set<std::string> names;
  for (const auto& [name, value] : extra) names.insert(name);
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    // An inherited entry whose name is given in `extra` is left out, so the child does not see two
    // values: with PATH in `extra`, the old PATH line is skipped and the new one added below.
    // Entries without "=" are dropped as well.
    if (eq == std::string_view::npos || names.contains(std::string(text.substr(0, eq)))) continue;
    out.emplace_back(text);
  }
  for (const auto& [name, value] : extra) {
    std::string line = name;
    line += '=';
    line += value;
    out.push_back(std::move(line));
  }
  return out;
}

// A pipe whose reading end already holds the key line; the writing end is closed. A key too long
// for the pipe's buffer is dropped (the script then reads no key and the new version falls back
// to the stored one), so nothing here can block.
Expected<UniqueFd, int> key_pipe(const std::string& key) {
  int fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; the copy on the child's
  // descriptor 0 does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(errno);
  UniqueFd reader(fds[0]);
  // Closed on return, so the script meets the end of input after the key line instead of waiting
  // for more.
  const UniqueFd writer(fds[1]);
  // Affects the writing end only; the script's reads still block normally.
  if (::fcntl(writer.get(), F_SETFL, O_NONBLOCK) != 0) return unexpected(errno);
  std::string line = key;
  line += '\n';
  (void)fs_io::write_all(writer.get(), line);
  std::fill(line.begin(), line.end(), '\0');
  return reader;
}

}  // namespace

std::optional<std::string> ensure_private_folder(const std::filesystem::path& folder) {
  // Every folder made on the way (the support folder among them) is private too.
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Collects the missing parents from the innermost outwards; they are made in reverse. If only /a
  // exists for /a/b/c/updates, the list is /a/b/c, /a/b, and /a/b is made first.
  for (auto at = folder.parent_path(); !at.empty() && !std::filesystem::exists(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    // The root is its own parent, so the walk would not end without this.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder since the check.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return error_text(it->string(), errno);
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return error_text(folder.string(), errno);
  struct stat st {};
  // mkdir's EEXIST does not tell what is there. lstat looks at the entry itself, so a link to a
  // folder is seen as a link and refused below.
  if (::lstat(folder.c_str(), &st) != 0) return error_text(folder.string(), errno);
  // No call has failed here, so EPERM is chosen to give the refusal a reason.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return error_text(folder.string(), EPERM);
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return error_text(folder.string(), errno);
  return std::nullopt;
}

std::optional<std::string> write_script(const std::filesystem::path& script, const std::string& text) {
  return write_file(script, text, 0700);
}

std::optional<std::string> write_file(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  const fs_io::WriteOptions options{.stem = ".qvn-update", .mode = mode};
  if (auto written = fs_io::replace_file(file.string(), bytes, options); !written)
    return error_text(file.string(), written.error().err);
  return std::nullopt;
}

std::optional<std::string> copy_program(const std::filesystem::path& from, const std::filesystem::path& to) {
  constexpr std::size_t kProgramLimit = 64u << 20;  // far above the helper's size
  auto fd = fs_io::open(from.string(), O_RDONLY);
  if (!fd) return error_text(from.string(), fd.error());
  // The program is read completely before `to` is touched, so a failed read leaves an earlier copy
  // as it was.
  auto bytes = fs_io::read_all(fd->get(), kProgramLimit);
  if (!bytes) return error_text(from.string(), bytes.error());
  return write_file(to, *bytes, 0700);
}

std::optional<std::string> sync_files(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    // Reading access is enough for fsync and the only way to open a folder; syncing a folder makes
    // the names in it durable, such as a renamed file's.
    auto fd = fs_io::open(path.string(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (!fd) return error_text(path.string(), fd.error());
    if (::fsync(fd->get()) != 0) return error_text(path.string(), errno);
  }
  return std::nullopt;
}

std::optional<std::string> create_log(const std::filesystem::path& log) {
  // Without O_TRUNC earlier content stays. The descriptor is closed on return, as only the file's
  // existence matters here.
  auto fd = fs_io::open(log.string(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return error_text(log.string(), fd.error());
  return std::nullopt;
}

std::optional<std::string> spawn_detached(const ScriptStart& start) {
  auto input = key_pipe(start.key);
  if (!input) return error_text("pipe", input.error());
  SpawnSetup setup;
  if (const int err = setup.prepare(input->get()); err != 0) return error_text("posix_spawn", err);
  std::vector<std::string> args{"/bin/bash", start.script.string()};
  std::vector<std::string> env = child_environment(start.environment);
  std::vector<char*> argv, envp;
  // argv and envp point into the strings of `args` and `env`, which must stay unchanged until
  // posix_spawn returns.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error code instead of setting errno. Only a failure to start is
  // reported; how the script ends is not seen here.
  const int err = ::posix_spawn(&pid, "/bin/bash", setup.actions(), setup.attr(), argv.data(), envp.data());
  if (err != 0) return error_text("/bin/bash", err);
  return std::nullopt;
}

}  // namespace qvn::app::update_launch
