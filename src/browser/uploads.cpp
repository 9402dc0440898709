/*
 * Turns the file names of an upload action into private copies and returns the paths of those
 * copies. A resolver made by `resolve_upload` runs `stage_upload_files` through the gate. That
 * first resolves the elements with `resolve_one`, which checks the name's form, opens the file
 * beneath the pinned folder and checks what it opened; then it passes the open descriptors to
 * `UploadStage::add` for copying. The stage makes its folder on the first `add`, shares it between
 * later calls and removes it when destroyed.
 */
#include "browser/uploads.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "base/fs_io.hpp"
#include "base/utf.hpp"
#include "browser/defs.hpp"
#include "browser/downloads.hpp"
#include "core/core.hpp"
#include "core/fs/confined.hpp"
#include "core/fs/scope.hpp"
#include "core/js/js_text.hpp"
#include "core/js/node_error.hpp"
#include "core/js/node_path.hpp"

namespace qvn {

namespace {

using Value = nlohmann::json;

constexpr std::string_view kNeedFiles = "uploadFile 액션에는 files(폴더 기준 상대 경로 배열)가 필요합니다";
constexpr std::string_view kEmptyName = "업로드할 파일 이름이 비어 있습니다";
// This text and the ones below end in a colon and a space because `with` appends the name as the
// request gave it.
constexpr std::string_view kRelativeOnly = "폴더 기준 상대 경로만 올릴 수 있습니다: ";
constexpr std::string_view kOutside = "폴더 밖 파일은 올릴 수 없습니다: ";
constexpr std::string_view kHidden = "숨김 파일은 올릴 수 없습니다: ";
constexpr std::string_view kMissing = "파일이 없습니다: ";
constexpr std::string_view kNotFile = "파일이 아닙니다: ";

std::string with(std::string_view text, std::string_view name) { return std::string(text) + std::string(name); }

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The text split at every "/" and "\".
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last segment is added too: "a//b" gives "a", "" and
  // "b".
  for (std::size_t n = 0; n <= text.size(); ++n) {
    if (n == text.size() || text[n] == '/' || text[n] == '\\') {
      out.push_back(text.substr(start, n - start));
      start = n + 1;
    }
  }
  return out;
}

std::string too_large(std::uint64_t size, std::uint64_t limit, std::string_view name) {
  return "파일이 너무 큽니다(" + std::to_string(size) + "b > " + std::to_string(limit) + "b): " + std::string(name);
}

// Where a canonical path lies, by the folder-relative rules: nothing when the file may go.
std::optional<std::string> placement_error(std::string_view real_folder, std::string_view canonical,
                                           std::string_view name) {
  // The real path is judged as well as the name, because a link with a plain name may lead
  // elsewhere. For folder /w, /x/f becomes "../x/f" and is outside, while /w/a/.env becomes
  // "a/.env" and is hidden. An empty result is the folder itself.
  const std::string rel = node_path::relative(real_folder, canonical);
  if (rel.empty() || rel.starts_with("..") || rel.starts_with("/")) return with(kOutside, name);
  if (upload_files::is_hidden(segments(rel))) return with(kHidden, name);
  return std::nullopt;
}

// A folder named by its path text, held open for one call.
Expected<Folder> pin(std::string_view folder) {
  auto opened = Folder::open(std::string(folder));
  if (!opened) return unexpected(node_error::format(opened.error(), "realpath", utf::sanitize_utf8(folder)));
  return std::move(*opened);
}

std::string temp_parent(const std::string& parent) {
  if (!parent.empty()) return parent;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

}  // namespace

UploadStage::UploadStage(std::string parent) : parent_(std::move(parent)) {}

UploadStage::~UploadStage() {
  // `dir_` is set only once an `add` has made the folder. Removal goes through a descriptor on the
  // parent, and its failure is ignored because a destructor cannot return it.
  if (!dir_) return;
  auto parent = fs_io::open(node_path::dirname(*dir_), O_PATH | O_DIRECTORY);
  if (parent) (void)confined::remove_entry(parent->get(), node_path::basename(*dir_), *dir_, {});
}

std::optional<std::string> UploadStage::folder() const {
  std::lock_guard lock(mu_);
  return dir_;
}

// The caller must hold `mu_`, as `add` does. Path and descriptor are set together at the end, so a
// failed attempt leaves both unset and the next `add` tries again.
Expected<int> UploadStage::ensure_folder() {
  if (dirfd_) return dirfd_.get();
  if (!parent_.empty()) {
    if (const auto ec = downloads::mkdir_private(parent_)) return unexpected(node_error::format(ec, "mkdir", parent_));
  }
  std::string templ = node_path::join({temp_parent(parent_), "qvn-upload-XXXXXX"});
  if (::mkdtemp(templ.data()) == nullptr) return unexpected(node_error::format(errno, "mkdtemp", templ));
  auto fd = fs_io::open(templ, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  // `dir_` is not set yet, so the destructor would not remove the new folder; it has to go here.
  if (!fd) {
    ::rmdir(templ.c_str());
    return unexpected(node_error::format(fd.error(), "open", templ));
  }
  dir_ = std::move(templ);
  dirfd_ = std::move(*fd);
  return dirfd_.get();
}

// Two sources named a.txt in batch 0 become 0/0/a.txt and 0/1/a.txt under the stage's folder. The
// lock is held through all the copying, so calls on one stage run one at a time.
Expected<std::vector<std::string>> UploadStage::add(std::vector<Source> sources, std::uint64_t limit) {
  std::lock_guard lock(mu_);
  auto root = ensure_folder();
  if (!root) return unexpected(std::move(root.error()));
  // Each call gets a subfolder of its own, so two files of one name (from different folders)
  // keep the name the page shows.
  const std::string batch = std::to_string(next_++);
  const std::string batch_path = node_path::join({*dir_, batch});
  if (::mkdirat(*root, batch.c_str(), 0700) != 0) return unexpected(node_error::format(errno, "mkdir", batch_path));
  // The caller gets all the paths or none: a failure at one file has the whole batch removed, with
  // the copies made before it. Earlier batches stay, and the batch number is not used again.
  const auto fail = [&](std::string text) -> Expected<std::vector<std::string>> {
    (void)confined::remove_entry(*root, batch, batch_path, {});
    return unexpected(std::move(text));
  };
  auto batch_fd = fs_io::open_at(*root, batch, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!batch_fd) return fail(node_error::format(batch_fd.error(), "open", batch_path));
  std::vector<std::string> paths;
  for (std::size_t n = 0; n < sources.size(); ++n) {
    const Source& src = sources[n];
    // One folder per file: two sources of one name stay apart.
    const std::string slot = std::to_string(n);
    const std::string slot_path = node_path::join({batch_path, slot});
    if (::mkdirat(batch_fd->get(), slot.c_str(), 0700) != 0) return fail(node_error::format(errno, "mkdir", slot_path));
    const std::string copy_path = node_path::join({slot_path, src.name});
    auto bytes = fs_io::read_all(src.fd.get(), limit, src.size);
    // The file may have grown since `resolve_one` measured it, so the limit applies again here.
    // The full size is not known at this point, so the message shows limit + 1: with a limit of 10
    // it reads 11b > 10b.
    if (!bytes && bytes.error() == EFBIG) return fail(too_large(limit + 1, limit, src.shown));
    if (!bytes) return fail(node_error::format(bytes.error(), "read", src.shown));
    auto out = fs_io::open(copy_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!out) return fail(node_error::format(out.error(), "open", copy_path));
    if (const int err = fs_io::write_all(out->get(), *bytes)) return fail(node_error::format(err, "write"));
    // Closed by hand because a write error may first show at close; `release` gives up ownership
    // so the descriptor is not closed twice. On Linux it is gone even after EINTR, so that does
    // not count as a failure.
    if (::close(out->release()) != 0 && errno != EINTR) return fail(node_error::format(errno, "write"));
    paths.push_back(copy_path);
  }
  return paths;
}

namespace upload_files {

// A lone "." counts as hidden too, so "./a.txt" is refused; empty segments are passed over.
bool is_hidden(const std::vector<std::string_view>& segs) {
  for (const auto s : segs) {
    if (!s.empty() && s.front() == '.') return true;
  }
  return false;
}

namespace {

// The element's text checked by its form: a relative name without ".." or hidden segments,
// joined with "/".
Expected<std::string> relative_name(const Value& element) {
  if (!element.is_string() || js_text::js_trim(element.get_ref<const std::string&>()).empty())
    return unexpected(std::string(kEmptyName));
  const std::string& name = element.get_ref<const std::string&>();
  // The blank test above ensures that `name` has a first character. Refused here are "/a", "\a"
  // and drive forms such as "C:a".
  if (name.front() == '/' || name.front() == '\\' || (name.size() >= 2 && ascii_letter(name[0]) && name[1] == ':'))
    return unexpected(with(kRelativeOnly, name));
  const auto segs = segments(name);
  // Comes before `is_hidden`, which would refuse ".." as well, but with the hidden-file message.
  for (const auto s : segs) {
    if (s == "..") return unexpected(with(kOutside, name));
  }
  if (is_hidden(segs)) return unexpected(with(kHidden, name));
  std::string joined;
  for (std::size_t n = 0; n < segs.size(); ++n) {
    if (n > 0) joined += '/';
    joined += segs[n];
  }
  return joined;
}

// The folder's real location now, as its descriptor tells.
Expected<std::string> real_of(const Folder& folder) {
  auto real = folder.real();
  if (!real) return unexpected(node_error::format(ENOENT, "realpath", utf::sanitize_utf8(folder.path())));
  return utf::sanitize_utf8(*real);
}

}  // namespace

Expected<UploadStage::Source> resolve_one(const Folder& folder, std::string_view real_folder, const Value& element,
                                          std::uint64_t limit) {
  auto joined = relative_name(element);
  if (!joined) return unexpected(std::move(joined.error()));
  const std::string& name = element.get_ref<const std::string&>();
  auto place = scope::safe_at(folder, *joined);
  if (!place) return unexpected(std::move(place.error()));
  // A path descriptor first, beneath the folder's own: a device or FIFO is never opened for
  // reading, and what is checked below is what the copy reads.
  auto node = fs_io::open_at(folder.fd(), folder.rel(*place), O_PATH);
  if (!node) return unexpected(with(kMissing, name));
  // The path is asked of the open descriptor, so the placement check judges where the opened file
  // really lies, not the name that led to it.
  const auto real = fs_io::fd_path(node->get());
  if (!real) return unexpected(with(kMissing, name));
  std::string canonical = utf::sanitize_utf8(*real);
  if (auto refused = placement_error(real_folder, canonical, name)) return unexpected(std::move(*refused));
  struct stat st {};
  if (::fstat(node->get(), &st) != 0) return unexpected(node_error::format(errno, "stat", canonical));
  if (!S_ISREG(st.st_mode)) return unexpected(with(kNotFile, name));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly the limit passes: with a limit of 10, size 10 goes and 11 is refused.
  if (size > limit) return unexpected(too_large(size, limit, name));
  auto fd = fs_io::reopen(node->get(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return unexpected(node_error::format(fd.error(), "open", canonical));
  // The copy is named after the real path, so a link a.txt to b.txt is copied as b.txt, while
  // messages keep the requested name. Braces evaluate left to right, so `basename` reads
  // `canonical` before it is moved from.
  return UploadStage::Source{std::move(*fd), node_path::basename(canonical), name, size, std::move(canonical)};
}

Expected<std::vector<UploadStage::Source>> resolve_upload_files(const Folder& folder, const Value* files,
                                                                std::uint64_t limit) {
  if (files == nullptr || !files->is_array() || files->empty()) return unexpected(std::string(kNeedFiles));
  if (files->size() > defs::kMaxUploadFiles)
    return unexpected("한 번에 올릴 수 있는 파일은 " + std::to_string(defs::kMaxUploadFiles) + "개까지입니다(" +
                      std::to_string(files->size()) + "개)");
  auto real_folder = real_of(folder);
  if (!real_folder) return unexpected(std::move(real_folder.error()));
  // Each source keeps a descriptor open until it is copied, so the count limit above also bounds
  // how many one call holds. One refused element ends the call and drops the sources gathered so
  // far.
  std::vector<UploadStage::Source> sources;
  for (const auto& element : *files) {
    auto source = resolve_one(folder, *real_folder, element, limit);
    if (!source) return unexpected(std::move(source.error()));
    sources.push_back(std::move(*source));
  }
  return sources;
}

// Checks without copying: the descriptors are dropped on return, and the paths are those of the
// original files.
Expected<std::vector<std::string>> resolve_upload_files(std::string_view folder, const Value* files,
                                                        std::uint64_t limit) {
  auto pinned = pin(folder);
  if (!pinned) return unexpected(std::move(pinned.error()));
  auto sources = resolve_upload_files(*pinned, files, limit);
  if (!sources) return unexpected(std::move(sources.error()));
  std::vector<std::string> paths;
  for (auto& source : *sources) paths.push_back(std::move(source.path));
  return paths;
}

Expected<std::vector<std::string>> stage_upload_files(const Folder& folder, const Value* files, std::uint64_t limit,
                                                      UploadStage& stage) {
  // The elements are all resolved before the stage is touched, so a refused file leaves no batch
  // folder behind.
  auto sources = resolve_upload_files(folder, files, limit);
  if (!sources) return unexpected(std::move(sources.error()));
  return stage.add(std::move(*sources), limit);
}

Expected<std::vector<std::string>> stage_upload_files(std::string_view folder, const Value* files, std::uint64_t limit,
                                                      UploadStage& stage) {
  auto pinned = pin(folder);
  if (!pinned) return unexpected(std::move(pinned.error()));
  return stage_upload_files(*pinned, files, limit, stage);
}

}  // namespace upload_files

namespace uploads {

namespace {

// Parameters by value: the frame owns them whatever happens to the callback object.
boost::asio::awaitable<Expected<std::vector<std::string>>> resolve_in_gate(Folder folder, FsGate gate,
                                                                          std::uint64_t limit,
                                                                          std::shared_ptr<UploadStage> stage,
                                                                          Value files) {
  // The closure owns the folder, the files and a share of the stage, so `&files` and `*stage` stay
  // valid for as long as the closure exists.
  auto op = [folder = std::move(folder), files = std::move(files), limit, stage = std::move(stage)]() {
    return upload_files::stage_upload_files(folder, &files, limit, *stage);
  };
  auto work = gate.run(std::string(upload_files::kLabel), std::move(op));
  co_return co_await std::move(work);
}

}  // namespace

UploadResolver resolve_upload(Folder folder, FsGate gate, std::uint64_t limit, std::shared_ptr<UploadStage> stage) {
  // The resolver can be called repeatedly: each call gets its own copies of the folder and gate,
  // while the shared stage gathers the uploads of all calls in one folder.
  return [folder = std::move(folder), gate = std::move(gate), limit, stage = std::move(stage)](Value files) {
    return resolve_in_gate(folder, gate, limit, stage, std::move(files));
  };
}

UploadResolver resolve_upload(const BridgeCore& core, Folder folder, std::uint64_t limit,
                              std::shared_ptr<UploadStage> stage) {
  return resolve_upload(std::move(folder), core.gate(), limit, std::move(stage));
}

}  // namespace uploads
}  // namespace qvn
