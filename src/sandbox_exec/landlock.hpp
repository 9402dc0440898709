#pragma once
// The Landlock layer applied inside the mount sandbox, just before the program starts: a write
// allow-list, reads of files granted to what exists at the start, TCP bind/connect denial and
// abstract-socket and signal scoping, as far as the running kernel's Landlock version supports
// them.

#include <optional>
#include <string>
#include <vector>

namespace qvn::sandbox_exec {

struct LandlockLayer {
  bool restrict_writes = false;
  std::vector<std::string> writable;  // written with everything below them
  // Folders whose files (at any depth) may be written, but in which no entry may be made, removed
  // or renamed directly: their entries that stay writable are in `writable`.
  std::vector<std::string> sealed;
  // Reads of files are granted by a walk from "/" through `read_walk`: every entry of a walked
  // folder that exists at the start is granted with everything below it, except the walked
  // folders themselves (walked in turn) and `read_skip`. What appears later directly in a walked
  // folder cannot be read.
  bool restrict_reads = false;
  std::vector<std::string> read_walk;
  std::vector<std::string> read_skip;
  bool deny_tcp = false;
  bool scope = false;  // abstract Unix sockets and signals stay inside the sandbox
  friend bool operator==(const LandlockLayer&, const LandlockLayer&) = default;
};

// The kernel's Landlock ABI version, asked once: 0 only when the kernel answers that it has no
// Landlock (not built in, or switched off at boot); nothing for any other failure of the question,
// which the launcher treats as a failure to set up the sandbox, never as "no Landlock".
std::optional<int> landlock_abi();

// Which restrictions the kernel can take over from the mount layer.
inline bool landlock_restricts_writes(int abi) { return abi >= 1; }
inline bool landlock_restricts_reads(int abi) { return abi >= 1; }
inline bool landlock_denies_tcp(int abi) { return abi >= 4; }
inline bool landlock_scopes(int abi) { return abi >= 6; }

// Restricts the calling process (and everything it starts); returns an error text on failure.
std::optional<std::string> apply_landlock(const LandlockLayer& layer, int abi);

}  // namespace qvn::sandbox_exec
