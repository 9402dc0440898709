/*
 * Gives tests a folder of their own that is removed with its object, and finds a lasting folder
 * for fixtures that must not lie in a temporary area. TempDir makes its folder under a parent, and
 * write() and read() work relative to it. outside_temp_areas() filters a short list of candidates
 * by location, then prefers one that other users can reach.
 */
#include "temp_dir.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace qvn::test {

namespace fs = std::filesystem;

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& parent) {
  fs::create_directories(parent);
  // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the real
  // name.
  std::string pattern = (parent / "qvn-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Links in the parent are resolved here, so the path compares equal to one that tested code has
  // resolved itself.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are left out because permissions() follows them and would change a folder outside this
    // one. The rights are added before the iterator moves on and opens the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

// Missing parent folders are made and an existing file is replaced. An absolute `rel` would take
// the place of path_ altogether.
fs::path TempDir::write(const fs::path& rel, const std::string& content) const {
  const fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

// A missing file reads as an empty string, not as an error.
std::string TempDir::read(const fs::path& rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Compares whole path components, so /tmp2/x is not under /tmp, while /tmp itself is. Only the
// area is resolved here; the caller must pass a resolved path.
bool under(const fs::path& path, const fs::path& area) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(area, ec);
  if (ec || real.empty()) return false;
  const auto [end, rest] = std::mismatch(real.begin(), real.end(), path.begin(), path.end());
  return end == real.end();
}

bool in_temp_area(const fs::path& path) {
  std::vector<fs::path> areas = {"/tmp", "/var/tmp", "/dev/shm"};
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') areas.emplace_back(t);
  // Unlike canonical, this accepts a path whose last parts do not exist yet.
  const fs::path real = fs::weakly_canonical(path);
  return std::any_of(areas.begin(), areas.end(), [&](const fs::path& a) { return under(real, a); });
}

// Whether every user may pass through the folders above `path`, as an unprivileged re-run of a
// test must to reach its fixtures.
bool open_to_all(const fs::path& path) {
  const fs::path real = fs::weakly_canonical(path);
  // Starts at the parent, since the folder itself may still have to be made. Parents that do not
  // exist fail stat and are passed over.
  for (fs::path p = real.parent_path();; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) return false;
    // The root's parent is the root itself, so without this test the loop would not end.
    if (p == p.root_path() || p.empty()) return true;
  }
}

}  // namespace

// Candidates are tried in the order they are added. With a preferred folder under /tmp and HOME at
// a /root closed to others, the first is dropped, the second is not reachable, and /var/cache/NAME
// is chosen.
fs::path outside_temp_areas(const fs::path& preferred, const std::string& name) {
  std::vector<fs::path> candidates = {preferred};
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    candidates.push_back(fs::path(home) / ".cache" / name);
  candidates.push_back(fs::path("/var/cache") / name);
  std::erase_if(candidates, [](const fs::path& c) { return in_temp_area(c); });
  if (candidates.empty()) throw std::runtime_error("no folder outside the temporary areas for " + name);
  // One that every user can reach when there is one (a checkout in root's home or under /tmp
  // otherwise leaves the unprivileged re-runs without their fixtures).
  const auto reachable = std::find_if(candidates.begin(), candidates.end(), open_to_all);
  // With no reachable candidate the first one left is used, which still serves tests that keep
  // their user.
  const fs::path chosen = reachable != candidates.end() ? *reachable : candidates.front();
  fs::create_directories(chosen);
  return chosen;
}

}  // namespace qvn::test
