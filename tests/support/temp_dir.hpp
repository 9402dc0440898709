#pragma once
// A temporary folder for one test, removed with everything in it when the object goes away.

#include <filesystem>
#include <string>

namespace qvn::test {

class TempDir {
 public:
  TempDir();
  // A folder below `parent` instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's real path (no links), so results computed from real paths compare equal.
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Writes a file (creating its parent folders) and returns its path.
  std::filesystem::path write(const std::filesystem::path& rel, const std::string& content) const;
  std::string read(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path path_;
};

// A parent folder for fixtures that must lie outside every temporary area (/tmp, /var/tmp,
// /dev/shm, $TMPDIR), which sandbox profiles leave writable: `preferred`, else a folder named
// `name` in the user's cache folder or in /var/cache, the first of them that every user can reach
// (else the first at all). Created if missing; throws when there is no such folder or it cannot
// be made.
std::filesystem::path outside_temp_areas(const std::filesystem::path& preferred, const std::string& name);

}  // namespace qvn::test
