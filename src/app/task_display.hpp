#pragma once
// What the task history shows for the service's values: the text and colour class of a task
// status, the sentence on a task's repository isolation, timestamps in the application's
// language, the message of a failed fetch, and the cut of long texts before they are laid out.
// Pure functions; the date formatters are built once per language and shared.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/l10n.hpp"
#include "app/task_errors.hpp"
#include "ffi/records.hpp"

namespace qvn::app {

// A catalogue key and its text arguments.
struct Phrase {
  std::string key;
  std::vector<std::string> args;
  bool operator==(const Phrase&) const = default;
};

// A phrase to look up, or a text shown as it comes.
struct Label {
  std::variant<Phrase, std::string> value;
  static Label phrase(Phrase p) { return {std::move(p)}; }
  static Label verbatim(std::string text) { return {std::move(text)}; }
  bool operator==(const Label&) const = default;
};

enum class StatusTone { active, success, failure, other };

namespace task_display {

// The service's seven statuses get their key; any other word (case matters) is shown as sent.
Label statusLabel(std::string_view status);
StatusTone statusTone(std::string_view status);

// The sentence on how a task was isolated; absent when there is nothing to say.
std::optional<Phrase> isolationLabel(const std::optional<ffi::IsolationRecord>& isolation);

// An RFC 3339 internet date-time ("2024-05-01T09:30:00Z", "…T09:30:00.250+09:00"): a "T", then
// "Z" or a "+hh:mm"/"-hh:mm" offset, fractional seconds optional. Milliseconds since the epoch
// (finer fractions are cut); absent for any other form.
std::optional<std::int64_t> read_internet_date_time(std::string_view text);

// A service timestamp as an abbreviated date with a short time in the locale's language and the
// local time zone; a text that is no internet date-time comes back unchanged; nothing for none.
std::optional<std::string> dateText(const std::optional<std::string>& text, std::string_view locale);
// An instant as a time of day with seconds (no date), in the locale's language.
std::string time_text(std::chrono::system_clock::time_point instant, std::string_view locale);

Phrase errorPhrase(const ErrorKind& kind);

// The text of a label in the application's language.
std::string text(const Label& label, const Localizer& texts);
std::string text(const Phrase& phrase, const Localizer& texts);

// Long texts are cut to a number of user-perceived characters (extended grapheme clusters).
inline constexpr std::size_t kClipLimit = 4000;
inline constexpr std::size_t kDiffClipLimit = 20000;
// The limit for a step's content ("diff" steps keep more); a task's error text uses kClipLimit.
std::size_t clip_limit(std::string_view stepType);

struct Clipped {
  std::string_view text;  // the first `limit` characters, or the whole text
  bool clipped = false;   // true only when something was cut off
};
Clipped clip(std::string_view text, std::size_t limit);

// The number of user-perceived characters of a UTF-8 text (an ill-formed sequence counts as one).
std::size_t grapheme_count(std::string_view text);

}  // namespace task_display
}  // namespace qvn::app
