/*
 * Finds the installation folders of this application and of its predecessor, which is expected
 * beside it. A neighbouring folder counts only when its manifest, read through a size-limited
 * reader, carries the expected identifier. The two lookups exclude each other: url accepts a real
 * directory, linked accepts a symbolic link and answers with its resolved target.
 */
#include "app/legacy_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/fs_io.hpp"
#include "base/json.hpp"

namespace qvn::app {

namespace {

constexpr std::size_t kManifestLimit = 64 * 1024;

}  // namespace

// The checks use the open descriptor, so they apply to the same file that is then read, even if
// the path is replaced meanwhile. The limit is passed on to the read because the file may grow
// after fstat.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  auto fd = fs_io::open(path.string(), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  auto text = fs_io::read_all(fd->get(), limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::filesystem::path> LegacyBundleLocator::own_bundle(const std::filesystem::path& executable) {
  const auto bin = executable.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  auto bundle = bin.parent_path();
  const std::string name = bundle.filename().string();
  // The name needs something before the suffix: "X.app" passes with five characters, ".app" alone
  // does not.
  if (name.size() <= 4 || name.substr(name.size() - 4) != ".app") return std::nullopt;
  return bundle;
}

namespace {

// Whether the folder's manifest names the predecessor's identifier.
bool names_predecessor(const std::filesystem::path& folder) {
  const auto text = read_small_file(folder / LegacyIdentity::kManifest, kManifestLimit);
  if (!text) return false;
  const auto manifest = json::parse(*text);
  if (!manifest || !manifest->is_object()) return false;
  const auto id = manifest->find("id");
  return id != manifest->end() && id->is_string() && id->get<std::string>() == LegacyIdentity::kBundleId;
}

}  // namespace

std::optional<std::filesystem::path> LegacyBundleLocator::url(const std::filesystem::path& new_bundle) {
  auto candidate = new_bundle.parent_path() / LegacyIdentity::kFolderName;
  // Only a folder of its own: a symbolic link may lead to any folder with such a manifest, whose
  // programs the migration would then stop.
  struct stat st {};
  // lstat describes the entry itself, so a link fails S_ISDIR here even when it leads to a
  // directory.
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (!names_predecessor(candidate)) return std::nullopt;
  return candidate;
}

std::optional<std::filesystem::path> LegacyBundleLocator::linked(const std::filesystem::path& new_bundle) {
  const auto candidate = new_bundle.parent_path() / LegacyIdentity::kFolderName;
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  const auto target = fs_io::realpath(candidate.string());
  // The resolved target is examined again, since a link may also lead to a plain file.
  if (!target || ::lstat(target->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (!names_predecessor(*target)) return std::nullopt;
  return std::filesystem::path(*target);
}

}  // namespace qvn::app
