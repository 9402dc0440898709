/*
 * Checks the value semantics of the records handed to the application: equality, hashing,
 * descriptions and the conversion of a numeric tag to a choice. Most tests pass a list of
 * near-identical values to one helper, which demands that they differ pairwise. Each list
 * therefore works as a table of the fields that must count, and a new field needs a row that
 * differs in it alone.
 */
#include "ffi/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

namespace qvn::ffi {
namespace {

using C = ApiCallError::Case;
namespace he = host_event;

// Every pair of the values must differ under == and by hash, every value must equal its copy with
// the same hash, and a hash set must keep them apart.
template <class T>
void expect_all_distinct(const std::vector<T>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const T copy = values[i];
    EXPECT_EQ(copy, values[i]) << i;
    EXPECT_EQ(std::hash<T>{}(copy), std::hash<T>{}(values[i])) << i;
    // Starting at `i + 1` visits each unordered pair once; four values make six comparisons.
    for (std::size_t j = i + 1; j < values.size(); ++j) {
      EXPECT_NE(values[i], values[j]) << i << " vs " << j;
      // Every field takes part in the hash, so these few values do not collide.
      EXPECT_NE(std::hash<T>{}(values[i]), std::hash<T>{}(values[j])) << i << " vs " << j;
    }
  }
  // The set uses the hash and equality together, as real containers do. Two values taken for
  // duplicates would leave it smaller than the vector.
  const std::unordered_set<T> set(values.begin(), values.end());
  EXPECT_EQ(set.size(), values.size());
}

// A copy of the value with one change.
template <class T, class F>
T changed(T value, F change) {
  // `value` is the function's own copy, so the record passed in stays as it was and can serve as
  // the base for further variants.
  change(value);
  return value;
}

TEST(Records, EventsCompareByCaseAndEveryField) {
  // This is 4294967297, whose low 32 bits equal 1. Cutting it to 32 bits anywhere would make it
  // equal to the rows that hold 1, and the comparison would fail.
  constexpr std::uint64_t kBig = (std::uint64_t{1} << 32) + 1;
  // Rows that swap two strings, such as `b`, `w` and `w`, `b`, need a hash that depends on field
  // order; one that merely summed the field hashes would collide.
  expect_all_distinct<HostEvent>({
      he::status{std::nullopt, "t", "c", std::nullopt},
      he::status{"", "t", "c", std::nullopt},  // an empty folder is not an absent one
      he::status{std::nullopt, "t", "c", ""},
      he::status{std::nullopt, "t", "c2", std::nullopt},
      he::endpoints{"b", "w", false},
      he::endpoints{"b", "w", true},
      he::endpoints{"w", "b", false},
      he::connected{"/f"},
      he::disconnected{"/f"},  // same field, other case
      he::confirm{kBig, "ls", std::nullopt, "/b", "/f", true},
      he::confirm{1, "ls", std::nullopt, "/b", "/f", true},  // the high bits count
      he::confirm{kBig, "ls", "", "/b", "/f", true},
      he::autoApprove{kBig},
      he::autoApprove{1},
      he::taskEnd{std::nullopt, "/f"},
      he::taskEnd{"", "/f"},
      he::approvalPending{"t", "bash", "/f"},
      he::browserControl{true},
      he::browserControl{false},
      he::browserStopped{},
      he::exited{0},
      he::exited{101},
      he::exited{-1},
  });
  // The count and the exit code must also come back unchanged from the variant: no narrowing of
  // the first, no loss of sign in the second.
  EXPECT_EQ(std::get<he::autoApprove>(HostEvent(he::autoApprove{kBig})).count, kBig);
  EXPECT_EQ(std::get<he::exited>(HostEvent(he::exited{-101})).code, -101);
  EXPECT_STREQ(event_name(he::browserStopped{}), "browserStopped");
  EXPECT_STREQ(event_name(he::exited{0}), "exited");
}

TEST(Records, TaskRecordsCompareByEveryField) {
  const IsolationRecord iso{"worktree", "b", "wt", "root", "kept", false, std::nullopt};
  const auto no_ignored = changed(iso, [](auto& v) { v.ignoredOnly.reset(); });
  // `ignoredOnly` has three distinct states here: false, absent and true. Likewise an empty
  // `reason` is not a missing one.
  expect_all_distinct<IsolationRecord>({iso, no_ignored, changed(iso, [](auto& v) { v.ignoredOnly = true; }),
                                        changed(iso, [](auto& v) { v.reason = ""; })});

  const TaskRow row{"t1", "done", "goal", "src", std::nullopt, "c", "u", iso};
  const auto no_iso = changed(row, [](auto& v) { v.isolation.reset(); });
  // The third row differs from the first only inside its nested isolation record, so comparison
  // and hash must reach into it and not stop at whether it is present.
  expect_all_distinct<TaskRow>({row, no_iso, changed(row, [&](auto& v) { v.isolation = no_ignored; }),
                                changed(row, [](auto& v) { v.error = ""; })});

  // 2 to the power 40 does not fit in 32 bits, and the -1 row makes the sign count as well.
  constexpr std::int64_t kHigh = std::int64_t{1} << 40;
  expect_all_distinct<StepRow>({{kHigh, "tool", "bash", "x", std::nullopt},
                                {1, "tool", "bash", "x", std::nullopt},
                                {-1, "tool", "bash", "x", std::nullopt},
                                {kHigh, "tool", std::nullopt, "x", std::nullopt},
                                {kHigh, "tool", "bash", "x", ""}});

  // The last two lists hold the same rows in opposite order, so order is part of a list's value.
  expect_all_distinct<TaskListRecord>({{}, {{row}}, {{row, no_iso}}, {{no_iso, row}}});
  // The third value has no steps, like the first, and differs only in its task row.
  expect_all_distinct<TaskDetailRecord>({{row, {}}, {row, {{1, "s", {}, {}, {}}}}, {no_iso, {}}});
  expect_all_distinct<HostConfig>({{"https://a", false}, {"https://a", true}, {"", false}});
  expect_all_distinct<Endpoints>({{"b", "w", false}, {"b", "w", true}, {"w", "b", false}});
}

TEST(Records, ApiCallErrorsKeepTheStatusOfTheHttpCasesOnly) {
  // The two `Http` rows share a case and differ only in status; the plain rows have no status and
  // are told apart by case alone.
  expect_all_distinct<ApiCallError>({
      ApiCallError::with_status(C::Http, 404),
      ApiCallError::with_status(C::Http, 409),
      ApiCallError::with_status(C::Server, 503),
      ApiCallError::with_status(C::Authentication, 401),
      ApiCallError::with_status(C::Forbidden, 403),
      ApiCallError::with_status(C::RateLimited, 429),
      ApiCallError::plain(C::Network),
      ApiCallError::plain(C::Timeout),
      ApiCallError::plain(C::InvalidInput),
      ApiCallError::plain(C::Internal),
  });
  EXPECT_EQ(ApiCallError::with_status(C::Server, 503).status(), std::optional<std::uint16_t>(503));
  EXPECT_EQ(ApiCallError::plain(C::Network).status(), std::nullopt);
  // A status given to a case that has none is not kept.
  EXPECT_EQ(ApiCallError::with_status(C::Network, 500), ApiCallError::plain(C::Network));
}

TEST(Records, DescriptionsAreQualifiedCaseNames) {
  EXPECT_EQ(description(HostError::Stopped), "QvnFfi.HostError.Stopped");
  EXPECT_EQ(description(HostError::Internal), "QvnFfi.HostError.Internal");
  EXPECT_EQ(description(HostStartError::ThreadFailed), "QvnFfi.HostStartError.ThreadFailed");
  EXPECT_EQ(description(HostStartError::ApiKeyRequired), "QvnFfi.HostStartError.ApiKeyRequired");
  // The status appears in parentheses only for an error that carries one; the plain cases end at
  // the case name.
  EXPECT_EQ(description(ApiCallError::with_status(C::Http, 404)), "QvnFfi.ApiCallError.Http(status: 404)");
  EXPECT_EQ(description(ApiCallError::with_status(C::Server, 503)), "QvnFfi.ApiCallError.Server(status: 503)");
  EXPECT_EQ(description(ApiCallError::plain(C::Network)), "QvnFfi.ApiCallError.Network");
  EXPECT_EQ(description(ApiCallError::plain(C::ResponseTooLarge)), "QvnFfi.ApiCallError.ResponseTooLarge");
}

TEST(Records, ConfirmChoiceTags) {
  EXPECT_EQ(confirm_choice_from_tag(1), ConfirmChoice::yes);
  EXPECT_EQ(confirm_choice_from_tag(2), ConfirmChoice::all);
  EXPECT_EQ(confirm_choice_from_tag(3), ConfirmChoice::no);
  // The tags are the values just outside 1 to 3, and 4294967297, which would turn into 1, a `yes`,
  // if it were narrowed to 32 bits before the check. The message must quote the full number.
  for (const std::uint64_t tag : {std::uint64_t{0}, std::uint64_t{4}, (std::uint64_t{1} << 32) + 1}) {
    const auto refused = confirm_choice_from_tag(tag);
    ASSERT_FALSE(refused) << tag;
    EXPECT_EQ(refused.error(), "Invalid ConfirmChoice enum value: " + std::to_string(tag));
  }
}

}  // namespace
}  // namespace qvn::ffi
