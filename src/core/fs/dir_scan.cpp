/*
 * Reads one folder by path through a directory stream that closes itself on return; failures
 * shorten or empty the result and are not reported.
 */
#include "core/fs/dir_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "base/fs_io.hpp"

namespace qvn::dir_scan {

namespace {

struct CloseDir {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

std::vector<Entry> entries(std::string_view folder) {
  std::vector<Entry> out;
  if (fs_io::has_nul(folder)) return out;
  const std::unique_ptr<DIR, CloseDir> dir(::opendir(std::string(folder).c_str()));
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some filesystems leave d_type unset, so the entry itself is looked up, without following a
    // link. Whatever is neither link nor directory becomes DT_REG, which just leaves both flags
    // false.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    out.push_back(Entry{std::string(name), type == DT_LNK, type == DT_DIR});
  }
  return out;
}

}  // namespace qvn::dir_scan
