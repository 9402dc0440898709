/*
 * Checks the exact JSON text of a BridgeResult. Each case starts from success or failure, sets
 * fields through the helper with, and is compared with a literal text, so a field left unset has
 * to be missing, not null. The alternatives of ToolOutput appear as members beside ok, with no
 * enclosing "output" key.
 */
#include "core/tool_output.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;

// Works on its own copy and returns it, so that a case can build a changed result in one
// expression inside the table.
BridgeResult with(BridgeResult r, auto&& set) {
  set(r);
  return r;
}

// Only the code varies between cases. With nullopt the "code" key disappears from the rendered
// object while the other keys stay.
Diagnostic diag(std::optional<std::string> code) {
  return Diagnostic{"src/a.ts", 3, 5, "error", "Type 'x' is not assignable.", "tsc", std::move(code)};
}

// Each result renders as exactly this compact text: present fields only, keys in byte order.
TEST(BridgeResult, RendersPresentFieldsInKeyOrder) {
  const struct {
    const char* name;
    BridgeResult result;
    std::string text;
  } cases[] = {
      {"success", BridgeResult::success(), R"({"ok":true})"},
      {"failure", BridgeResult::failure("없음: a.txt"), R"({"error":"없음: a.txt","ok":false})"},
      {"negative exit code", with(BridgeResult::success(), [](auto& r) { r.exitCode = -1; }),
       R"({"exitCode":-1,"ok":true})"},
      {"empty entries", with(BridgeResult::success(), [](auto& r) { r.entries.emplace(); }),
       R"({"entries":[],"ok":true})"},
      {"false flags are written",
       with(BridgeResult::success(), [](auto& r) { r.truncated = false; r.kept = false; r.timedOut = false; }),
       R"({"kept":false,"ok":true,"timedOut":false,"truncated":false})"},
      {"rejected", with(BridgeResult::failure("x"), [](auto& r) { r.rejected = RejectReason::duplicate; }),
       R"({"error":"x","ok":false,"rejected":"duplicate"})"},
      {"empty diagnostics",
       with(BridgeResult::success(), [](auto& r) { r.output = ToolOutput{ToolOutput::Diagnostics{{}, "none"}}; }),
       R"({"diagnostics":[],"ok":true,"serverKind":"none"})"},
      {"diagnostics with and without code",
       with(BridgeResult::success(),
            [](auto& r) { r.output = ToolOutput{ToolOutput::Diagnostics{{diag("TS2322"), diag({})}, "tsc"}}; }),
       R"({"diagnostics":[{"code":"TS2322","col":5,"line":3,"message":"Type 'x' is not assignable.","path":"src/a.ts","severity":"error","source":"tsc"},)"
       R"({"col":5,"line":3,"message":"Type 'x' is not assignable.","path":"src/a.ts","severity":"error","source":"tsc"}],"ok":true,"serverKind":"tsc"})"},
      {"code navigation matches",
       with(BridgeResult::success(),
            [](auto& r) { r.output = ToolOutput{ToolOutput::CodeNav{{std::vector<std::string>{}, false, 0}}}; }),
       R"({"codeNav":{"matches":[],"truncated":false},"ok":true})"},
      {"code navigation files",
       with(BridgeResult::success(),
            [](auto& r) {
              // The element type of the vector selects the key: strings give "matches",
              // CodeNavFile gives "files". The last number is the skipped count, written here as 1
              // but left out in the case before, where it is 0. The truncated flag is written
              // there even though it is false.
              r.output = ToolOutput{ToolOutput::CodeNav{{std::vector<CodeNavFile>{{"a.ts", 2}}, true, 1}}};
            }),
       R"({"codeNav":{"files":[{"lines":2,"path":"a.ts"}],"skipped":1,"truncated":true},"ok":true})"},
      {"test runner", with(BridgeResult::success(), [](auto& r) { r.output = ToolOutput{ToolOutput::TestRunner{"vitest"}}; }),
       R"({"ok":true,"testRunner":"vitest"})"},
      {"policy block keeps its value, keys sorted",
       with(BridgeResult::success(),
            [](auto& r) {
              // The input has the keys as kind, host, action and the output as action, host, kind.
              // The null host is kept, because leaving out unset fields applies to the result's
              // own members and not to the contents of this value.
              r.policyBlock = Value::parse(R"({"kind":"user_control","host":null,"action":"click"})");
            }),
       R"({"ok":true,"policyBlock":{"action":"click","host":null,"kind":"user_control"}})"},
      {"every plain field",
       with(BridgeResult::failure("e"),
            [](auto& r) {
              // The order of assignment has no effect: branch is set ninth but comes first in the
              // text. The output member stays unset, so no diagnostics, codeNav or testRunner key
              // appears.
              r.content = "c";
              r.entries = std::vector<std::string>{"a", "b/"};
              r.truncated = true;
              r.timedOut = true;
              r.rejected = RejectReason::expired;
              r.stdout = "o";
              r.stderr = "s";
              r.worktreeRel = ".quorvane/worktrees/t";
              r.branch = "qvn-task/t";
              r.exitCode = 126;
              r.kept = true;
              r.ignoredOnly = false;
              r.userControl = true;
              // policyBlock takes any JSON value, here a plain string where the case before had an
              // object.
              r.policyBlock = "p";
            }),
       R"({"branch":"qvn-task/t","content":"c","entries":["a","b/"],"error":"e","exitCode":126,"ignoredOnly":false,)"
       R"("kept":true,"ok":false,"policyBlock":"p","rejected":"expired","stderr":"s","stdout":"o","timedOut":true,)"
       R"("truncated":true,"userControl":true,"worktreeRel":".quorvane/worktrees/t"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump_compact(c.result.to_json()), c.text) << c.name;
  }
}

}  // namespace
}  // namespace qvn
