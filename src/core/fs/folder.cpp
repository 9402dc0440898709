/*
 * Opens a directory once, as an O_PATH descriptor, and shares it among copies of the object, so it
 * stays open until the last copy is gone.
 */
#include "core/fs/folder.hpp"

#include <fcntl.h>

#include "base/fs_io.hpp"
#include "core/js/node_path.hpp"

namespace qvn {

Expected<Folder, int> Folder::open(std::string path) {
  auto fd = fs_io::open(path, O_PATH | O_DIRECTORY);
  if (!fd) return unexpected(fd.error());
  return adopt(std::move(path), std::move(*fd));
}

Folder Folder::adopt(std::string path, UniqueFd fd) {
  return Folder(std::move(path), std::make_shared<const UniqueFd>(std::move(fd)));
}

std::optional<std::string> Folder::real() const { return fs_io::fd_path(fd()); }

std::string Folder::rel(std::string_view path) const {
  std::string out = node_path::relative(path_, path);
  // openat refuses an empty name with ENOENT, whereas "." names the directory itself.
  return out.empty() ? std::string(".") : out;
}

}  // namespace qvn
