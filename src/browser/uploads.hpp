#pragma once
// Files of the working folder handed to a file input of the page. The folder-relative names of
// an `uploadFile` action are resolved beneath the descriptor of the folder the request's dispatch
// checked (its path is never looked up again), refusing anything outside it, hidden, not a
// regular file or too large. The page never gets a path into the folder itself: each approved
// file is opened, checked through the open descriptor and copied into a private staging folder,
// and the copies' paths go to the browser. A folder or file swapped for a link meanwhile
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
#include "core/fs/folder.hpp"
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
    std::string path;   // the checked file's real path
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

// One element of `files` found beneath the folder's descriptor (links inside the folder
// followed), opened for reading and checked through that descriptor: its real path lies inside
// the folder's real location `real_folder` without a hidden segment, and it is a regular file
// within the limit. The copy reads exactly the file checked. Blocking.
Expected<UploadStage::Source> resolve_one(const Folder& folder, std::string_view real_folder,
                                          const nlohmann::json& element, std::uint64_t limit);

// Every file of the action's `files` (nullptr: absent) inside `folder`, in order, or the first
// refusal. Blocking. The overload taking a path text holds the folder open for the one call.
Expected<std::vector<UploadStage::Source>> resolve_upload_files(const Folder& folder, const nlohmann::json* files,
                                                                std::uint64_t limit);
Expected<std::vector<std::string>> resolve_upload_files(std::string_view folder, const nlohmann::json* files,
                                                        std::uint64_t limit);

// `resolve_upload_files`, then each file copied into `stage`; gives the copies' paths. Blocking.
Expected<std::vector<std::string>> stage_upload_files(const Folder& folder, const nlohmann::json* files,
                                                      std::uint64_t limit, UploadStage& stage);
Expected<std::vector<std::string>> stage_upload_files(std::string_view folder, const nlohmann::json* files,
                                                      std::uint64_t limit, UploadStage& stage);

}  // namespace upload_files

// The upload callback of a run: the action's `files` (null when absent) to the paths the browser
// is given, or a refusal text. Runs through the folder's general gate under "uploadFile".
using UploadResolver =
    std::function<boost::asio::awaitable<Expected<std::vector<std::string>>>(nlohmann::json files)>;

namespace uploads {

UploadResolver resolve_upload(Folder folder, FsGate gate, std::uint64_t limit, std::shared_ptr<UploadStage> stage);
// The same for a working folder of the core, through its general gate.
UploadResolver resolve_upload(const BridgeCore& core, Folder folder, std::uint64_t limit,
                              std::shared_ptr<UploadStage> stage);

}  // namespace uploads
}  // namespace qvn
