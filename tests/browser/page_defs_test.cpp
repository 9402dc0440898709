// The actions' small definitions and page helpers without a browser: key combinations, the page
// scripts (byte for byte, and how values are placed into them), the records of a run, the scan of
// the accessibility tree, the poll and the stop race.

#include <chrono>
#include <deque>
#include <string>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "browser/defs.hpp"
#include "browser/js_value.hpp"
#include "browser/page.hpp"
#include "browser/run.hpp"
#include "support/data_table.hpp"
#include "support/run_async.hpp"

namespace qvn {
namespace {

namespace asio = boost::asio;
using Value = nlohmann::json;

// ---- keys ----

struct KeyCase {
  // Handed to key_event_of as it stands, so blanks and stray plus signs are part of the case.
  std::string key;
  std::string params;               // JSON text of the params, in order
  // Absent when the combination types nothing, which is different from typing empty text.
  std::optional<std::string> text;  // typed text
};

// The modifiers add up as bits: Alt 1, Control or Ctrl 2, Meta or Command 4, Shift 8, so
// Meta+Shift gives 12 and Ctrl + Command gives 6. Control and Meta suppress the typed text in
// these cases, while Shift+a and Alt+x still type their letter. Blanks around a part are trimmed
// and empty parts are dropped, which is how "++b++" comes down to a plain b.
TEST(KeyEvent, CombinationsGiveTheirParamsAndText) {
  const std::vector<KeyCase> cases = {
      {"Control+a", R"({"key":"a","windowsVirtualKeyCode":65,"modifiers":2})", std::nullopt},
      {"Shift+a", R"({"key":"a","windowsVirtualKeyCode":65,"modifiers":8})", "a"},
      {" Enter ", R"({"key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"modifiers":0})", "\r"},
      {"Space", R"({"key":" ","code":"Space","windowsVirtualKeyCode":32,"modifiers":0})", " "},
      {"Alt+Tab", R"({"key":"Tab","code":"Tab","windowsVirtualKeyCode":9,"modifiers":1})", std::nullopt},
      {"Meta+Shift+Enter", R"({"key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"modifiers":12})",
       std::nullopt},
      {"Ctrl + Command + End", R"({"key":"End","code":"End","windowsVirtualKeyCode":35,"modifiers":6})",
       std::nullopt},
      {"Alt+x", R"({"key":"x","windowsVirtualKeyCode":88,"modifiers":1})", "x"},
      {"++b++", R"({"key":"b","windowsVirtualKeyCode":66,"modifiers":0})", "b"},
      {"PageDown", R"({"key":"PageDown","code":"PageDown","windowsVirtualKeyCode":34,"modifiers":0})", std::nullopt},
      {"7", R"({"key":"7","windowsVirtualKeyCode":55,"modifiers":0})", "7"},
  };
  for (const auto& c : cases) {
    const auto event = defs::key_event_of(c.key);
    // The assertion must come before the dereferences below, since a refused key has no event to
    // read.
    ASSERT_TRUE(event) << c.key << ": " << event.error();
    EXPECT_EQ(event->params.to_json_string(), c.params) << c.key;
    EXPECT_EQ(event->text, c.text) << c.key;
  }
}

// The last part left after empty ones are dropped is taken as the key and those before it as
// modifiers. "Control+" therefore leaves Control as the key, which is refused as a key and not as
// a modifier. Names are case-sensitive: ctrl and enter fail where Ctrl and Enter work.
TEST(KeyEvent, RefusalsNameThePart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "press 액션에는 key 가 필요합니다"},
      {" + \t+", "press 액션에는 key 가 필요합니다"},
      {"Control+", "지원하지 않는 키: Control"},
      {"Shift", "지원하지 않는 키: Shift"},
      {"Hyper+a", "지원하지 않는 조합 키: Hyper"},
      {"ctrl+a", "지원하지 않는 조합 키: ctrl"},
      {"Control+enter", "지원하지 않는 키: enter"},
      {"ab", "지원하지 않는 키: ab"},
      {"Control+F1", "지원하지 않는 키: F1"},
  };
  for (const auto& [key, text] : cases) {
    const auto event = defs::key_event_of(key);
    ASSERT_FALSE(event) << key;
    EXPECT_EQ(event.error(), text) << key;
  }
}

// The key code comes from the upper-case form while the typed text stays as given: x has code 88,
// the unit of X, but types x. Characters whose upper case is longer than one unit use the first
// unit.
TEST(KeyEvent, SingleCharactersUseTheFirstUnitOfTheirUpperCase) {
  // The engine's own upper-case forms, from node.
  const Value table = test::load_data_json("browser/page_errors.json");
  ASSERT_GE(table["upperUnit"].size(), 10U);
  for (const auto& row : table["upperUnit"]) {
    const std::string ch = row[0].get<std::string>();
    const auto event = defs::key_event_of(ch);
    // These two rows are expected to fail: trimming leaves no key at all. Space and Enter have to
    // be given by name.
    if (ch == " " || ch == "\r") {
      EXPECT_FALSE(event) << "white space is trimmed away";
      continue;
    }
    ASSERT_TRUE(event) << ch << ": " << event.error();
    const Json* vk = event->params.get("windowsVirtualKeyCode");
    ASSERT_NE(vk, nullptr);
    EXPECT_EQ(*vk->plain(), row[1]) << ch;
    EXPECT_EQ(event->text, ch);
    // Named keys such as Enter carry a code member; single characters must not have one.
    EXPECT_EQ(event->params.get("code"), nullptr);
  }
}

// ---- page scripts ----

TEST(PageScripts, ConstantsAreTheExpectedTextsByteForByte) {
  const Value expected = test::load_data_json("browser/page_scripts.json");
  const std::vector<std::pair<std::string, std::string_view>> ours = {
      {"CLICK_POINT_JS", defs::CLICK_POINT_JS},
      {"FILL_PREPARE_JS", defs::FILL_PREPARE_JS},
      {"FIELD_VALUE_FN", defs::FIELD_VALUE_FN},
      {"IS_FIELD_EXPR", defs::IS_FIELD_EXPR},
      {"SELECT_ALL_FN", defs::SELECT_ALL_FN},
      {"FILE_KIND_FN", defs::FILE_KIND_FN},
      {"PRESENT_EXPR", defs::PRESENT_EXPR},
      {"PRESENT_OR_NULL_EXPR", defs::PRESENT_OR_NULL_EXPR},
      {"ELEMENT_EXPR", defs::ELEMENT_EXPR},
      {"ELEMENT_TEXT_EXPR", defs::ELEMENT_TEXT_EXPR},
      {"ELEMENT_HTML_EXPR", defs::ELEMENT_HTML_EXPR},
      {"WHOLE_TEXT_EXPR", defs::WHOLE_TEXT_EXPR},
      {"WHOLE_HTML_EXPR", defs::WHOLE_HTML_EXPR},
  };
  // Equal sizes, together with the lookup of each distinct name below, show that neither side has
  // a script the other lacks.
  ASSERT_EQ(expected.size(), ours.size());
  for (const auto& [name, text] : ours) {
    ASSERT_TRUE(expected.contains(name)) << name;
    EXPECT_EQ(std::string(text), expected[name].get<std::string>()) << name;
  }
  // The sizes are also fixed here, so a change made to both the constant and the data file still
  // fails.
  EXPECT_EQ(defs::FIELD_VALUE_FN.size(), 220U);
  EXPECT_EQ(defs::IS_FIELD_EXPR.size(), 104U);
  EXPECT_EQ(defs::WHOLE_TEXT_EXPR.size(), 44U);
}

TEST(PageScripts, ValuesArePlacedByPositionAsJsonLiterals) {
  // A selector that itself holds "{}" and quotes stays one literal, and is not filled again.
  const std::string selector = R"(a[title="{}"] {})";
  // json_string adds the outer quotes and escapes the inner ones, so the result can stand in a
  // script as a complete string literal.
  const std::string literal = js_value::json_string(selector);
  EXPECT_EQ(literal, R"("a[title=\"{}\"] {}")");
  // The three values go into the three holes from left to right. The braces inside the first value
  // must survive; a repeated search and replace over the growing text would put the second value
  // into them.
  const std::string expr = defs::fill(defs::ELEMENT_TEXT_EXPR, {literal, defs::FIELD_VALUE_FN, defs::IS_FIELD_EXPR});
  EXPECT_EQ(expr, "(() => { const el = document.querySelector(" + literal +
                      "); if (!el) return null; const v = (" + std::string(defs::FIELD_VALUE_FN) + ")(el); return " +
                      std::string(defs::IS_FIELD_EXPR) + " ? (v ?? '') : el.innerText; })()");
  const std::string click = defs::click_point_js(literal);
  const std::string_view tmpl = defs::CLICK_POINT_JS;
  const std::size_t hole = tmpl.find("{}");
  EXPECT_EQ(click, std::string(tmpl.substr(0, hole)) + literal + std::string(tmpl.substr(hole + 2)));
  // The two characters of the hole disappear and the literal takes their place.
  EXPECT_EQ(click.size(), defs::CLICK_POINT_JS.size() - 2 + literal.size());
  // The literal is four characters long with its quotes, and replaces a two-character hole, so the
  // script grows by two.
  EXPECT_EQ(defs::fill_prepare_js("\"#x\"").size(), defs::FILL_PREPARE_JS.size() + 2);
  EXPECT_EQ(defs::fill(defs::PRESENT_EXPR, {"F"}), "!!document.querySelector(F)");
  // The number of values must match the number of holes. Too few and too many both throw instead
  // of yielding a broken script.
  EXPECT_THROW(defs::fill(defs::PRESENT_EXPR, {}), std::logic_error);
  EXPECT_THROW(defs::fill(defs::PRESENT_EXPR, {"a", "b"}), std::logic_error);
}

// ---- records ----

TEST(RunRecords, HeadErrorAndFailedRun) {
  // head takes the index and the action's type and leaves out other members such as selector. The
  // type is copied whatever its kind, even a number, an object or null, but no type member appears
  // when the action has none or is not an object.
  EXPECT_EQ(run::head(Value{{"type", "click"}, {"selector", "#a"}}, 3).to_json_string(), R"({"i":3,"type":"click"})");
  EXPECT_EQ(run::head(Value{{"type", 7}}, 0).to_json_string(), R"({"i":0,"type":7})");
  EXPECT_EQ(run::head(Value{{"type", {{"z", 1}, {"a", 2}}}}, 1).to_json_string(), R"({"i":1,"type":{"a":2,"z":1}})");
  EXPECT_EQ(run::head(Value::object(), 2).to_json_string(), R"({"i":2})");
  EXPECT_EQ(run::head(Value("text"), 2).to_json_string(), R"({"i":2})");
  EXPECT_EQ(run::error_record(Value{{"type", nullptr}}, 4, "실패").to_json_string(),
            R"({"i":4,"type":null,"ok":false,"error":"실패"})");
  // A run that failed as a whole still has a results list, here empty, placed between ok and the
  // error.
  EXPECT_EQ(run::failed("중지").to_json_string(), R"({"ok":false,"results":[],"error":"중지"})");
}

// ---- page helpers ----

TEST(PageHelpers, EngineTextsMatchNode) {
  const Value table = test::load_data_json("browser/page_errors.json");
  ASSERT_EQ(table["read"].size(), 8U);
  for (const auto& row : table["read"]) {
    // The first column becomes a flag that is true just for the text null; the second is the name
    // of the property being read.
    EXPECT_EQ(page::read_error(row[0] == "null", row[1].get<std::string>()), row[2].get<std::string>());
  }
  // A reply without a nodes list is an error with the engine's own text for iterating a missing
  // value, and not an empty result.
  const auto no_list = page::interactive_nodes(Value::object());
  ASSERT_FALSE(no_list);
  EXPECT_EQ(no_list.error(), table["iterate"][0][1].get<std::string>());
  // A null entry fails the whole scan, with the same text as the first row of the read table.
  const auto null_node = page::interactive_nodes(Value{{"nodes", {nullptr}}});
  ASSERT_FALSE(null_node);
  EXPECT_EQ(null_node.error(), table["read"][0][2].get<std::string>());
}

TEST(PageHelpers, SelectorErrorsAndNumbers) {
  // The match ignores case and accepts either the SyntaxError name or the phrase about a valid
  // selector. "Syntax error" with a space is neither, so it is not taken for one.
  EXPECT_TRUE(page::is_selector_error(
      "SyntaxError: Failed to execute 'querySelector' on 'Document': '##' is not a valid selector."));
  EXPECT_TRUE(page::is_selector_error("Uncaught SYNTAXERROR: x"));
  EXPECT_TRUE(page::is_selector_error("'a' IS NOT A VALID SELECTOR"));
  EXPECT_FALSE(page::is_selector_error("TypeError: Cannot read properties of null (reading 'x')"));
  EXPECT_FALSE(page::is_selector_error("Syntax error"));

  // Whole numbers are stored as integers so that they print as 3 and not 3.0. This holds up to
  // 2^53 - 1 in size; 2^53 itself stays a float. NaN and infinity become null.
  EXPECT_EQ(page::js_num(3.0).dump(), "3");
  EXPECT_TRUE(page::js_num(3.0).is_number_integer());
  EXPECT_EQ(page::js_num(2.5), Value(2.5));
  EXPECT_TRUE(page::js_num(std::nan("")).is_null());
  EXPECT_TRUE(page::js_num(1.0 / 0.0).is_null());
  EXPECT_TRUE(page::js_num(9007199254740992.0).is_number_float());
  EXPECT_TRUE(page::js_num(-9007199254740991.0).is_number_integer());

  // An absent value and a JSON null both count as not present, but 0 is a real value and must come
  // through.
  EXPECT_EQ(page::present(std::nullopt), std::nullopt);
  EXPECT_EQ(page::present(Value()), std::nullopt);
  EXPECT_EQ(page::present(Value(0)), Value(0));
}

TEST(PageHelpers, InteractiveNodesKeepOrderAndCutNames) {
  // 119 letters and then a character of two UTF-16 units: the pair would straddle 120 units.
  const std::string long_name = std::string(119, 'n') + "😀tail";
  // Three of the nine entries survive. Hidden is dropped for its true ignored flag, generic for
  // its role, "no id" and the one with id "9" for lacking a numeric id, and the last two for
  // having no usable role. The combobox stays because an ignored value of 0 is false in
  // JavaScript, and its fractional id is kept unrounded.
  const Value reply = {{"nodes",
                        {
                            {{"role", {{"value", "button"}}}, {"name", {{"value", "OK"}}}, {"backendDOMNodeId", 5}},
                            {{"role", {{"value", "button"}}}, {"name", {{"value", "Hidden"}}}, {"backendDOMNodeId", 6},
                             {"ignored", true}},
                            {{"role", {{"value", "link"}}}, {"backendDOMNodeId", 7}},
                            {{"role", {{"value", "generic"}}}, {"backendDOMNodeId", 8}},
                            {{"role", {{"value", "textbox"}}}, {"name", {{"value", "no id"}}}},
                            {{"role", {{"value", "textbox"}}}, {"backendDOMNodeId", "9"}},
                            {{"role", {{"value", "combobox"}}}, {"name", {{"value", long_name}}},
                             {"backendDOMNodeId", 10.5}, {"ignored", 0}},
                            {{"role", nullptr}, {"backendDOMNodeId", 11}},
                            "not a node",
                        }}};
  const auto nodes = page::interactive_nodes(reply);
  ASSERT_TRUE(nodes) << nodes.error();
  ASSERT_EQ(nodes->size(), 3U);
  EXPECT_EQ((*nodes)[0], (page::InteractiveNode{"button", "OK", 5}));
  EXPECT_EQ((*nodes)[1], (page::InteractiveNode{"link", "", 7}));
  // The name has 119 + 2 + 4 = 125 units. A cut at 120 would keep half of the pair, so the whole
  // character goes and 119 letters remain.
  EXPECT_EQ((*nodes)[2].name, std::string(119, 'n'));
  EXPECT_EQ((*nodes)[2].node_id, Value(10.5));
}

TEST(PageHelpers, InteractiveNodesFollowTheTreeDepthFirst) {
  // The browser's breadth-first listing: the button (a child of the root) comes before the fields
  // nested in a group; the page's order is group, its fields, then the button. A node no root
  // reaches keeps its place after the others.
  const auto node = [](std::string id, std::string role, std::string name, int dom, Value children,
                       std::optional<std::string> parent) {
    Value n{{"nodeId", id}, {"role", {{"value", role}}}, {"name", {{"value", name}}}, {"backendDOMNodeId", dom},
            {"childIds", std::move(children)}};
    // A root is given no parentId member at all, as opposed to an empty or null one.
    if (parent) n["parentId"] = *parent;
    return n;
  };
  // The walk goes 1, 2, 4, 5, 3. The root and the group are passed through but not reported, which
  // leaves First, Last, Send. Node 9 names parent 8, which is not in the list, so the walk misses
  // it and Stray is added at the end.
  const Value reply = {{"nodes",
                        {node("1", "RootWebArea", "page", 1, {"2", "3"}, std::nullopt),
                         node("2", "group", "", 2, {"4", "5"}, "1"), node("3", "button", "Send", 3, Value::array(), "1"),
                         node("4", "textbox", "First", 4, Value::array(), "2"),
                         node("5", "textbox", "Last", 5, Value::array(), "2"),
                         node("9", "link", "Stray", 9, Value::array(), "8")}}};
  const auto nodes = page::interactive_nodes(reply);
  ASSERT_TRUE(nodes) << nodes.error();
  std::vector<std::string> names;
  for (const auto& n : *nodes) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Last", "Send", "Stray"}));
}

// ---- poll ----

// A probe that answers from a script, counting its calls.
struct ScriptedProbe {
  std::deque<Expected<int>> answers;  // the last one repeats
  int calls = 0;
  asio::awaitable<Expected<int>> next() {
    ++calls;
    // The answer is copied before the pop, which would destroy the element. The script must hold
    // at least one answer, because front on an empty deque is undefined.
    Expected<int> a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    co_return a;
  }
};

// Polls the probe until it answers 10 or more; smaller answers mean "not yet". The probe is
// captured by reference so that the caller can read its call count afterwards.
Expected<std::string> run_poll(ScriptedProbe& probe, std::uint64_t timeout_ms) {
  auto call = [&probe] { return probe.next(); };
  auto decide = [](const int& v) -> std::optional<std::string> {
    if (v >= 10) return "done " + std::to_string(v);
    return std::nullopt;
  };
  return test::run_async(page::poll<std::string>(call, decide, timeout_ms, "시간 초과"));
}

TEST(PagePoll, OutcomesOfTheLastProbe) {
  {
    // 1 and 2 are below ten and lead to another probe; 12 finishes the poll on the third call.
    ScriptedProbe p{{1, 2, 12}};
    EXPECT_EQ(run_poll(p, 5000).value(), "done 12");
    EXPECT_EQ(p.calls, 3);
  }
  {  // keeps failing: the last error, not the time-out text
    ScriptedProbe p{{unexpected(std::string("first")), unexpected(std::string("second"))}};
    EXPECT_EQ(run_poll(p, 250).error(), "second");
    // The exact number of probes in 250 ms depends on timing, so just the lower bound is checked.
    EXPECT_GE(p.calls, 2);
  }
  {  // an error followed by answers that do not finish: the time-out text
    // A later successful answer clears the remembered error, so "gone" must not be reported at the
    // end.
    ScriptedProbe p{{unexpected(std::string("gone")), 1}};
    EXPECT_EQ(run_poll(p, 250).error(), "시간 초과");
  }
  {  // a selector error ends the poll at once
    ScriptedProbe p{{unexpected(std::string("'##' is not a valid selector"))}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_poll(p, 5000).error(), "'##' is not a valid selector");
    EXPECT_EQ(p.calls, 1);
    // The bound lies well under the 5000 ms limit, so waiting the limit out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  {  // a zero limit still probes once
    ScriptedProbe p{{1}};
    EXPECT_EQ(run_poll(p, 0).error(), "시간 초과");
    EXPECT_EQ(p.calls, 1);
  }
}

// ---- the stop race ----

asio::awaitable<int> slow_step(std::uint64_t ms, int value) {
  co_await page::sleep_ms(ms);
  co_return value;
}

TEST(StopRace, TheStopWinsAtOnceAndTheStepIsCancelled) {
  const auto scheduler = BrowserScheduler::create();
  const StopCheck stop = scheduler->stop_check();
  asio::io_context io;
  // The outer optional tells whether the race ended at all, the inner one whether the step gave a
  // value or the stop won.
  std::optional<std::optional<int>> outcome;
  std::chrono::steady_clock::duration took{};
  auto race = [&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    // The coroutine does not start here. An awaitable runs when it is awaited, so the sleep begins
    // inside race_stop.
    auto step = slow_step(20000, 1);
    outcome = co_await page::race_stop(stop, std::move(step));
    took = std::chrono::steady_clock::now() - start;
  };
  // The coroutine reads its captures through the lambda object, so race must be a named variable
  // that outlives io.run; a temporary lambda would leave it dangling.
  asio::co_spawn(io, race(), asio::detached);
  asio::steady_timer later(io, std::chrono::milliseconds(50));
  later.async_wait([&](boost::system::error_code) { scheduler->request_stop(); });
  io.run();  // ends only when the cancelled 20 s sleep has gone too
  // detached discards an exception thrown by the coroutine, so an empty outer optional is the sign
  // that the race did not finish.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_LT(took, std::chrono::seconds(5));

  // Stopped before the step: the step never runs.
  bool ran = false;
  auto marked = [&]() -> asio::awaitable<int> {
    ran = true;
    co_return 2;
  };
  // stop has been requested by now. Creating marked() runs none of its body, so ran can stay
  // false.
  EXPECT_EQ(test::run_async(page::race_stop(stop, marked())), std::nullopt);
  EXPECT_FALSE(ran);

  // Without a stop the step's own value comes back.
  const StopCheck fresh = scheduler->stop_check();
  // A check taken after the request is not affected by it: the same scheduler serves later runs,
  // and an old check must not be reused for them.
  EXPECT_EQ(test::run_async(page::race_stop(fresh, slow_step(10, 3))), std::optional<int>(3));
}

}  // namespace
}  // namespace qvn
