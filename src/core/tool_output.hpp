#pragma once
// The one answer to one tool request, and its rendering into the `result` object of a
// `bridge_result` frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostic.hpp"

namespace qvn {

// Why the request guard refused a request.
enum class RejectReason : std::uint8_t { expired = 0, duplicate = 1 };

// A line count of one file found by code navigation.
struct CodeNavFile {
  std::string path;
  std::uint64_t lines = 0;
  friend bool operator==(const CodeNavFile&, const CodeNavFile&) = default;
};

// The outcome of one code-navigation request: the match texts of "grep" or the files of "files".
struct CodeNavResult {
  std::variant<std::vector<std::string>, std::vector<CodeNavFile>> found;
  bool truncated = false;
  std::uint64_t skipped = 0;

  // Members "matches" or "files", "skipped" (only when above 0) and "truncated".
  nlohmann::json to_json() const;

  friend bool operator==(const CodeNavResult&, const CodeNavResult&) = default;
};

// Kind-specific structured output of a result.
struct ToolOutput {
  struct Diagnostics {
    std::vector<Diagnostic> diagnostics;
    std::string serverKind;  // "none", "tsc", "py_compile" or "tsc+py_compile"
    friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
  };
  struct CodeNav {
    CodeNavResult result;
    friend bool operator==(const CodeNav&, const CodeNav&) = default;
  };
  struct TestRunner {
    std::string name;
    friend bool operator==(const TestRunner&, const TestRunner&) = default;
  };

  std::variant<Diagnostics, CodeNav, TestRunner> value;

  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

struct BridgeResult {
  bool ok = false;
  std::optional<std::string> content;
  std::optional<std::vector<std::string>> entries;
  std::optional<std::string> error;
  std::optional<bool> truncated;
  std::optional<bool> timedOut;
  std::optional<RejectReason> rejected;
  std::optional<std::string> stdout;
  std::optional<std::string> stderr;
  std::optional<std::string> worktreeRel;
  std::optional<std::string> branch;
  std::optional<std::int32_t> exitCode;
  std::optional<bool> kept;
  std::optional<bool> ignoredOnly;
  std::optional<ToolOutput> output;
  std::optional<bool> userControl;
  std::optional<nlohmann::json> policyBlock;

  // `ok` true, nothing else.
  static BridgeResult success();
  // `ok` false and `error` the text, nothing else.
  static BridgeResult failure(std::string text);

  // An object with only the present fields, keys in byte order; never fails.
  nlohmann::json to_json() const;

  friend bool operator==(const BridgeResult&, const BridgeResult&) = default;
};

namespace tool_output {

// "expired" or "duplicate".
std::string_view reject_text(RejectReason reason);

}  // namespace tool_output
}  // namespace qvn
