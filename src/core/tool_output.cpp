#include "core/tool_output.hpp"

#include <utility>

namespace qvn {
namespace {

using Value = nlohmann::json;

template <typename T>
void put(Value& out, const char* key, const std::optional<T>& field) {
  if (field) out[key] = *field;
}

void put_output(Value& out, const ToolOutput& output) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ToolOutput::Diagnostics>) {
          Value list = Value::array();
          for (const auto& d : v.diagnostics) list.push_back(d.to_json());
          out["diagnostics"] = std::move(list);
          out["serverKind"] = v.serverKind;
        } else if constexpr (std::is_same_v<V, ToolOutput::CodeNav>) {
          out["codeNav"] = v.result.to_json();
        } else {
          out["testRunner"] = v.name;
        }
      },
      output.value);
}

}  // namespace

Value CodeNavResult::to_json() const {
  Value out = Value::object();
  if (const auto* matches = std::get_if<std::vector<std::string>>(&found)) {
    out["matches"] = *matches;
  } else {
    Value files = Value::array();
    for (const auto& f : std::get<std::vector<CodeNavFile>>(found)) {
      files.push_back(Value{{"lines", f.lines}, {"path", f.path}});
    }
    out["files"] = std::move(files);
  }
  if (skipped > 0) out["skipped"] = skipped;
  out["truncated"] = truncated;
  return out;
}

BridgeResult BridgeResult::success() {
  BridgeResult r;
  r.ok = true;
  return r;
}

BridgeResult BridgeResult::failure(std::string text) {
  BridgeResult r;
  r.error = std::move(text);
  return r;
}

Value BridgeResult::to_json() const {
  Value out = Value::object();
  out["ok"] = ok;
  put(out, "content", content);
  if (entries) out["entries"] = *entries;  // an empty list stays an empty array
  put(out, "error", error);
  put(out, "truncated", truncated);
  put(out, "timedOut", timedOut);
  if (rejected) out["rejected"] = std::string(tool_output::reject_text(*rejected));
  put(out, "stdout", stdout);
  put(out, "stderr", stderr);
  put(out, "worktreeRel", worktreeRel);
  put(out, "branch", branch);
  put(out, "exitCode", exitCode);
  put(out, "kept", kept);
  put(out, "ignoredOnly", ignoredOnly);
  if (output) put_output(out, *output);
  put(out, "userControl", userControl);
  put(out, "policyBlock", policyBlock);
  return out;
}

namespace tool_output {

std::string_view reject_text(RejectReason reason) {
  return reason == RejectReason::expired ? "expired" : "duplicate";
}

}  // namespace tool_output
}  // namespace qvn
