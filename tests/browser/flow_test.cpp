/*
 * Checks the layer that gives browser action lists `if` and `repeat`, from three sides: validation
 * of the list, translation of conditions to JavaScript expressions, and the runner that carries
 * the list out. Validation and translation are plain calls whose results are compared with exact
 * strings. The runner works through ScriptedHooks, which takes the browser's place: it logs what
 * it is asked in `calls` and takes condition answers from the queues in `answers`. A run is then
 * judged twice, by the records it returns and by the order of hook calls. Hooks serve a single
 * run, because answers are used up and calls pile up.
 */
#include "browser/flow.hpp"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/msg.hpp"
#include "support/run_async.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;

// These texts are compared whole, so a change of wording in the validator has to be repeated here.
// Each starts with a colon because fault() sets it directly behind the path.
constexpr std::string_view kNesting = ": if·repeat 은 2단계까지만 겹칠 수 있습니다";
// Both bounds are inclusive: 20 passes, 0 and 21 do not. A whole number written as 1.0 passes too,
// while 2.5, the string "3" and an absent `times` are refused.
constexpr std::string_view kTimes = ": repeat 의 times 는 1~20 정수여야 합니다";
constexpr std::string_view kBody = ": repeat 에는 비어 있지 않은 actions 배열이 필요합니다";
constexpr std::string_view kThen = ": if 에는 then 배열이 필요합니다";
constexpr std::string_view kElse = ": else 는 배열이어야 합니다";
// An absent condition gets this text as well, as does null below `not`; neither is taken as true
// or false.
constexpr std::string_view kCondObject = ": 조건은 객체여야 합니다";
// Covers too few kinds as well as too many: `{}` and `{"other":1}` get it, and so does `exists`
// together with `visible`.
constexpr std::string_view kOneKind = ": 조건에는 exists·visible·textIncludes·urlIncludes·not 중 하나만 넣으세요";

// Builds the full expected message: prefix, path, text. A path alternates positions and field
// names, so "0.else.1.then.0" is the first `then` item of the second `else` item of the first
// action.
std::string fault(std::string_view path, std::string_view text) {
  return std::string(flow::kErrorPrefix) + std::string(path) + std::string(text);
}

// Validation reports a single fault, the first it meets, so the order of its checks is part of
// what is tested. nullopt means the list was accepted.
TEST(FlowValidate, MessagesAndPaths) {
  // `click` and `ok_cond` are valid pieces, so a fault can only come from the part a case is
  // about. A leading `click` also moves the faulty item, which shows that the path follows the
  // position.
  const std::string click = R"({"type":"click","selector":"#a"})";
  const std::string ok_cond = R"({"exists":"#a"})";
  struct Case {
    std::string actions;
    std::optional<std::string> expected;
  };
  // Some cases hold two faults to fix which one wins. `times` 25 with an empty body reports
  // `times`; a bare `if` reports its condition, not its absent `then`; an item nested too deep
  // reports the nesting before its own contents. An empty `selector` is refused beside
  // `textIncludes` but ignored beside `urlIncludes`.
  const std::vector<Case> cases = {
      // Plain actions are not examined, however malformed.
      {R"([{"type":"click"}, 5, null, "x", {"no":"type"}])", std::nullopt},
      {"null", std::nullopt},
      {R"({"type":"fill"})", std::nullopt},
      // if
      {R"([{"type":"if","cond":)" + ok_cond + R"(,"then":[]}])", std::nullopt},
      {R"([{"type":"if","cond":)" + ok_cond + R"(}])", fault("0", kThen)},
      {R"([{"type":"if","cond":)" + ok_cond + R"(,"then":{}}])", fault("0", kThen)},
      {R"([)" + click + R"(,{"type":"if","cond":)" + ok_cond + R"(,"then":[],"else":5}])", fault("1", kElse)},
      {R"([{"type":"if","then":[]}])", fault("0.cond", kCondObject)},
      {R"([{"type":"if","cond":"#a","then":[]}])", fault("0.cond", kCondObject)},
      // repeat times
      {R"([{"type":"repeat","times":20,"actions":[)" + click + "]}]", std::nullopt},
      {R"([{"type":"repeat","times":1.0,"actions":[)" + click + "]}]", std::nullopt},
      {R"([{"type":"repeat","times":0,"actions":[)" + click + "]}]", fault("0", kTimes)},
      {R"([{"type":"repeat","times":21,"actions":[)" + click + "]}]", fault("0", kTimes)},
      {R"([{"type":"repeat","times":2.5,"actions":[)" + click + "]}]", fault("0", kTimes)},
      {R"([{"type":"repeat","times":"3","actions":[)" + click + "]}]", fault("0", kTimes)},
      {R"([{"type":"repeat","times":-1,"actions":[)" + click + "]}]", fault("0", kTimes)},
      {R"([)" + click + "," + click + R"(,{"type":"repeat","times":25,"actions":[]}])", fault("2", kTimes)},
      {R"([{"type":"repeat","actions":[)" + click + "]}]", fault("0", kTimes)},
      {R"([{"type":"repeat","times":2,"actions":[]}])", fault("0", kBody)},
      {R"([{"type":"repeat","times":2,"actions":{}}])", fault("0", kBody)},
      // until is named before while, both before the body
      {R"([{"type":"repeat","times":2,"actions":[{"type":"if"}],"while":{},"until":5}])", fault("0.until", kCondObject)},
      {R"([{"type":"repeat","times":2,"actions":[{"type":"if"}],"while":{}}])", fault("0.while", kOneKind)},
      {R"([{"type":"repeat","times":2,"actions":[)" + click + R"(,{"type":"if"}]}])", fault("0.actions.1.cond", kCondObject)},
      // nesting: an if inside a repeat is fine, a control item one level deeper is not
      {R"([{"type":"repeat","times":2,"actions":[{"type":"if","cond":)" + ok_cond + R"(,"then":[)" + click + "]}]}]",
       std::nullopt},
      {R"([{"type":"repeat","times":2,"actions":[{"type":"if","cond":)" + ok_cond +
           R"(,"then":[{"type":"repeat","times":1,"actions":[]}]}]}])",
       fault("0.actions.0.then.0", kNesting)},
      {R"([{"type":"if","cond":)" + ok_cond + R"(,"then":[],"else":[)" + click + R"(,{"type":"if","cond":)" + ok_cond +
           R"(,"then":[{"type":"if"}]}]}])",
       fault("0.else.1.then.0", kNesting)},
      // conditions
      {R"([{"type":"if","cond":{"exists":"#a","visible":"#a"},"then":[]}])", fault("0.cond", kOneKind)},
      {R"([{"type":"if","cond":{"other":1},"then":[]}])", fault("0.cond", kOneKind)},
      {R"([{"type":"if","cond":{"exists":""},"then":[]}])", fault("0.cond", ": exists 에는 빈 값이 아닌 문자열을 넣으세요")},
      {R"([{"type":"if","cond":{"visible":5},"then":[]}])", fault("0.cond", ": visible 에는 빈 값이 아닌 문자열을 넣으세요")},
      {R"([{"type":"if","cond":{"textIncludes":"a","selector":""},"then":[]}])",
       fault("0.cond", ": selector 에는 빈 값이 아닌 문자열을 넣으세요")},
      {R"([{"type":"if","cond":{"textIncludes":"a","selector":"#x"},"then":[]}])", std::nullopt},
      {R"([{"type":"if","cond":{"urlIncludes":"a","selector":""},"then":[]}])", std::nullopt},
      {R"([{"type":"if","cond":{"not":{"not":{"urlIncludes":"x"}}},"then":[]}])", std::nullopt},
      {R"([{"type":"if","cond":{"not":{"not":{"urlIncludes":""}}},"then":[]}])",
       fault("0.cond.not.not", ": urlIncludes 에는 빈 값이 아닌 문자열을 넣으세요")},
      {R"([{"type":"if","cond":{"not":null},"then":[]}])", fault("0.cond.not", kCondObject)},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const Value actions = Value::parse(c.actions);
    EXPECT_EQ(flow::validate(&actions), c.expected) << c.actions;
  }
  // A null pointer differs from the "null" case above, which passes the address of a JSON null.
  // Both count as nothing to validate.
  EXPECT_EQ(flow::validate(nullptr), std::nullopt);
}

// A condition nested far deeper than any request may carry is refused by validation, and neither
// the validation nor the parse before it uses stack in proportion to the depth.
TEST(FlowValidate, DeepNegationIsRefusedWithoutRecursion) {
  constexpr std::size_t kDepth = 1'000'000;
  std::string text = R"([{"type":"if","then":[],"cond":)";
  for (std::size_t n = 0; n < kDepth; ++n) text += R"({"not":)";
  text += R"({"exists":"#a"})";
  // Closes the `not` objects, one brace for each level opened in the loop; the innermost `exists`
  // object already closed itself.
  text.append(kDepth, '}');
  text += "}]";
  Value actions = Value::parse(text);
  text.clear();
  // The path stays at the root of the condition. Other faults below a negation add `.not` per
  // level, as in "0.cond.not.not", which here would make a path of millions of characters.
  const std::string cap = fault("0.cond", ": 조건의 not 은 200단계까지만 겹칠 수 있습니다");
  EXPECT_EQ(flow::validate(&actions), cap);

  // Through the request reader the value is refused before any browser code sees it.
  Value request = {{"kind", "browser"}};
  // The move matters: copying a nlohmann::json value recurses through its levels, and a million of
  // them could exhaust the stack. `actions` holds nothing useful afterwards.
  request["actions"] = std::move(actions);
  const BridgeMsg msg = BridgeMsg::from_json(request);
  EXPECT_FALSE(msg.actions.has_value());

  // The largest chain the reader lets through validates and translates.
  Value cond = {{"urlIncludes", "x"}};
  // Wraps from the inside out, one `not` per pass, ending exactly at the limit.
  for (std::size_t n = 0; n < flow::kMaxNegations; ++n) cond = Value{{"not", std::move(cond)}};
  // `cond` is copied into the list, so it can still be translated and wrapped once more below.
  Value list = Value::array({{{"type", "if"}, {"then", Value::array()}, {"cond", cond}}});
  EXPECT_EQ(flow::validate(&list), std::nullopt);
  const std::string expr = flow::cond_expression(cond);
  std::string negated;
  for (std::size_t n = 0; n < flow::kMaxNegations; ++n) negated += "!(";
  // Negations are kept as written, not cancelled in pairs: two levels would give
  // `!(!(location.href.includes("x")))`.
  EXPECT_EQ(expr, negated + R"(location.href.includes("x"))" + std::string(flow::kMaxNegations, ')'));
  // One level more than the accepted chain, with the rest of the list unchanged, pins the limit to
  // the exact step.
  cond = Value{{"not", std::move(cond)}};
  list[0]["cond"] = cond;
  EXPECT_EQ(flow::validate(&list), cap);
}

// Translation does not validate: a condition of no known kind, or no object at all, still yields
// an expression, with `undefined` as the text sought.
TEST(FlowCondExpression, EachKind) {
  // Reads what a field holds. A missing element and a password input both give null, so a password
  // never reaches the comparison.
  const std::string field_fn =
      "(el) => { if (!el) return null; if (el instanceof HTMLInputElement && el.type === 'password') return null; "
      "return 'value' in el && typeof el.value === 'string' ? el.value : (el.isContentEditable ? el.innerText : null); }";
  const std::string field_test =
      "(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement)";
  // Each pair is a condition as JSON text and the exact expression expected. In the last one the
  // input spells U+2028 as an escape while the expected text holds the character itself, since the
  // JSON output leaves it unescaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"exists":"a[href=\"x\"]"})", R"(!!document.querySelector("a[href=\"x\"]"))"},
      {R"({"visible":"#v"})",
       "((el) => { if (!el) return false; const r = el.getBoundingClientRect(); const s = getComputedStyle(el); return "
       "r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none'; })(document.querySelector(\"#v\"))"},
      {R"({"textIncludes":"안녕\n"})", R"((document.body ? document.body.innerText : '').includes("안녕\n"))"},
      {R"({"textIncludes":"t","selector":"#f"})",
       "((el) => { if (!el) return false; const v = (" + field_fn + ")(el); return String(" + field_test +
           " ? (v ?? '') : el.innerText).includes(\"t\"); })(document.querySelector(\"#f\"))"},
      {R"({"urlIncludes":"q=1"})", R"(location.href.includes("q=1"))"},
      {R"({"not":{"exists":"#a"}})", R"(!(!!document.querySelector("#a")))"},
      // The first kind in the order not, exists, visible, textIncludes, urlIncludes decides.
      {R"({"urlIncludes":"u","exists":"#e","not":{"urlIncludes":"n"}})", R"(!(location.href.includes("n")))"},
      {R"({"urlIncludes":"u","visible":"#v","exists":"#e"})", R"(!!document.querySelector("#e"))"},
      {R"({"other":1})", "location.href.includes(undefined)"},
      {R"(5)", "location.href.includes(undefined)"},
      {R"({"not":5})", "!(location.href.includes(undefined))"},
      // Values are JSON text, so a quote or a script end cannot leave the literal.
      {R"({"urlIncludes":"\");alert(1);(\""})", R"(location.href.includes("\");alert(1);(\""))"},
      {R"({"urlIncludes":"</script>\u2028"})", "location.href.includes(\"</script>\u2028\")"},
  };
  for (const auto& [cond, expr] : cases) EXPECT_EQ(flow::cond_expression(Value::parse(cond)), expr) << cond;
}

// Hooks that record what the runner asks and answer from a script: an action whose `fail` is true
// fails; conditions are `urlIncludes` keys answered from a queue per key (an "err:" answer is an
// error with that text).
class ScriptedHooks : public FlowHooks {
 public:
  // One answer is taken per evaluation, front to back. Unused answers raise no complaint here; an
  // evaluation that did not happen shows in `calls`.
  std::map<std::string, std::deque<std::string>> answers;
  // Actions are logged as "b@1" at the top level and "a@0/0.r1.0" inside a control item;
  // conditions as "cond:u".
  std::vector<std::string> calls;

  // `i` is the position of the top-level item, also for nested actions; `step` holds the full path
  // and is unset at the top level.
  boost::asio::awaitable<Obj> run(const Value& action, std::uint64_t i, std::optional<std::string> step) override {
    // value() throws on anything but an object, so a list item such as 5 has to arrive here as an
    // empty object, which gets the name "?".
    const std::string name = action.value("name", "?");
    calls.push_back(name + "@" + std::to_string(i) + (step ? "/" + *step : ""));
    // The hook leaves `step` out. Expected records of nested actions carry it after `name`,
    // because the runner adds it to what is returned here.
    Obj record;
    record.set("i", i);
    if (action.contains("type")) record.set("type", action["type"]);
    record.set("ok", !action.value("fail", false));
    record.set("name", name);
    co_return record;
  }

  boost::asio::awaitable<Expected<bool>> cond(const Value& condition) override {
    // An absent condition arrives as null and is looked up under the empty key.
    const std::string key = condition.is_object() ? condition.value("urlIncludes", "") : "";
    calls.push_back("cond:" + key);
    auto& queue = answers[key];
    EXPECT_FALSE(queue.empty()) << key;
    // EXPECT_FALSE reports the failure but does not leave the function, and front() on an empty
    // deque is undefined, so this exit is needed.
    if (queue.empty()) co_return unexpected(std::string("no answer"));
    const std::string answer = queue.front();
    queue.pop_front();
    if (answer.starts_with("err:")) co_return unexpected(answer.substr(4));
    // Any answer other than "true" counts as false, a misspelt one included.
    co_return answer == "true";
  }
};

// The opening bracket is already in `out`, so a length above 1 means a record came before and a
// comma is due. No records give "[]".
std::string records_text(const std::vector<Obj>& records) {
  std::string out = "[";
  for (const auto& r : records) {
    if (out.size() > 1) out += ',';
    out += r.to_json_string();
  }
  return out + "]";
}

// `records` is compared as text, so the order of keys within a record matters as well as the order
// of records.
struct RunCase {
  std::string name;
  std::string actions;
  std::map<std::string, std::deque<std::string>> answers;
  std::string records;
  std::vector<std::string> calls;
};

// A control item's record stands before those of its children, though its `ok`, `rounds` and
// `stoppedBy` are known only after they ran. `while` is asked before a round and `until` after it;
// `rounds` counts rounds started, including one that fails.
TEST(FlowRunner, RecordsStepsAndStops) {
  // In the first case round 1 runs `a` and `until` answers false; round 2 runs `a` and it answers
  // true, so the loop ends with 2 of 3 rounds. Step "0.r2.0" reads item 0, round 2, action 0:
  // rounds count from 1, positions from 0.
  const std::vector<RunCase> cases = {
      {"until after round 2",
       R"([{"type":"repeat","times":3,"until":{"urlIncludes":"u"},"actions":[{"type":"click","name":"a"}]}])",
       {{"u", {"false", "true"}}},
       R"([{"i":0,"type":"repeat","ok":true,"rounds":2,"stoppedBy":"until"},)"
       R"({"i":0,"type":"click","ok":true,"name":"a","step":"0.r1.0"},)"
       R"({"i":0,"type":"click","ok":true,"name":"a","step":"0.r2.0"}])",
       {"a@0/0.r1.0", "cond:u", "a@0/0.r2.0", "cond:u"}},
      {"while false at once",
       R"([{"type":"repeat","times":3,"while":{"urlIncludes":"w"},"actions":[{"name":"a"}]},{"name":"b"}])",
       {{"w", {"false"}}},
       R"([{"i":0,"type":"repeat","ok":true,"rounds":0,"stoppedBy":"while"},{"i":1,"ok":true,"name":"b"}])",
       {"cond:w", "b@1"}},
      {"out of rounds",
       R"([{"type":"repeat","times":3,"while":{"urlIncludes":"w"},"actions":[{"name":"a"}]}])",
       {{"w", {"true", "true", "true"}}},
       R"([{"i":0,"type":"repeat","ok":true,"rounds":3,"stoppedBy":"times"},)"
       R"({"i":0,"ok":true,"name":"a","step":"0.r1.0"},{"i":0,"ok":true,"name":"a","step":"0.r2.0"},)"
       R"({"i":0,"ok":true,"name":"a","step":"0.r3.0"}])",
       {"cond:w", "a@0/0.r1.0", "cond:w", "a@0/0.r2.0", "cond:w", "a@0/0.r3.0"}},
      {"failure deep inside a then list",
       R"([{"type":"if","cond":{"urlIncludes":"c"},"then":[{"type":"repeat","times":3,"actions":[)"
       R"({"name":"a"},{"name":"b","fail":false}]}]},{"name":"never"}])",
       {{"c", {"true"}}},
       "", {}},  // filled below
      {"if false without else",
       R"([{"name":"x"},{"type":"if","cond":{"urlIncludes":"c"},"then":[{"name":"t"}]},{"name":"y"}])",
       {{"c", {"false"}}},
       R"([{"i":0,"ok":true,"name":"x"},{"i":1,"type":"if","ok":true,"branch":"none"},{"i":2,"ok":true,"name":"y"}])",
       {"x@0", "cond:c", "y@2"}},
      {"else branch and empty then",
       R"([{"type":"if","cond":{"urlIncludes":"c"},"then":[{"name":"t"}],"else":[{"name":"e"}]},)"
       R"({"type":"if","cond":{"urlIncludes":"d"},"then":[]}])",
       {{"c", {"false"}}, {"d", {"true"}}},
       R"([{"i":0,"type":"if","ok":true,"branch":"else"},{"i":0,"ok":true,"name":"e","step":"0.else.0"},)"
       R"({"i":1,"type":"if","ok":true,"branch":"then"}])",
       {"cond:c", "e@0/0.else.0", "cond:d"}},
      {"condition error stops the run",
       R"([{"type":"repeat","times":2,"until":{"urlIncludes":"u"},"actions":[{"name":"a"}]},{"name":"never"}])",
       {{"u", {"err:ReferenceError: x is not defined"}}},
       R"([{"i":0,"type":"repeat","ok":false,"rounds":1,"error":"ReferenceError: x is not defined"},)"
       R"({"i":0,"ok":true,"name":"a","step":"0.r1.0"}])",
       {"a@0/0.r1.0", "cond:u"}},
      {"absent condition reaches the hook as null",
       R"([{"type":"if","then":[{"name":"t"}]}])",
       {{"", {"true"}}},
       R"([{"i":0,"type":"if","ok":true,"branch":"then"},{"i":0,"ok":true,"name":"t","step":"0.then.0"}])",
       {"cond:", "t@0/0.then.0"}},
      {"non-object items run as empty objects and a failure stops",
       R"([5,{"name":"f","fail":true,"type":7},{"name":"never"}])",
       {},
       R"([{"i":0,"ok":true,"name":"?"},{"i":1,"type":7,"ok":false,"name":"f"}])",
       {"?@0", "f@1"}},
  };
  // Taken by value, because one case is rewritten inside the loop.
  for (auto c : cases) {
    // The match is by name, so renaming that table entry alone would leave it with its empty
    // expectations.
    if (c.name == "failure deep inside a then list") {
      // The second action of round 2 fails: make it fail only then, by giving the round a marker.
      c.actions =
          R"([{"type":"if","cond":{"urlIncludes":"c"},"then":[{"type":"repeat","times":3,"until":{"urlIncludes":"u"},)"
          R"("actions":[{"name":"a"},{"type":"if","cond":{"urlIncludes":"r"},"then":[{"name":"ok"}],"else":[{"name":"bad","fail":true}]}]}]},)"
          R"({"name":"never"}])";
      // `r` sends round 1 to `then` and round 2 to `else`, where `bad` fails. `u` needs a single
      // answer, since the failure ends round 2 before `until` is asked again.
      c.answers = {{"c", {"true"}}, {"u", {"false"}}, {"r", {"true", "false"}}};
      // The failure climbs through all enclosing items: inner `if`, `repeat` and outer `if` get
      // `ok` false, without an `error` of their own. The `if` of round 1 keeps `ok` true.
      c.records =
          R"([{"i":0,"type":"if","ok":false,"branch":"then"},)"
          R"({"i":0,"type":"repeat","ok":false,"rounds":2,"step":"0.then.0"},)"
          R"({"i":0,"ok":true,"name":"a","step":"0.then.0.r1.0"},)"
          R"({"i":0,"type":"if","ok":true,"step":"0.then.0.r1.1","branch":"then"},)"
          R"({"i":0,"ok":true,"name":"ok","step":"0.then.0.r1.1.then.0"},)"
          R"({"i":0,"ok":true,"name":"a","step":"0.then.0.r2.0"},)"
          R"({"i":0,"type":"if","ok":false,"step":"0.then.0.r2.1","branch":"else"},)"
          R"({"i":0,"ok":false,"name":"bad","step":"0.then.0.r2.1.else.0"}])";
      c.calls = {"cond:c", "a@0/0.then.0.r1.0", "cond:r", "ok@0/0.then.0.r1.1.then.0", "cond:u",
                 "a@0/0.then.0.r2.0", "cond:r", "bad@0/0.then.0.r2.1.else.0"};
    }
    ScriptedHooks hooks;
    hooks.answers = c.answers;
    const Value actions = Value::parse(c.actions);
    const auto records = test::run_async(flow::run_flow(actions, hooks));
    EXPECT_EQ(records_text(records), c.records) << c.name;
    // Conditions leave no record of their own, so only this comparison shows when and how often
    // they were asked.
    EXPECT_EQ(hooks.calls, c.calls) << c.name;
  }
}

TEST(FlowRunner, BudgetOfPlainActions) {
  // Round 9 of a five-action loop starts with the 41st action: it is not run.
  const Value loop = Value::parse(R"([{"type":"repeat","times":10,"actions":[)"
                                  R"({"type":"click","name":"a"},{"name":"b"},{"name":"c"},{"name":"d"},{"name":"e"}]}])");
  ScriptedHooks hooks;
  const auto records = test::run_async(flow::run_flow(loop, hooks));
  // Eight full rounds of five actions make 40.
  EXPECT_EQ(hooks.calls.size(), 40u);
  // One record for the repeat, 40 for the actions that ran and one for the refused action.
  ASSERT_EQ(records.size(), 42u);
  EXPECT_EQ(records.front().to_json_string(), R"({"i":0,"type":"repeat","ok":false,"rounds":9})");
  // This record comes from the runner, not the hook: it has the action's `type` and the error, but
  // no `name`.
  EXPECT_EQ(records.back().to_json_string(),
            R"({"i":0,"type":"click","ok":false,"error":")" + flow::budget_message(40) + R"(","step":"0.r9.0"})");
  EXPECT_EQ(flow::budget_message(40),
            "한 호출에서 실행할 수 있는 액션 수(40개)에 닿아 멈췄습니다 — repeat 의 times 나 본문을 줄이거나 호출을 나누세요");

  // Control items do not count; a top-level action past the limit gets a record without `step`.
  std::string text = R"([{"type":"if","cond":{"urlIncludes":"c"},"then":[]})";
  // The `if` is item 0 and these are items 1 to 40, which use up the budget exactly. The 5 added
  // next is item 41; a non-object counts as a plain action too.
  for (int n = 0; n < 40; ++n) text += R"(,{"name":"p"})";
  text += R"(,5])";
  ScriptedHooks flat;
  flat.answers = {{"c", {"true"}}};
  // The parsed list is a temporary that lives to the end of this statement, by which time
  // run_async has returned the records.
  const auto flat_records = test::run_async(flow::run_flow(Value::parse(text), flat));
  ASSERT_EQ(flat_records.size(), 42u);
  EXPECT_EQ(flat_records.back().to_json_string(),
            R"({"i":41,"ok":false,"error":")" + flow::budget_message(40) + R"("})");

  // A runner with its own limit.
  ScriptedHooks small;
  Runner runner(small, 2);
  const Value three = Value::parse(R"([{"name":"a"},{"name":"b"},{"name":"c"}])");
  // Without an outer position or step the list is treated as the top level, so actions are
  // numbered by their place in it. `stopped` is how the refused third action shows to the caller.
  EXPECT_EQ(test::run_async(runner.run_list(three, std::nullopt, std::nullopt)), Runner::End::stopped);
  // `c` is missing because the limit is checked before the hook is called.
  EXPECT_EQ(small.calls, (std::vector<std::string>{"a@0", "b@1"}));
}

}  // namespace
}  // namespace qvn
