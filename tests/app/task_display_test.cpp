/*
 * Pins how task data becomes text for the screen, mostly through tables of input and expected
 * answer. Status, isolation and error values first become a label or a phrase, a catalogue key
 * with arguments, which text() then turns into one language through a Localizer. Dates take
 * another path: a strict reader gives milliseconds since 1970, and formatting places them in the
 * process's default time zone, set once for the suite. The last tests cover clipping, which cuts
 * long text at whole grapheme clusters.
 */
#include "app/task_display.hpp"

#include <gtest/gtest.h>

#include <unicode/timezone.h>

#include <string>

#include "support/data_table.hpp"

namespace qvn::app {
namespace {

namespace td = task_display;
using ffi::IsolationRecord;

// Dates are formatted in the local time zone: the tests fix it to UTC.
class TaskDisplay : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. adoptDefault takes ownership of the zone, so
  // nothing deletes it here. The default belongs to the whole process and stays UTC after the
  // suite.
  static void SetUpTestSuite() { icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC")); }
};

TEST_F(TaskDisplay, StatusLabelsAndTones) {
  // Names are matched exactly: Running with a capital or running with a trailing space is shown
  // verbatim with the tone other. That tone does not mean unknown, since cancelled has it along
  // with a phrase of its own.
  const struct {
    const char* status;
    Label label;
    StatusTone tone;
  } cases[] = {
      {"pending", Label::phrase({"task.status.pending", {}}), StatusTone::active},
      {"queued", Label::phrase({"task.status.queued", {}}), StatusTone::active},
      {"running", Label::phrase({"task.status.running", {}}), StatusTone::active},
      {"paused", Label::phrase({"task.status.paused", {}}), StatusTone::active},
      {"completed", Label::phrase({"task.status.completed", {}}), StatusTone::success},
      {"failed", Label::phrase({"task.status.failed", {}}), StatusTone::failure},
      {"cancelled", Label::phrase({"task.status.cancelled", {}}), StatusTone::other},
      {"Running", Label::verbatim("Running"), StatusTone::other},
      {"FAILED", Label::verbatim("FAILED"), StatusTone::other},
      {"done", Label::verbatim("done"), StatusTone::other},
      {"", Label::verbatim(""), StatusTone::other},
      {"running ", Label::verbatim("running "), StatusTone::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(td::statusLabel(c.status), c.label) << c.status;
    EXPECT_EQ(td::statusTone(c.status), c.tone) << c.status;
  }
}

TEST_F(TaskDisplay, IsolationPhrases) {
  using P = std::optional<Phrase>;
  // A full worktree record with only the outcome left open. The variants below change or clear
  // single fields of it, so a row's phrase can be traced to the field that differs.
  const auto wt = [](std::optional<std::string> outcome) {
    return IsolationRecord{"worktree", "qvn/t1", ".wt/t1", "repo", std::move(outcome), {}, {}};
  };
  // ignoredOnly has three states: unset and false both give worktreeKept, and true alone gives
  // worktreeKeptIgnored.
  auto keptIgnored = wt("kept");
  keptIgnored.ignoredOnly = true;
  auto keptNotIgnored = wt("kept");
  keptNotIgnored.ignoredOnly = false;
  // The folder named in the phrase falls back step by step: rootRel gives repo, without it
  // worktreeRel gives .wt/t1, and without both the argument is empty. A missing branch likewise
  // becomes an empty argument, so the number of arguments stays the same.
  auto keptNoRoot = wt("kept");
  keptNoRoot.rootRel.reset();
  auto keptNoFolders = keptNoRoot;
  keptNoFolders.worktreeRel.reset();
  keptNoFolders.branch.reset();
  auto noBranch = wt(std::nullopt);
  noBranch.branch.reset();
  // Direct records differ in the reason alone, their last field, which selects the phrase.
  const auto direct = [](std::optional<std::string> reason) {
    return IsolationRecord{"direct", {}, {}, {}, {}, {}, std::move(reason)};
  };
  // An outcome or reason outside the known ones, such as merged, Kept or dirty, gives no phrase
  // rather than a raw word. The last row shows that the mode decides first: none gives nothing,
  // although outcome and reason both hold known values.
  const struct {
    std::optional<IsolationRecord> record;
    P phrase;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {wt(std::nullopt), Phrase{"task.isolation.worktree", {"qvn/t1"}}},
      {noBranch, Phrase{"task.isolation.worktree", {""}}},
      {wt("kept"), Phrase{"task.isolation.worktreeKept", {"qvn/t1", "repo"}}},
      {keptNotIgnored, Phrase{"task.isolation.worktreeKept", {"qvn/t1", "repo"}}},
      {keptIgnored, Phrase{"task.isolation.worktreeKeptIgnored", {"qvn/t1", "repo"}}},
      {keptNoRoot, Phrase{"task.isolation.worktreeKept", {"qvn/t1", ".wt/t1"}}},
      {keptNoFolders, Phrase{"task.isolation.worktreeKept", {"", ""}}},
      {wt("removed"), Phrase{"task.isolation.worktreeRemoved", {}}},
      {wt("merged"), std::nullopt},
      {wt("Kept"), std::nullopt},
      {direct("not_repo"), Phrase{"task.isolation.notRepo", {}}},
      {direct("disabled"), Phrase{"task.isolation.disabled", {}}},
      {direct("unavailable"), Phrase{"task.isolation.unavailable", {}}},
      {direct("dirty"), std::nullopt},
      {direct(std::nullopt), std::nullopt},
      {IsolationRecord{"none", "b", {}, {}, "kept", {}, "not_repo"}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The row's index, counted from 0, stands in for the record in a failure message.
    EXPECT_EQ(td::isolationLabel(cases[i].record), cases[i].phrase) << "case " << i;
  }
}

TEST_F(TaskDisplay, InternetDateTimes) {
  // Milliseconds since 1970-01-01T00:00:00Z, negative before it. Offsets are taken off: 00:04:05
  // on 3 January at +09:00 and 10:34:05 on 2 January at -04:30 are both 15:04:05 UTC on 2 January.
  // The leap second 23:59:60 counts as the first second of 2017.
  const struct {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-01-02T15:04:05Z", 1704207845000},
      {"2024-01-02T15:04:05.5Z", 1704207845500},
      {"2024-01-02T15:04:05.123456789Z", 1704207845123},
      {"2024-01-03T00:04:05+09:00", 1704207845000},
      {"2024-01-02T10:34:05-04:30", 1704207845000},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2016-12-31T23:59:60Z", 1483228800000},  // a leap second
      {"1969-12-31T23:59:59.999Z", -1},
      // Forms both readers refuse.
      {"2024-01-02", std::nullopt},
      {"2024-01-02T15:04:05", std::nullopt},
      {"2024-01-02 15:04:05Z", std::nullopt},
      {"2024-01-02t15:04:05Z", std::nullopt},
      {"2024-01-02T15:04Z", std::nullopt},
      {"2024-01-02T15:04:05.Z", std::nullopt},
      {"2024-01-02T15:04:05+0900", std::nullopt},
      {"2024-01-02T15:04:05+24:00", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-02T24:00:00Z", std::nullopt},
      {"2024-01-02T15:04:05Zjunk", std::nullopt},
      {"+2024-01-02T15:04:05Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(td::read_internet_date_time(c.text), c.ms) << c.text;
}

TEST_F(TaskDisplay, DatesInTheApplicationLanguage) {
  const std::string nnbsp = "\u202f";  // ICU's narrow space before the day period
  // 15:04 reads as 3:04 PM because the suite runs in UTC. Seconds and fraction are accepted in the
  // input but not shown.
  EXPECT_EQ(td::dateText("2024-01-02T15:04:05.250Z", "en"), "Jan 2, 2024, 3:04" + nnbsp + "PM");
  EXPECT_EQ(td::dateText("2024-01-02T15:04:05Z", "ko"), "2024. 1. 2. 오후 3:04");
  // The day shown is that of the default zone, not of the offset in the text, so 3 January becomes
  // 2 January.
  EXPECT_EQ(td::dateText("2024-01-03T00:04:05+09:00", "en"), "Jan 2, 2024, 3:04" + nnbsp + "PM");
  // What neither reader accepts is shown as the service sent it; nothing gives nothing.
  EXPECT_EQ(td::dateText("2024-01-02", "en"), "2024-01-02");
  EXPECT_EQ(td::dateText("soon", "ko"), "soon");
  EXPECT_EQ(td::dateText(std::nullopt, "en"), std::nullopt);
  // The same instant as above, 15:04:05 UTC. Unlike dateText, time_text shows the seconds and no
  // date.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1704207845000));
  EXPECT_EQ(td::time_text(at, "en"), "3:04:05" + nnbsp + "PM");
  EXPECT_EQ(td::time_text(at, "ko"), "오후 3:04:05");
}

TEST_F(TaskDisplay, ErrorPhrasesAndTheirTexts) {
  using K = ErrorKind::Case;
  // Only the server kind carries an argument, its status number turned into text; the other rows
  // have none.
  const struct {
    ErrorKind kind;
    Phrase phrase;
    const char* english;
  } cases[] = {
      {ErrorKind::server(503), {"tasks.err.server", {"503"}}, "The server answered with an error (503)."},
      {ErrorKind::server(404), {"tasks.err.server", {"404"}}, "The server answered with an error (404)."},
      {ErrorKind::of(K::auth), {"tasks.err.auth", {}}, "The API key was refused. Check it in Settings."},
      {ErrorKind::of(K::offline), {"tasks.err.offline", {}}, "The server cannot be reached."},
      {ErrorKind::of(K::rateLimited), {"tasks.err.rateLimited", {}}, "Too many requests. Try again shortly."},
      {ErrorKind::of(K::tooLarge), {"tasks.err.tooLarge", {}}, "The server's answer is too large."},
      {ErrorKind::of(K::decode), {"tasks.err.decode", {}}, "The server's answer could not be read."},
      {ErrorKind::of(K::input), {"tasks.err.input", {}}, "The server address or API key is not valid."},
      {ErrorKind::of(K::internal), {"tasks.err.internal", {}}, "An internal error occurred."},
  };
  const Localizer en({"en"});
  for (const auto& c : cases) {
    EXPECT_EQ(td::errorPhrase(c.kind), c.phrase);
    // Going on to the English text also catches a key missing from the catalogue, which would come
    // back as the key itself.
    EXPECT_EQ(td::text(Label::phrase(td::errorPhrase(c.kind)), en), c.english);
  }
}

TEST_F(TaskDisplay, LabelTexts) {
  const Localizer en({"en"});
  const Localizer ko({"ko"});
  EXPECT_EQ(td::text(td::statusLabel("cancelled"), en), "Cancelled");
  EXPECT_EQ(td::text(td::statusLabel("cancelled"), ko), "취소됨");
  // A verbatim text is never looked up nor formatted.
  EXPECT_EQ(td::text(Label::verbatim("tasks.empty %@"), en), "tasks.empty %@");
  // Arguments are texts, inserted in order; a format specifier inside one stays as it is.
  const auto kept = td::isolationLabel(IsolationRecord{"worktree", "b%@", {}, "dir", "kept", true, {}});
  // An assertion and not an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(kept);
  // Were the arguments put in one after the other by searching the growing text, dir would replace
  // the specifier inside b%@ and give bdir.
  EXPECT_EQ(td::text(*kept, en), "Worktree kept on branch b%@ in dir (only ignored files changed)");
  // A key the catalogue lacks is shown as the key.
  EXPECT_EQ(td::text(Label::phrase({"tasks.unknown", {}}), en), "tasks.unknown");
  // The key itself acts as the format here: main takes the place of the specifier in it.
  EXPECT_EQ(td::text(Phrase{"⎇ %@", {"main"}}, ko), "⎇ main");
}

TEST_F(TaskDisplay, ClipLimits) {
  EXPECT_EQ(td::clip_limit("diff"), 20000u);
  // Near misses of diff, in case or by a trailing space, get the smaller limit, as an empty type
  // does.
  for (const char* type : {"Diff", "diff ", "tool", "", "message"}) EXPECT_EQ(td::clip_limit(type), 4000u) << type;
}

// Counts and cut points agree with node's Intl.Segmenter (tools/gen_grapheme_table.js).
TEST_F(TaskDisplay, ClipsWholeGraphemeClustersAsNodeCountsThem) {
  const auto table = test::load_data_json("app/grapheme_clip.json");
  ASSERT_TRUE(table.is_object());
  const auto atoms = table["atoms"].get<std::vector<std::string>>();
  std::size_t clippedCases = 0;
  for (const auto& c : table["cases"]) {
    // A row describes its text briefly: so many letters a, then atoms picked by index. at() throws
    // on an index outside the list instead of reading past it.
    std::string text(c["filler"].get<std::size_t>(), 'a');
    for (const auto& i : c["tail"]) text += atoms.at(i.get<std::size_t>());
    const auto limit = c["limit"].get<std::size_t>();
    const auto clipped = td::clip(text, limit);
    EXPECT_EQ(td::grapheme_count(text), c["count"].get<std::size_t>()) << c.dump();
    EXPECT_EQ(clipped.clipped, c["clipped"].get<bool>()) << c.dump();
    // Limit and count are in grapheme clusters, but this figure is in bytes, since one cluster can
    // take several.
    EXPECT_EQ(clipped.text.size(), c["keptBytes"].get<std::size_t>()) << c.dump();
    // The result points into the given text instead of copying it, so that text has to outlive the
    // result.
    EXPECT_EQ(clipped.text.data(), text.data());
    clippedCases += clipped.clipped ? 1 : 0;
  }
  // Guards against a table that has shrunk or hardly clips, with which the loop would pass without
  // testing much.
  EXPECT_GT(clippedCases, 20u);
  EXPECT_GT(table["cases"].size(), 80u);
}

TEST_F(TaskDisplay, ClipEdges) {
  EXPECT_FALSE(td::clip("", 4000).clipped);
  // Exactly the limit is shown whole and is not clipped; one more is.
  const std::string hangul4000 = [] {
    // Each of these characters takes three bytes in UTF-8, 12000 in all, so a limit counted in
    // bytes would clip this text.
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "한";
    return s;
  }();
  EXPECT_FALSE(td::clip(hangul4000, 4000).clipped);
  // Kept in a variable, because the clipped result points into it and would dangle after a
  // temporary.
  const std::string longer = hangul4000 + "a";
  const auto over = td::clip(longer, 4000);
  EXPECT_TRUE(over.clipped);
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two texts of 12000 bytes.
  EXPECT_TRUE(over.text == hangul4000);
  // Ill-formed UTF-8 is cut too, never inside a well-formed character.
  const std::string bad = std::string(3, '\xff') + "é";
  // Each stray byte counts as one and the letter after them as one: 3 + 1 = 4. A limit of 3
  // therefore keeps the three stray bytes and drops the letter whole.
  EXPECT_EQ(td::grapheme_count(bad), 4u);
  EXPECT_EQ(td::clip(bad, 3).text, std::string(3, '\xff'));
}

}  // namespace
}  // namespace qvn::app
