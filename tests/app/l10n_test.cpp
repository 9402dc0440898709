/*
 * Covers how texts are chosen and filled in: a Localizer picks one language from a list of
 * preferences, finds the text of a key through a chain of fallbacks, and format_text puts
 * arguments into its placeholders. Tables drive the formatting and language rules, and one test
 * sets the process environment. The remaining tests hold the compiled catalogues against
 * application_keys(), a list kept here: first that both languages have just these keys, then that
 * the texts fit the arguments listed. A new key therefore has to go into this list and both
 * catalogues together.
 */
#include "app/l10n.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace qvn::app {
namespace {

struct FormatCase {
  std::string format;
  std::vector<FormatArg> args;
  std::string expected;
};

TEST(FormatText, Table) {
  // The lowest 64-bit value has no positive counterpart, so code that negated it before printing
  // the digits would overflow.
  const std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
  // Plain placeholders take the next argument in turn, while numbered ones count from 1. With one
  // argument, "[%@|%@]" gives "[a|]" because the second finds nothing. In "%s %@" the unsupported
  // %s stays as written and uses up no argument, so %@ still receives a.
  const std::vector<FormatCase> cases = {
      {"상태: %@", {std::string("연결됨")}, "상태: 연결됨"},
      {"%lld tasks", {std::int64_t{3}}, "3 tasks"},
      {"%d / %ld", {std::int64_t{-7}, std::int64_t{8}}, "-7 / 8"},
      {"%lld", {min64}, "-9223372036854775808"},
      {"#%lld", {std::int64_t{42}}, "#42"},
      {"%1$@ then %2$@", {std::string("a"), std::string("b")}, "a then b"},
      {"%2$@ before %1$@", {std::string("a"), std::string("b")}, "b before a"},
      {"%2$lld of %1$@", {std::string("x"), std::int64_t{5}}, "5 of x"},
      {"%1$@ %1$@", {std::string("twice")}, "twice twice"},
      {"100%%", {}, "100%"},
      {"%%@", {std::string("x")}, "%@"},
      // Missing arguments show nothing; extra ones are ignored.
      {"[%@]", {}, "[]"},
      {"[%@|%@]", {std::string("a")}, "[a|]"},
      {"[%3$@]", {std::string("a")}, "[]"},
      {"plain", {std::string("unused")}, "plain"},
      // Arguments of the other kind are shown as they are.
      {"%@", {std::int64_t{5}}, "5"},
      {"%lld", {std::string("five")}, "five"},
      // Anything else stays as written and takes no argument.
      {"%s %@", {std::string("a")}, "%s a"},
      {"%0$@", {std::string("a")}, "%0$@"},
      {"%1$s", {std::string("a")}, "%1$s"},
      {"%x%@", {std::string("a")}, "%xa"},
      {"ends with %", {}, "ends with %"},
      {"%1$", {std::string("a")}, "%1$"},
      {"", {std::string("a")}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_text(c.format, c.args), c.expected) << c.format;
}

TEST(Localizer, LanguageIsTheFirstPreferredWithACatalogueElseKorean) {
  // Preferences are tried in order and matched by their language part: fr has no catalogue, so
  // {fr_FR.UTF-8, en_US} gives en. C and POSIX match nothing, and like an empty list they end at
  // ko.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"en_US.UTF-8"}, "en"},
      {{"en-GB"}, "en"},
      {{"ko_KR.UTF-8"}, "ko"},
      {{"fr_FR.UTF-8", "en_US"}, "en"},
      {{"fr_FR.UTF-8"}, "ko"},
      {{"C"}, "ko"},
      {{"POSIX", "C.UTF-8"}, "ko"},
      {{}, "ko"},
  };
  for (const auto& [preferred, language] : cases) EXPECT_EQ(Localizer(preferred).language(), language);
}

TEST(Localizer, LookupChainIsAppLanguageThenKoreanThenTheKey) {
  // "both" has a different text in each language, so the answer shows which catalogue was used;
  // "ko.only" is left out of English to force the fallback.
  const Catalogues catalogues = {
      {"en", {{"both", "english"}}},
      {"ko", {{"both", "한국어"}, {"ko.only", "한국어만"}}},
  };
  const Localizer en({"en"}, catalogues);
  EXPECT_EQ(en.text("both"), "english");
  EXPECT_EQ(en.text("ko.only"), "한국어만");
  EXPECT_EQ(en.text("no.such.key"), "no.such.key");
  // There is no German catalogue, so this Localizer becomes a Korean one.
  const Localizer ko({"de"}, catalogues);
  EXPECT_EQ(ko.text("both"), "한국어");
  EXPECT_EQ(Localizer({"en"}).format("#%lld", {std::int64_t{12}}), "#12") << "a key without an entry is its own format";
}

TEST(Localizer, PreferredLanguagesFromTheEnvironment) {
  ::setenv("LANGUAGE", "fr:en_GB", 1);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "ko_KR.UTF-8", 1);
  // LANGUAGE is split at its colon and comes first, then LC_ALL, then LANG. The unset LC_MESSAGES
  // adds no entry, not even an empty one.
  EXPECT_EQ(preferred_languages_from_environment(),
            (std::vector<std::string>{"fr", "en_GB", "de_DE.UTF-8", "ko_KR.UTF-8"}));
  // fr has no catalogue and en_GB is next, so English wins before the German and Korean entries
  // are reached.
  EXPECT_EQ(Localizer(preferred_languages_from_environment()).language(), "en");
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
  // An empty list is valid input for Localizer and leads to Korean, as the language table shows.
  EXPECT_TRUE(preferred_languages_from_environment().empty());
}

// Every key the application shows, with the arguments its text takes: "" none, "@" one text,
// "@@" two texts, "i" one integer.
const std::vector<std::pair<std::string, std::string>>& application_keys() {
  // The list is built at the first call and lives until the process ends, so the returned
  // reference stays valid. A key entered twice would not make a test fail, since the keys are
  // collected into a set.
  static const std::vector<std::pair<std::string, std::string>> keys = {
      {"#%lld", "i"}, {"Quorvane", ""},
      {"confirm.allHint", ""}, {"confirm.deny", ""}, {"confirm.folder", "@"}, {"confirm.run", ""},
      {"confirm.runAll", ""}, {"confirm.sandboxOff", ""}, {"confirm.sandboxOn", ""}, {"confirm.title", ""},
      {"menu.addFolder", ""}, {"menu.browser.release", ""}, {"menu.browser.stop", ""},
      {"menu.browser.takeover", ""}, {"menu.checkUpdates", ""}, {"menu.clearAutoApprove", "i"},
      {"menu.connectFolder", ""}, {"menu.disconnect", ""}, {"menu.disconnectAll", ""}, {"menu.folder", "@"},
      {"menu.forgetFolder", ""}, {"menu.openInFinder", ""}, {"menu.openTasks", ""}, {"menu.openWeb", ""}, {"menu.quit", ""},
      {"menu.retry", ""}, {"menu.settings", ""}, {"menu.status", "@"},
      {"migration.quitLegacy.failed.body", ""}, {"migration.quitLegacy.failed.title", ""},
      {"migration.trash.body", ""}, {"migration.trash.keep", ""}, {"migration.trash.move", ""},
      {"migration.trash.title", ""},
      {"notify.approval.body", "@"}, {"notify.approval.title", ""}, {"notify.question.body", ""},
      {"notify.question.title", ""}, {"notify.taskEnd.body", ""}, {"notify.taskEnd.title", ""},
      {"notify.open", ""}, {"settings.apiKey.saveFailed", ""}, {"settings.title", ""},
      {"panel.message", ""}, {"panel.title", ""},
      {"settings.apiKey.help", ""}, {"settings.apiKey.open", ""}, {"settings.apiKey.placeholder", ""},
      {"settings.auth", ""}, {"settings.backend", ""}, {"settings.browser", ""}, {"settings.browser.enable", ""},
      {"settings.browser.help", ""}, {"settings.save", ""}, {"settings.saved", ""}, {"settings.server", ""},
      {"settings.server.help", ""}, {"settings.server.insecure", ""}, {"settings.server.invalid", ""},
      {"settings.saveFailed", "@"}, {"settings.waiting", ""},
      // Status lines take one text argument; a text may leave it out.
      {"status.apiKeyRequired", "?"}, {"status.auth.accountDeleted", "?"}, {"status.auth.accountDisabled", "?"},
      {"status.auth.apiKeyExpired", "?"}, {"status.auth.apiKeyInactive", "?"}, {"status.auth.apiKeyInvalid", "?"},
      {"status.auth.apiKeyRevoked", "?"}, {"status.auth.scopeRequired", "?"}, {"status.closed", "?"},
      {"status.connected", "?"}, {"status.connecting", "?"}, {"status.deviceConflict", "?"},
      {"status.folderOpenFailed", "@"}, {"status.helperExited", ""}, {"status.helperLaunchFailed", "@"},
      {"status.idle", "?"}, {"status.instance_conflict", "@"}, {"status.instance_lock_failed", "?"},
      {"status.keyringLocked", ""}, {"status.keyringUnavailable", ""},
      {"status.reconnecting", "?"}, {"status.serverError", "@"},
      {"task.isolation.disabled", ""}, {"task.isolation.notRepo", ""}, {"task.isolation.unavailable", ""},
      {"task.isolation.worktree", "@"}, {"task.isolation.worktreeKept", "@@"},
      {"task.isolation.worktreeKeptIgnored", "@@"}, {"task.isolation.worktreeRemoved", ""},
      {"task.status.cancelled", ""}, {"task.status.completed", ""}, {"task.status.failed", ""},
      {"task.status.paused", ""}, {"task.status.pending", ""}, {"task.status.queued", ""},
      {"task.status.running", ""},
      {"tasks.created", "@"}, {"tasks.empty", ""}, {"tasks.err.auth", ""}, {"tasks.err.decode", ""},
      {"tasks.err.input", ""}, {"tasks.err.internal", ""}, {"tasks.err.offline", ""},
      {"tasks.err.rateLimited", ""}, {"tasks.err.server", "@"}, {"tasks.err.tooLarge", ""},
      {"tasks.errorLabel", ""}, {"tasks.folder", "@"}, {"tasks.folder.root", ""}, {"tasks.goal.empty", ""},
      {"tasks.lastRefreshed", "@"}, {"tasks.loading", ""}, {"tasks.noKey", ""}, {"tasks.openInWeb", ""},
      {"tasks.openSettings", ""}, {"tasks.refresh", ""}, {"tasks.selectPrompt", ""}, {"tasks.steps.clipped", ""},
      {"tasks.steps.empty", ""}, {"tasks.steps.title", "i"}, {"tasks.subtitle", ""}, {"tasks.updated", "@"},
      {"tasks.window.title", ""},
      {"update.available.body", ""}, {"update.available.title", "@@"}, {"update.badBackend", ""},
      {"update.badDownload", ""}, {"update.cancel", ""}, {"update.checksum", ""}, {"update.continue", ""},
      {"update.disabled.body", ""}, {"update.disabled.title", ""}, {"update.downloading.body", "@@"},
      {"update.downloading.title", "@"}, {"update.error.file", "@"}, {"update.error.network", "@"},
      {"update.error.redirect", "@"}, {"update.error.stalled", "i"}, {"update.error.tooLarge", ""},
      {"update.failed.title", ""}, {"update.insecure", ""}, {"update.manifest", ""}, {"update.relabelled", "@@"},
      {"update.install", ""}, {"update.later", ""}, {"update.latest.body", "@"}, {"update.latest.title", ""},
      {"update.noBundle", ""}, {"update.none.body", "@"}, {"update.none.title", ""},
      {"update.notInstalled", ""}, {"update.readOnly.body", ""}, {"update.readOnly.title", "@@"},
      {"update.script.copy", ""}, {"update.script.failTitle", ""}, {"update.script.interrupted", ""},
      {"update.script.log", ""}, {"update.script.mount", ""}, {"update.script.noApp", ""},
      {"update.script.noSpace", ""}, {"update.script.reopen", ""},
      {"update.script.replace", ""}, {"update.script.rollback", ""}, {"update.script.rollbackFailed", ""},
      {"update.signature", ""},
      {"⎇ %@", "@"},
  };
  return keys;
}

TEST(Catalogues, BothLanguagesHoldExactlyTheApplicationsKeys) {
  std::set<std::string> expected;
  for (const auto& [key, args] : application_keys()) expected.insert(key);
  for (const auto& [language, catalogue] : compiled_catalogues()) {
    std::set<std::string> keys;
    for (const auto& [key, text] : catalogue) {
      keys.insert(key);
      EXPECT_FALSE(text.empty()) << language << " " << key;
    }
    // Comparing whole sets catches both a key that a language lacks and an entry that the list no
    // longer names.
    EXPECT_EQ(keys, expected) << language;
  }
  // Without this count a language that was not compiled in would go unnoticed, because the loop
  // above would just not visit it.
  EXPECT_EQ(compiled_catalogues().size(), 2u);
}

TEST(Catalogues, EveryTextTakesTheArgumentsItsKeyIsFormattedWith) {
  // The control bytes around the letters make it unlikely that a catalogue text holds a marker by
  // itself, so finding one means that the argument was placed. The literals are split because
  // "\x01A" would be read as a single longer hex escape.
  const std::string a = "\x01" "A\x01";
  const std::string b = "\x01" "B\x01";
  // The value does not fit 32 bits, so a formatting step that narrowed it would print other
  // digits.
  const std::int64_t n = 9876543210;
  for (const auto& language : {"en", "ko"}) {
    const Localizer l({language});
    // If the English catalogue were missing, the Localizer would fall back to Korean and this
    // round would check the Korean texts twice.
    ASSERT_EQ(l.language(), language);
    for (const auto& [key, args] : application_keys()) {
      const std::string text = l.text(key);
      if (args.empty()) {
        // Any placeholder would show a marker on one side and nothing on the other, so the results
        // would differ. Formatting both sides still allows %% in a text, as it becomes % in each.
        EXPECT_EQ(format_text(text, {a, b}), format_text(text, {})) << language << " " << key << " takes no argument";
      } else if (args == "?") {
        // The order is swapped: b is the one argument that a status text may take, or leave out
        // without failing. If a shows up, the text takes a second argument.
        EXPECT_EQ(format_text(text, {b, a}).find(a), std::string::npos) << language << " " << key;
      } else if (args == "@") {
        // The spare second argument exposes a text with one placeholder too many, which would
        // otherwise leave only an unnoticed gap.
        const std::string out = l.format(key, {a, b});
        EXPECT_NE(out.find(a), std::string::npos) << language << " " << key;
        EXPECT_EQ(out.find(b), std::string::npos) << language << " " << key;
      } else if (args == "@@") {
        // Presence is checked but not order, so a language may put the second text first with
        // %2$@.
        const std::string out = l.format(key, {a, b});
        EXPECT_NE(out.find(a), std::string::npos) << language << " " << key;
        EXPECT_NE(out.find(b), std::string::npos) << language << " " << key;
      } else {
        // Any code not handled above ends here and is checked as an integer, so a new kind of
        // argument needs its own branch.
        EXPECT_NE(l.format(key, {n}).find("9876543210"), std::string::npos) << language << " " << key;
      }
    }
  }
}

}  // namespace
}  // namespace qvn::app
