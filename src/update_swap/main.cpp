// qvn-update-swap: the update script's steps that its shell has no tool for (coreutils' mv cannot
// exchange on Debian 12, python3 need not be there, and sync(1) cannot say which file failed).
//
//   qvn-update-swap exchange PATH_A PATH_B
//       Exchanges the two paths in one step (both on one file system): afterwards each name holds
//       what the other held, and no moment passes in which either name is missing. Then the
//       folders holding the two names are written to the disk, so that the exchange survives a
//       power cut. Exit 0 when exchanged and on disk, 1 when nothing changed, 3 when exchanged but
//       not known to be on disk.
//   qvn-update-swap sync PATH...
//       Writes each file or folder (not following a final link) to the disk.
//   qvn-update-swap sync-tree FOLDER
//       Writes every file and folder below FOLDER to the disk, the deepest first, then FOLDER and
//       the folder holding it: once it returns, the whole tree is on disk under its name.
//
// Exit 2 on a usage error; every failure names its path on standard error.
#include <fcntl.h>
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void report(const char* what, const char* path, int err) {
  ::fprintf(stderr, "qvn-update-swap: %s %s: %s\n", what, path, std::strerror(err));
}

// Writes one file or folder to the disk; a link is left alone (its folder holds it).
bool sync_path(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return true;
    report("open", path, errno);
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) report("fsync", path, err);
  return ok;
}

std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Writes every file and folder below the open folder `dir` (`path` names it in messages) to the
// disk, children before their folder; links are not followed, other file systems not entered.
bool sync_below(int dir, const std::string& path) {
  struct stat own {};
  if (::fstat(dir, &own) != 0) {
    report("stat", path.c_str(), errno);
    return false;
  }
  const int listing = ::dup(dir);
  DIR* entries = listing < 0 ? nullptr : ::fdopendir(listing);
  if (entries == nullptr) {
    if (listing >= 0) ::close(listing);
    report("read", path.c_str(), errno);
    return false;
  }
  bool ok = true;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + entry->d_name;
    const int fd = ::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) continue;  // a link: its folder holds it
      report("open", child.c_str(), errno);
      ok = false;
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      report("stat", child.c_str(), errno);
      ok = false;
    } else if (S_ISDIR(st.st_mode) && st.st_dev == own.st_dev) {
      ok = sync_below(fd, child) && ok;
    }
    if (::fsync(fd) != 0) {
      report("fsync", child.c_str(), errno);
      ok = false;
    }
    ::close(fd);
  }
  ::closedir(entries);
  return ok;
}

bool sync_tree(const char* folder) {
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    report("open", folder, errno);
    return false;
  }
  bool ok = sync_below(fd, folder);
  if (::fsync(fd) != 0) {
    report("fsync", folder, errno);
    ok = false;
  }
  ::close(fd);
  const std::string parent = parent_of(folder);
  return sync_path(parent.c_str()) && ok;
}

int exchange(const char* a, const char* b) {
  if (::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0) {
    ::fprintf(stderr, "qvn-update-swap: %s <-> %s: %s\n", a, b, std::strerror(errno));
    return 1;
  }
  const std::string pa = parent_of(a), pb = parent_of(b);
  bool ok = sync_path(pa.c_str());
  if (pb != pa) ok = sync_path(pb.c_str()) && ok;
  return ok ? 0 : 3;
}

int usage() {
  ::fputs("usage: qvn-update-swap exchange PATH_A PATH_B | sync PATH... | sync-tree FOLDER\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view command = argv[1];
  if (command == "exchange" && argc == 4) return exchange(argv[2], argv[3]);
  if (command == "sync") {
    bool ok = true;
    for (int i = 2; i < argc; ++i) ok = sync_path(argv[i]) && ok;
    return ok ? 0 : 1;
  }
  if (command == "sync-tree" && argc == 3) {
    return sync_tree(argv[2]) ? 0 : 1;
  }
  return usage();
}
