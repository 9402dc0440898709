/*
 * Turns a fixed table of cache names into concrete paths under one home folder, and the sandbox
 * setup draws on those paths. cache_guard comes first: it drops caches the profile does not let be
 * written and gathers the guarded and sealed paths. Its result then feeds add_cache_rules, which
 * denies writing them, and writable_entries, which lists what else in a cache may stay writable.
 * Folders are read at call time, so later entries are not seen.
 */
#include "sandbox_exec/cache_guard.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace qvn::sandbox_exec {

namespace {

// One guarded name in a cache: a pattern with at most one "*", and the names watched while
// nothing matches it.
struct Guarded {
  std::string_view cache;  // home-relative
  std::string_view pattern;
  std::array<std::string_view, 2> absent;
};

// Rows of one cache stay together, so that cache_guard can reuse a single folder listing for them.
constexpr std::array<Guarded, 13> kGuarded = {{
    {".cargo", "bin", {"bin"}},
    {".cargo", "env*", {"env"}},
    {".cargo", "config*", {"config", "config.toml"}},
    {".gradle", "init.d", {"init.d"}},
    {".gradle", "init.gradle*", {"init.gradle", "init.gradle.kts"}},
    {".gradle", "wrapper", {"wrapper"}},
    {".gradle", "gradle.properties", {"gradle.properties"}},
    {".m2", "settings*.xml", {"settings.xml", "settings-security.xml"}},
    {".m2", "extensions.xml", {"extensions.xml"}},
    {".m2", "toolchains.xml", {"toolchains.xml"}},
    {".m2", "wrapper", {"wrapper"}},
    {".cache", "pre-commit", {"pre-commit"}},
    {".yarn", "bin", {"bin"}},
}};

// Caches whose own entries are guarded places and that their programs fill below their entries.
constexpr std::array<std::string_view, 3> kSealed = {".cargo", ".gradle", ".m2"};

bool matches(std::string_view pattern, std::string_view name) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return name == pattern;
  const std::string_view head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  // The length check keeps head and tail from sharing characters: without it "a*a" would match the
  // name "a". The star may stand for nothing, so "env*" matches "env".
  return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

// The names in `dir` now, links and all; empty when it cannot be listed.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  const auto close_dir = [](DIR* d) { ::closedir(d); };
  const std::unique_ptr<DIR, decltype(close_dir)> d(::opendir(dir.c_str()), close_dir);
  if (!d) return out;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    // The name is copied because the next readdir may overwrite the entry.
    if (name != "." && name != "..") out.emplace_back(name);
  }
  return out;
}

// Keeps first-seen order. Duplicates are normal: an existing "env" comes once from the "env*"
// match and once from the absent names.
bool add_once(std::vector<std::string>& v, std::string s) {
  if (std::find(v.begin(), v.end(), s) != v.end()) return false;
  v.push_back(std::move(s));
  return true;
}

}  // namespace

CacheGuard cache_guard(const Profile& profile, const std::string& home) {
  CacheGuard guard;
  // Without a home the paths would start at the root, as in "/.cargo".
  if (home.empty()) return guard;
  std::string listed_cache;
  std::vector<std::string> names;
  for (const Guarded& g : kGuarded) {
    const std::string cache = normalize(home + "/" + std::string(g.cache));
    if (!interior_access(profile, cache).write) continue;
    if (std::find(kSealed.begin(), kSealed.end(), g.cache) != kSealed.end()) add_once(guard.sealed, cache);
    // Only a pattern needs the cache's entries; a plain name is guarded present or absent alike.
    if (g.pattern.find('*') != std::string_view::npos) {
      if (cache != listed_cache) {
        names = names_in(cache);
        listed_cache = cache;
      }
      for (const auto& name : names) {
        if (matches(g.pattern, name)) add_once(guard.read_only, cache + "/" + name);
      }
    }
    for (const auto name : g.absent) {
      // A row with one absent name leaves the second slot empty; adding it would guard the cache
      // folder's own path with a slash appended.
      if (!name.empty()) add_once(guard.read_only, cache + "/" + std::string(name));
    }
  }
  return guard;
}

void add_cache_rules(Profile& profile, const CacheGuard& guard) {
  if (guard.read_only.empty()) return;
  Rule deny{false, kWrite, {}};
  for (const auto& p : guard.read_only) deny.filters.push_back({true, p});
  profile.rules.push_back(std::move(deny));
}

// Guarded entries are found by comparing whole strings, so `cache` must be spelled as in
// `guard.sealed`. An entry gone since the listing is left out.
std::vector<std::string> writable_entries(const std::string& cache, const CacheGuard& guard) {
  std::vector<std::string> out;
  for (const auto& name : names_in(cache)) {
    const std::string path = cache + "/" + name;
    struct stat st {};
    if (std::find(guard.read_only.begin(), guard.read_only.end(), path) != guard.read_only.end() ||
        ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
      continue;
    out.push_back(path);
  }
  return out;
}

}  // namespace qvn::sandbox_exec
