#pragma once
// What the launcher hands its second stage (started by bubblewrap inside the sandbox): the Landlock
// ABI the kernel answered, the Landlock layer, and the checks of the finished layout. It travels
// as text in a sealed memory file, one item a line (profile paths hold no line feeds).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox_exec/layout_check.hpp"
#include "sandbox_exec/landlock.hpp"

namespace qvn::sandbox_exec {

struct StageSpec {
  int abi = 0;
  LandlockLayer layer;
  std::vector<LayoutCheck> checks;
  friend bool operator==(const StageSpec&, const StageSpec&) = default;
};

std::string encode(const StageSpec& instructions);

// Nothing for a text that is not exactly what `encode` writes.
std::optional<StageSpec> decode(std::string_view text);

}  // namespace qvn::sandbox_exec
