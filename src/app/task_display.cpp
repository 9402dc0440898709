/*
 * Turns task values into what the user reads: catalogue phrases for statuses, isolation and
 * errors, localised times, and texts cut at character boundaries. Timestamps are first parsed
 * strictly into milliseconds since the epoch and then formatted by ICU; a text that fails the
 * parse is shown as it came. Formatters are cached per locale behind a mutex, while the character
 * iterator is kept per thread. Phrases stay unresolved until text() looks them up in a Localizer.
 */
#include "app/task_display.hpp"

#include <unicode/brkiter.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace qvn::app::task_display {

namespace {

constexpr std::array<std::string_view, 7> kStatuses = {"pending",   "queued", "running",  "paused",
                                                       "completed", "failed", "cancelled"};

// ---- the internet date-time reader ----

// Reads exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
  // A text that is too short gives no value, so callers may ask for any field without checking the
  // length first. Signs and spaces are refused as well.
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; read_fields tests the month before it
// calls this.
int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[static_cast<std::size_t>(m - 1)];
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
  // The year is counted from March, which puts the leap day at its end. For 1970-01-01 this gives
  // y = 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  // Division truncates towards zero, so a negative year is shifted by 399 to round down. January
  // of year 0 becomes y = -1, which gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool at(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

struct Fields {
  int year, month, day, hour, minute, second;
};

std::optional<Fields> read_fields(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  // All fields must be present before any is dereferenced below. This also proves the text has at
  // least 19 characters.
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  if (!at(text, 4, '-') || !at(text, 7, '-') || !at(text, 10, 'T') || !at(text, 13, ':') || !at(text, 16, ':')) {
    return std::nullopt;
  }
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo)) return std::nullopt;
  // A leap second (":60") is a valid RFC 3339 time; it counts as the next minute's first second.
  if (*h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  return Fields{*y, *mo, *d, *h, *mi, *s};
}

// The offset from UTC in seconds of "Z" or "+hh:mm"/"-hh:mm" making up the rest of the text.
std::optional<int> read_offset(std::string_view rest) {
  // An empty rest matches neither form, so a time without an offset is refused. "+09:00" gives
  // 32400 and "-01:30" gives -5400.
  if (rest == "Z") return 0;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
  const auto h = digits(rest, 1, 2), m = digits(rest, 4, 2);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  const int seconds = *h * 3600 + *m * 60;
  return rest[0] == '-' ? -seconds : seconds;
}

// ---- ICU services, built once and shared ----

template <class T>
class SharedByLocale {
 public:
  // Finds or makes the item for the locale and runs `use` on it while the lock is held, so two
  // threads do not use one formatter at the same time. `use` must not call with() on the same
  // object, as the mutex is not recursive. When `make` returns null, the null is stored too and
  // `use` receives it on each call for that locale.
  template <class Make, class Use>
  auto with(std::string_view locale, Make make, Use use) {
    std::lock_guard lock(mutex_);
    auto it = items_.find(locale);
    if (it == items_.end()) it = items_.emplace(std::string(locale), make(icu::Locale(std::string(locale).c_str()))).first;
    return use(it->second.get());
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<T>, std::less<>> items_;
};

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string format_date(icu::DateFormat* format, double epoch_ms) {
  // ICU can fail to create a formatter; the result is then an empty string.
  if (format == nullptr) return {};
  icu::UnicodeString out;
  format->format(epoch_ms, out);
  return to_utf8(out);
}

// Grapheme boundaries over UTF-8 without copying; one iterator per thread.
class Graphemes {
 public:
  // The bytes are read in place, so the text must outlive this object. The iterator belongs to the
  // thread and is pointed at the new text here, so two of these objects must not be in use on one
  // thread at the same time.
  explicit Graphemes(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&text_, text.data(), static_cast<std::int64_t>(text.size()), &status);
    iterator_ = iterator();
    if (U_SUCCESS(status) && iterator_ != nullptr) {
      iterator_->setText(&text_, status);
      iterator_->first();
    }
    ok_ = U_SUCCESS(status) && iterator_ != nullptr;
  }
  ~Graphemes() { utext_close(&text_); }
  Graphemes(const Graphemes&) = delete;
  Graphemes& operator=(const Graphemes&) = delete;

  // Must be true before next() is called, because next() uses the iterator without a null check.
  bool ok() const { return ok_; }
  // The byte offset of the next boundary, or -1 at the end.
  std::int32_t next() { return iterator_->next(); }

 private:
  static icu::BreakIterator* iterator() {
    // Creating the iterator is costly, so each thread does it once. If creation fails, the null
    // stays for the life of the thread and ok() is false for each text there.
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
      return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return it.get();
  }

  UText text_ = UTEXT_INITIALIZER;
  icu::BreakIterator* iterator_ = nullptr;
  bool ok_ = false;
};

}  // namespace

Label statusLabel(std::string_view status) {
  for (const auto known : kStatuses) {
    // The comparison is exact: "running" becomes the key "task.status.running", while "Running"
    // falls through and is shown as sent.
    if (status == known) return Label::phrase({"task.status." + std::string(known), {}});
  }
  return Label::verbatim(std::string(status));
}

StatusTone statusTone(std::string_view status) {
  if (status == "running" || status == "queued" || status == "pending" || status == "paused") return StatusTone::active;
  if (status == "completed") return StatusTone::success;
  if (status == "failed") return StatusTone::failure;
  // Reached by "cancelled" and by words that are not known here.
  return StatusTone::other;
}

std::optional<Phrase> isolationLabel(const std::optional<ffi::IsolationRecord>& isolation) {
  if (!isolation) return std::nullopt;
  const auto& r = *isolation;
  const std::string branch = r.branch.value_or("");
  if (r.state == "worktree") {
    // A worktree without an outcome gets the plain phrase with its branch, or with an empty text
    // if the branch is missing.
    if (!r.outcome) return Phrase{"task.isolation.worktree", {branch}};
    if (*r.outcome == "kept") {
      // The root path wins over the worktree path when both are present; with neither, the folder
      // is empty.
      const std::string folder = r.rootRel ? *r.rootRel : r.worktreeRel.value_or("");
      const bool ignored = r.ignoredOnly.value_or(false);
      return Phrase{ignored ? "task.isolation.worktreeKeptIgnored" : "task.isolation.worktreeKept", {branch, folder}};
    }
    if (*r.outcome == "removed") return Phrase{"task.isolation.worktreeRemoved", {}};
    // An outcome not known here yields no sentence rather than a misleading one. The same holds
    // below for an unknown state, and for a direct run whose reason is missing or unknown.
    return std::nullopt;
  }
  if (r.state == "direct" && r.reason) {
    if (*r.reason == "not_repo") return Phrase{"task.isolation.notRepo", {}};
    if (*r.reason == "disabled") return Phrase{"task.isolation.disabled", {}};
    if (*r.reason == "unavailable") return Phrase{"task.isolation.unavailable", {}};
  }
  return std::nullopt;
}

std::optional<std::int64_t> read_internet_date_time(std::string_view text) {
  const auto f = read_fields(text);
  if (!f) return std::nullopt;
  // The length of "YYYY-MM-DDTHH:MM:SS", which read_fields has already matched; a fraction or the
  // offset starts here.
  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (at(text, pos, '.')) {
    const std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Only the first three digits count, but the loop goes on to consume the rest so that the
      // offset is found after them. ".123456" gives 123.
      if (pos - start < 3) millis = millis * 10 + (text[pos] - '0');
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return std::nullopt;
    // Short fractions are scaled up to milliseconds: ".5" reads as 5 and becomes 500.
    for (std::size_t n = pos - start; n < 3; ++n) millis *= 10;
  }
  const auto offset = read_offset(text.substr(pos));
  if (!offset) return std::nullopt;
  // The offset is subtracted because local time is ahead of UTC when it is positive.
  // "2024-05-01T09:30:00.250+09:00" is day 19844, so 1714521600 + 34200 - 32400 = 1714523400
  // seconds, returned as 1714523400250. A second of 60 simply carries into the next minute.
  const std::int64_t seconds = days_from_civil(f->year, f->month, f->day) * 86400 + f->hour * 3600 +
                               f->minute * 60 + f->second - *offset;
  return seconds * 1000 + millis;
}

std::optional<std::string> dateText(const std::optional<std::string>& text, std::string_view locale) {
  if (!text) return std::nullopt;
  const auto instant = read_internet_date_time(*text);
  if (!instant) return *text;
  // This cache is separate from the one in time_text because the items are keyed by locale alone;
  // a shared cache would return whichever style was created first.
  static SharedByLocale<icu::DateFormat> formats;
  return formats.with(
      locale,
      [](const icu::Locale& loc) {
        return std::unique_ptr<icu::DateFormat>(
            icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, loc));
      },
      [&](icu::DateFormat* format) { return format_date(format, static_cast<double>(*instant)); });
}

std::string time_text(std::chrono::system_clock::time_point instant, std::string_view locale) {
  static SharedByLocale<icu::DateFormat> formats;
  // ICU takes its dates as a double of milliseconds since the epoch, so the clock's own unit is
  // converted first.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
  return formats.with(
      locale,
      [](const icu::Locale& loc) {
        return std::unique_ptr<icu::DateFormat>(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, loc));
      },
      [&](icu::DateFormat* format) { return format_date(format, static_cast<double>(ms)); });
}

Phrase errorPhrase(const ErrorKind& kind) {
  using K = ErrorKind::Case;
  switch (kind.kind) {
    case K::server:
      // The only error phrase with an argument; a status of 0 is shown as "0".
      return {"tasks.err.server", {std::to_string(kind.status)}};
    case K::auth:
      return {"tasks.err.auth", {}};
    case K::offline:
      return {"tasks.err.offline", {}};
    case K::rateLimited:
      return {"tasks.err.rateLimited", {}};
    case K::tooLarge:
      return {"tasks.err.tooLarge", {}};
    case K::decode:
      return {"tasks.err.decode", {}};
    case K::input:
      return {"tasks.err.input", {}};
    case K::internal:
      break;
  }
  // Shared by the internal case and by any value outside the enumerators.
  return {"tasks.err.internal", {}};
}

std::string text(const Phrase& phrase, const Localizer& texts) {
  // Without arguments the entry is fetched as plain text and does not go through format().
  if (phrase.args.empty()) return texts.text(phrase.key);
  std::vector<FormatArg> args(phrase.args.begin(), phrase.args.end());
  return texts.format(phrase.key, args);
}

std::string text(const Label& label, const Localizer& texts) {
  if (const auto* verbatim = std::get_if<std::string>(&label.value)) return *verbatim;
  return text(std::get<Phrase>(label.value), texts);
}

std::size_t clip_limit(std::string_view stepType) { return stepType == "diff" ? kDiffClipLimit : kClipLimit; }

// The result is a view into the caller's text, which must stay alive as long as the result is
// used.
Clipped clip(std::string_view text, std::size_t limit) {
  // Every character takes at least one byte: a text of at most `limit` bytes is never cut.
  if (text.size() <= limit) return {text, false};
  Graphemes graphemes(text);
  // Without a working iterator the text is returned whole rather than cut in the middle of a
  // character.
  if (!graphemes.ok()) return {text, false};
  std::size_t count = 0;
  for (std::int32_t end = graphemes.next(); end >= 0; end = graphemes.next()) {
    // The boundary that ends the last allowed character is the cut, and it counts as a cut only if
    // bytes follow it. With limit 2, "abc" stops at offset 2 of 3 and gives "ab", clipped; a
    // two-byte letter followed by "b" stops at offset 3 of 3 and stays whole.
    if (++count == limit) {
      const auto cut = static_cast<std::size_t>(end);
      return cut < text.size() ? Clipped{text.substr(0, cut), true} : Clipped{text, false};
    }
  }
  return {text, false};
}

std::size_t grapheme_count(std::string_view text) {
  Graphemes graphemes(text);
  // The byte count stands in when there is no iterator; it is never below the true number of
  // characters.
  if (!graphemes.ok()) return text.size();
  std::size_t count = 0;
  while (graphemes.next() >= 0) ++count;
  return count;
}

}  // namespace qvn::app::task_display
