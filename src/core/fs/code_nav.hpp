#pragma once
// Code navigation: searching a folder's text files for lines that match a JavaScript regular
// expression ("grep") and listing them with their line counts ("files"), without running any
// command. One request is one blocking call, bounded everywhere: by a time budget checked
// between directories, files and lines and inside long matches, by the number of files walked,
// results and matches per file, by file size and by the pattern's backtracking.
//
// Dependency and build trees are never entered, links are never followed below the start path,
// and files whose names look like secrets are never read (only counted).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "core/fs/folder.hpp"
#include "core/js/glob.hpp"
#include "core/msg.hpp"
#include "core/tool_output.hpp"

namespace qvn::code_nav {

// Returns true once the request's time is spent. Called often, also from inside the regex engine.
using StopFn = std::function<bool()>;

inline constexpr std::size_t kMaxPatternUnits = 500;
inline constexpr std::size_t kMaxResults = 400;
inline constexpr std::size_t kMaxMatchesPerFile = 20;
inline constexpr std::size_t kMaxMatchUnits = 300;
inline constexpr std::size_t kMaxWalkFiles = 4000;
inline constexpr std::size_t kMaxFileBytes = 0x80000;
inline constexpr std::size_t kBinaryProbeBytes = 8192;
inline constexpr std::size_t kMaxBacktrack = 0xFFFFF;

inline constexpr std::string_view kUnsupportedOp = "지원하지 않는 code_nav op: ";
inline constexpr std::string_view kPatternRequired = "pattern 이 필요합니다";
inline constexpr std::string_view kBacktrackExceeded =
    "정규식 판정이 너무 깊어 중단했습니다 (역추적 한도 초과) — 패턴을 단순하게 바꾸세요";
// "pattern 이 너무 깁니다 (500자 이하)".
std::string pattern_too_long();

// Names that look like secrets (keys, credentials, ".env" files). The globs are parsed once, on
// first use, and matched against entry names without regard to ASCII case.
struct SecretGlobs {
  std::span<const Glob> globs() const;
  bool matches(std::string_view name) const;
};
inline constexpr SecretGlobs SECRET_GLOBS{};

// Entry names passed over without being counted: version control, dependency and build output.
bool is_skipped_name(std::string_view name);

struct Walk {
  std::vector<std::string> files;  // relative to the base, in UTF-16 code-unit order
  std::uint64_t skipped = 0;       // entries (or the start path) passed over as secrets
  bool truncated = false;          // the walk stopped early
};

// The text files to look at below `start` (a directory, walked depth first without following
// links, or a single file). Never fails: what cannot be read yields nothing.
Walk walk_files(std::string_view base, std::string_view start, const StopFn& should_stop);

// The file's text (invalid UTF-8 replaced by U+FFFD); absent for anything but a readable regular
// file of at most kMaxFileBytes whose first kBinaryProbeBytes hold no NUL byte.
std::optional<std::string> read_text(std::string_view path);

// Answers one request: "grep" or "files" below `start`, an absolute path already confined to
// `base`. The start is opened below the base's descriptor and must lie inside the base; the walk
// goes on from what was opened. Failures are the texts the service shows.
Expected<CodeNavResult> run(const Folder& base, std::string_view start, const BridgeMsg& request,
                            const StopFn& should_stop);
// The same for a base named by its path text, opened for the one call.
Expected<CodeNavResult> run(std::string_view base, std::string_view start, const BridgeMsg& request,
                            const StopFn& should_stop);

// The result limit of "grep": ceil(max_results) for a positive finite value, at most kMaxResults.
std::size_t result_limit(std::optional<double> max_results);

}  // namespace qvn::code_nav
