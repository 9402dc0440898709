#pragma once
// A folder held open by descriptor. Requests name paths as text, but text is looked up again at
// every use, and a command running in parallel can rename the folder or put a link in its place
// in between. Everything a request does below a folder goes through the descriptor taken once,
// so renaming or replacing the path afterwards never redirects it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/unique_fd.hpp"

namespace qvn {

class Folder {
 public:
  // The directory at `path` (links followed), or the errno of opening it.
  static Expected<Folder, int> open(std::string path);
  // `fd` (a directory) under the name `path`.
  static Folder adopt(std::string path, UniqueFd fd);

  // The path requests and texts use; never looked up again by the operations.
  const std::string& path() const { return path_; }
  int fd() const { return fd_->get(); }
  // Where the directory lies now (raw bytes), or nothing when the kernel cannot tell.
  std::optional<std::string> real() const;
  // `path` (lexically inside this folder) relative to it: "." for the folder itself.
  std::string rel(std::string_view path) const;

 private:
  Folder(std::string path, std::shared_ptr<const UniqueFd> fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  std::shared_ptr<const UniqueFd> fd_;
};

}  // namespace qvn
