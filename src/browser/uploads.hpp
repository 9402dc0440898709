#pragma once
// Files of the working folder handed to a file input of the page. The folder-relative names of
// an `uploadFile` action are resolved inside the folder, refusing anything outside it, hidden,
// not a regular file or too large. The page never gets a path into the folder itself: each
// approved file is opened, checked again through the open descriptor and copied into a private
// staging folder, and the copies' paths go to the browser. A link swapped in after the check
// therefore never uploads another file, and the browser reads exactly what was checked.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/unique_fd.hpp"
#include "core/fs/timed_fs.hpp"

namespace qvn {

class BridgeCore;

// A private folder (mode 0700) holding the copies of one run's uploads, made on first use and
// removed with everything in it when the stage is destroyed. The browser reads the copies when
// the page submits them, so the stage must live as long as the pages that may still send them.
class UploadStage {
 public:
  // The folder is made below `parent`, itself made private (0700) when missing; the system's
  // temporary folder when empty (tests only: the host never stages where commands can write).
  explicit UploadStage(std::string parent = {});
  ~UploadStage();
  UploadStage(const UploadStage&) = delete;
  UploadStage& operator=(const UploadStage&) = delete;

  // Copies the files read from `sources` (open descriptors, each with the name the page is to
  // see) into a new subfolder and gives the copies' paths, in order; nothing is left behind on
  // failure. Blocking.
  struct Source {
    UniqueFd fd;
    std::string name;   // the copy's file name: the checked file's own
    std::string shown;  // the element as the request gave it, for messages
    std::uint64_t size = 0;
  };
  Expected<std::vector<std::string>> add(std::vector<Source> sources, std::uint64_t limit);

  // The staging folder, once made.
  std::optional<std::string> folder() const;

 private:
  Expected<int> ensure_folder();

  mutable std::mutex mu_;
  std::string parent_;
  std::optional<std::string> dir_;
  UniqueFd dirfd_;
  std::size_t next_ = 0;
};

namespace upload_files {

inline constexpr std::string_view kLabel = "uploadFile";

// Whether a non-empty segment begins with ".".
bool is_hidden(const std::vector<std::string_view>& segments);

// The absolute canonical paths of the action's `files` (nullptr: absent) inside `folder`, in
// order, or the first refusal. Blocking.
Expected<std::vector<std::string>> resolve_upload_files(std::string_view folder, const nlohmann::json* files,
                                                        std::uint64_t limit);

// One element, resolved inside the folder's canonical path `real_folder`. Blocking.
Expected<std::string> resolve_one(std::string_view real_folder, const nlohmann::json& element, std::uint64_t limit);

// A resolved file opened for reading and checked again through the descriptor: its real path
// passes the folder and hidden-name rules and it is a regular file within the limit, whatever
// happened to the path since it was resolved. `name` is the element as received. Blocking.
Expected<UploadStage::Source> open_checked(std::string_view real_folder, const std::string& canonical,
                                           std::string_view name, std::uint64_t limit);

// `resolve_upload_files`, then each file opened, checked again through its descriptor and copied
// into `stage`; gives the copies' paths. Blocking.
Expected<std::vector<std::string>> stage_upload_files(std::string_view folder, const nlohmann::json* files,
                                                      std::uint64_t limit, UploadStage& stage);

}  // namespace upload_files

// The upload callback of a run: the action's `files` (null when absent) to the paths the browser
// is given, or a refusal text. Runs through the folder's general gate under "uploadFile".
using UploadResolver =
    std::function<boost::asio::awaitable<Expected<std::vector<std::string>>>(nlohmann::json files)>;

namespace uploads {

UploadResolver resolve_upload(std::string folder, FsGate gate, std::uint64_t limit,
                              std::shared_ptr<UploadStage> stage);
// The same for a working folder of the core, through its general gate.
UploadResolver resolve_upload(const BridgeCore& core, std::string folder, std::uint64_t limit,
                              std::shared_ptr<UploadStage> stage);

}  // namespace uploads
}  // namespace qvn
