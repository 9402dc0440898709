/*
 * Checks how JSON values become Task, TaskStep, TaskList and TaskDetail through their static
 * decode functions. Each record may arrive as an object with named members or as an array with the
 * members in a fixed order. A missing required member or a value of the wrong type empties the
 * whole result, even when the fault lies in a nested record, while unknown object members are
 * ignored. Values are not converted to fit: a numeric string or a fraction does not pass for an
 * integer.
 */
#include "api/types.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qvn {
namespace {

using nlohmann::json;

// json::parse throws on malformed text, so an empty result means that T::decode refused
// well-formed JSON.
template <class T>
std::optional<T> decode_text(const std::string& text) {
  return T::decode(json::parse(text));
}

TEST(TaskRecords, FullTaskObjectKeepsEveryMemberAndDropsUnknownOnes) {
  // The task's own keys are in snake case and those of isolation in camel case. "Goal" with the
  // value 5 shows that keys are matched by exact case: taken for goal, its wrong type would make
  // the task fail.
  const auto task = decode_text<Task>(R"({
    "id": "t1", "status": "done", "goal": "fix", "progress": 50, "result": "ok", "error": "e",
    "executor": "local", "device_id": "d", "folder_rel": "sub", "created_at": "c", "updated_at": "u",
    "resumable": true, "unknown": {"deep": [1]}, "Goal": 5,
    "isolation": {"state": "kept", "branch": "qvn-task/t1", "worktreeRel": ".quorvane/worktrees/t1",
                  "rootRel": ".", "outcome": "merged", "ignoredOnly": false, "reason": "r", "extra": 1}})");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->id, "t1");
  EXPECT_EQ(task->status, "done");
  EXPECT_EQ(task->goal, "fix");
  // Written as the integer 50 in the text but read as a floating-point number.
  EXPECT_EQ(task->progress, 50.0);
  EXPECT_EQ(task->result, "ok");
  EXPECT_EQ(task->error, "e");
  EXPECT_EQ(task->executor, "local");
  EXPECT_EQ(task->device_id, "d");
  EXPECT_EQ(task->folder_rel, "sub");
  EXPECT_EQ(task->created_at, "c");
  EXPECT_EQ(task->updated_at, "u");
  EXPECT_EQ(task->resumable, true);
  // The values follow the member order of Isolation, so two members decoded into each other's
  // place would show up here.
  const Isolation expected{"kept", "qvn-task/t1", ".quorvane/worktrees/t1", ".", "merged", false, "r"};
  EXPECT_EQ(task->isolation, expected);
}

TEST(TaskRecords, MissingAndNullOptionalsAreAbsent) {
  const auto task = decode_text<Task>(R"({"id": "t", "status": "s", "goal": null, "isolation": null})");
  ASSERT_TRUE(task);
  // The members not named here are empty in the expected task, so this one comparison checks that
  // all of them are absent.
  EXPECT_EQ(*task, (Task{.id = "t", .status = "s"}));

  // Only the camel-case keys belong to the isolation object.
  const auto snake = decode_text<Task>(
      R"({"id": "t", "status": "s", "isolation": {"state": "x", "worktree_rel": "w", "ignored_only": true}})");
  ASSERT_TRUE(snake);
  // The snake-case keys are skipped as unknown and do not make the object fail.
  EXPECT_EQ(snake->isolation, Isolation{.state = "x"});
}

TEST(TaskRecords, DuplicateKeyTakesItsLastValue) {
  // The parser keeps the last of two equal keys, so decode sees just one id, "b".
  const auto task = decode_text<Task>(R"({"id": "a", "status": "s", "id": "b"})");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->id, "b");
}

TEST(TaskRecords, TaskAcceptsAndRefuses) {
  struct Case {
    const char* json;
    bool ok;
  };
  // A null isolation counts as absent, but an empty object does not: once present, it needs its
  // state. Progress has no range check, so 1e300 passes. In the array form isolation is the
  // thirteenth place and may itself be an array, of seven members.
  const Case cases[] = {
      {R"({"id": "t", "status": "s"})", true},
      {R"({"id": null, "status": "s"})", false},
      {R"({"status": "s"})", false},
      {R"({"id": 1, "status": "s"})", false},
      {R"({"id": "t", "status": "s", "goal": 5})", false},
      {R"({"id": "t", "status": "s", "progress": "50"})", false},
      {R"({"id": "t", "status": "s", "progress": 1e300})", true},
      {R"({"id": "t", "status": "s", "resumable": 1})", false},
      {R"({"id": "t", "status": "s", "isolation": {}})", false},
      {R"({"id": "t", "status": "s", "isolation": {"state": null}})", false},
      {R"({"id": "t", "status": "s", "isolation": {"state": "x", "ignoredOnly": "yes"}})", false},
      {R"({"id": "t", "status": "s", "isolation": "x"})", false},
      {R"("t")", false},
      {R"(null)", false},
      {R"(42)", false},
      // Array form: exactly the thirteen members in order, null for absent ones.
      {R"(["t", "s", null, null, null, null, null, null, null, null, null, null, null])", true},
      {R"(["t", "s", null, null, null, null, null, null, null, null, null, null])", false},
      {R"(["t", "s", null, null, null, null, null, null, null, null, null, null, null, null])", false},
      {R"([null, "s", null, null, null, null, null, null, null, null, null, null, null])", false},
      {R"(["t", "s", null, null, null, null, null, null, null, null, null, null, ["kept", null, null, null, null, true, null]])",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text<Task>(c.json).has_value(), c.ok) << c.json;
}

TEST(TaskRecords, StepNumbersAreIntegersWithoutFractionOrExponent) {
  struct Case {
    const char* number;
    std::optional<std::int64_t> value;
  };
  // One above INT64_MAX must be refused and not wrap round to a negative number. 3.0 and 3e0 equal
  // 3 but parse as floating-point values, so they are refused too.
  const Case cases[] = {
      {"3", 3},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"3.0", std::nullopt},
      {"3e0", std::nullopt},
      {"\"3\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    // The number is pasted in as raw text so that its exact spelling reaches the parser.
    const auto step = decode_text<TaskStep>(std::string(R"({"step_type": "tool", "step_number": )") + c.number + "}");
    EXPECT_EQ(step.has_value(), c.value.has_value()) << c.number;
    if (step && c.value) {
      EXPECT_EQ(step->step_number, *c.value);
    }
  }
  // The fourth place is the content; its null leaves that member absent while the fifth still
  // lands in its own.
  const auto array_form = decode_text<TaskStep>(R"([2, "tool", "read", null, "c"])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(*array_form, (TaskStep{2, "tool", "read", std::nullopt, "c"}));
}

TEST(TaskRecords, TaskListTotalsAndElements) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> total;
  };
  // The total is an unsigned 64-bit number, so 18446744073709551615 is the largest accepted and
  // one more is refused. It is not compared with the number of tasks: one task with a total of 7
  // decodes. In the array form a third element is refused even when it is null.
  const Case cases[] = {
      {R"({"tasks": [], "total": 0})", 0},
      {R"({"tasks": [], "total": 18446744073709551615})", UINT64_MAX},
      {R"({"tasks": [], "total": -1})", std::nullopt},
      {R"({"tasks": [], "total": 1.0})", std::nullopt},
      {R"({"tasks": [], "total": 18446744073709551616})", std::nullopt},
      {R"({"tasks": [], "total": null})", std::nullopt},
      {R"({"total": 0})", std::nullopt},
      {R"({"tasks": null, "total": 0})", std::nullopt},
      {R"({"tasks": {}, "total": 0})", std::nullopt},
      // One bad task (status missing, goal of the wrong type) fails the whole list.
      {R"({"tasks": [{"id": "a", "status": "s"}, {"id": "b"}], "total": 2})", std::nullopt},
      {R"({"tasks": [{"id": "a", "status": "s", "goal": 5}], "total": 1})", std::nullopt},
      {R"([[{"id": "a", "status": "s"}], 7])", 7},
      {R"([[], 7, null])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto list = decode_text<TaskList>(c.json);
    // Both must be present or both absent; the value itself is compared only when they are
    // present.
    EXPECT_EQ(list.has_value(), c.total.has_value()) << c.json;
    if (list && c.total) {
      EXPECT_EQ(list->total, *c.total) << c.json;
    }
  }
}

TEST(TaskRecords, TaskDetailNeedsItsStepsEvenWhenEmpty) {
  // The three refusals are missing steps, a null task and a step without its step_type.
  EXPECT_FALSE(decode_text<TaskDetail>(R"({"task": {"id": "t", "status": "s"}})"));
  EXPECT_FALSE(decode_text<TaskDetail>(R"({"task": null, "steps": []})"));
  EXPECT_FALSE(decode_text<TaskDetail>(R"({"task": {"id": "t", "status": "s"}, "steps": [{"step_number": 1}]})"));

  const auto empty = decode_text<TaskDetail>(R"({"task": {"id": "t", "status": "s"}, "steps": []})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->steps.empty());

  // Nested records may each use either form.
  const auto mixed = decode_text<TaskDetail>(
      R"([{"id": "t", "status": "s"}, [[1, "plan", null, "c", null], {"step_number": 2, "step_type": "tool"}]])");
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->steps.size(), 2u);
  // Content is fourth in the array form of a step, so a shift by one place would leave it absent
  // here.
  EXPECT_EQ(mixed->steps[0].content, "c");
  EXPECT_EQ(mixed->steps[1].step_number, 2);
}

}  // namespace
}  // namespace qvn
