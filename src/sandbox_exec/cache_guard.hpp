#pragma once
// Places inside the writable home caches whose content the user's own programs run or source
// later, outside the sandbox: the commands cargo installs on the user's PATH and the environment
// file shells source, cargo's and Maven's configuration, Gradle's init scripts, properties and
// wrapper distributions, Maven's toolchains and wrapper, pre-commit's hook environments, yarn's
// global commands. They are
// read-only to commands, whether they exist at the start or not:
// - existing ones are bound read-only;
// - in the caches whose own entries are such places (~/.cargo, ~/.gradle, ~/.m2), no entry can be
//   made, removed or renamed directly inside the cache where the kernel has Landlock: only the
//   entries that exist at the start stay writable, with everything below them;
// - elsewhere (~/.cache and ~/.yarn, which other programs fill freely) and without Landlock, one that a
//   command creates is moved aside once it ends, like an absent protected git entry.
// Everything else in the caches stays writable: a package the user's next build takes from the
// cache is the command's to write.

#include <string>
#include <vector>

#include "sandbox_exec/profile.hpp"

namespace qvn::sandbox_exec {

struct CacheGuard {
  std::vector<std::string> read_only;  // existing ones and the names watched when absent
  std::vector<std::string> sealed;     // caches where no entry may be made directly inside
};

// The guarded places of the caches the profile lets be written, for the home folder `home`.
CacheGuard cache_guard(const Profile& profile, const std::string& home);

// The rule that denies writing the guarded places (nothing when there are none).
void add_cache_rules(Profile& profile, const CacheGuard& guard);

// The entries of a sealed cache that stay writable: those that exist now, but the guarded ones
// and links.
std::vector<std::string> writable_entries(const std::string& cache, const CacheGuard& guard);

}  // namespace qvn::sandbox_exec
