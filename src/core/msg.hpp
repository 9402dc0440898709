#pragma once
// One tool request as the service sends it. The service is written against JavaScript, so the
// members are read the way a JavaScript reader of the same object reads them: a falsy value
// counts as not given, and a value of the wrong type is remembered (not refused here) so that
// dispatch can refuse the whole request naming the first wrong-typed field.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvn {

enum class ToolKind : std::uint8_t {
  exec = 0,
  read = 1,
  write = 2,
  list = 3,
  listAll = 4,
  delete_ = 5,
  task_end = 6,
  worktree = 7,
  folders = 8,
  lsp_diagnostics = 9,
  code_nav = 10,
  test_runner = 11,
  browser = 12,
  unknown = 255,
};

struct BridgeMsg {
  // Longest `paths` list taken from a request; later elements are not looked at.
  static constexpr std::size_t kMaxPaths = 60;
  // Deepest nesting of arrays and objects accepted in the values kept as received (`actions`,
  // `sitePolicy`, `approvedHosts`, `approvedUploads`); deeper values are reported as wrong-typed
  // so that no consumer walks them recursively.
  static constexpr std::size_t kMaxNesting = 200;

  ToolKind kind = ToolKind::unknown;
  std::optional<std::string> path;
  std::optional<std::string> folder;
  std::optional<std::string> contentB64;
  std::optional<std::string> command;
  std::optional<std::string> op;
  std::optional<std::string> taskId;
  std::string pattern;
  std::optional<std::string> glob;
  std::optional<double> maxResults;
  std::vector<std::optional<std::string>> paths;
  std::optional<std::string> reqId;
  std::optional<double> expiresAt;
  bool ignoreCase = false;
  std::optional<nlohmann::json> actions;
  std::optional<nlohmann::json> sitePolicy;
  std::optional<nlohmann::json> approvedHosts;
  std::optional<nlohmann::json> approvedUploads;

  // The kind and the op as JavaScript's String would print them, for refusal texts.
  std::string kind_text = "undefined";
  std::string op_text = "undefined";
  // Wire key of the first wrong-typed member, in lookup order.
  std::optional<std::string_view> bad_field;

  // Never fails; a value that is not an object reads as an object without members.
  static BridgeMsg from_json(const nlohmann::json& value);
  // The same, moving the content of a write out of the value instead of copying it.
  static BridgeMsg from_json(nlohmann::json&& value);
};

namespace msg {

// What String gives for a falsy scalar, by its JSON type alone: "null", "false", "0", else "".
std::string js_falsy_text(nlohmann::json::value_t type);

// The wire name of a kind ("listAll", "task_end"); "unknown" has none and gives "".
std::string_view kind_name(ToolKind kind);

// The kind with exactly this wire name (case matters), else ToolKind::unknown.
ToolKind kind_from_name(std::string_view name);

}  // namespace msg
}  // namespace qvn
