/*
 * Turns the loosely typed input of browser actions into checked values: key combinations into
 * protocol parameters, upload approvals into structs, screenshot paths into plain file names, and
 * page script templates into finished scripts. The functions keep no state and work on their
 * arguments and constant tables alone. Bad input takes one of three routes: a key that cannot be
 * read returns an error text, malformed approvals are skipped, and a template whose places do not
 * match its arguments throws. The two task lookups at the end search the caller's lists of tabs
 * and popups and give the first match.
 */
#include "browser/defs.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf.hpp"
#include "browser/js_value.hpp"
#include "core/js/js_text.hpp"

namespace qvn::defs {

namespace {

bool name_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Slashes are replaced too, so the result is a single path component: "shots/a.png" becomes
// "shots_a.png".
std::string sanitized(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t pos = 0; pos < t.size();) {
    const auto d = utf::decode_one(t, pos);
    pos += d.len;
    if (name_char(d.cp)) {
      // The narrowing cast loses nothing, since name_char admits ASCII only.
      out += static_cast<char>(d.cp);
    } else {
      out.append(d.cp > 0xFFFF ? 2 : 1, '_');  // one per UTF-16 unit
    }
  }
  return out;
}

// `name` is what an action writes and is matched exactly, case included; `key` and `code` go into
// the event. The two differ for Space, whose `key` is a blank.
struct NamedKey {
  std::string_view name;
  std::string_view key;
  std::string_view code;
  int vk;
  std::string_view text;  // typed by the key-down event; empty: none
};

constexpr std::array<NamedKey, 14> kKeys{{
    {"Enter", "Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", "Tab", 9, ""},
    {"Escape", "Escape", "Escape", 27, ""},
    {"Backspace", "Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", "Delete", 46, ""},
    {"ArrowLeft", "ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowUp", "ArrowUp", "ArrowUp", 38, ""},
    {"ArrowRight", "ArrowRight", "ArrowRight", 39, ""},
    {"ArrowDown", "ArrowDown", "ArrowDown", 40, ""},
    {"Home", "Home", "Home", 36, ""},
    {"End", "End", "End", 35, ""},
    {"PageUp", "PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", "PageDown", 34, ""},
    {"Space", " ", "Space", 32, " "},
}};

// The bit of a modifier name in the protocol's `modifiers`; 0 for an unknown name.
int modifier_bit(std::string_view name) {
  if (name == "Alt") return 1;
  if (name == "Control" || name == "Ctrl") return 2;
  if (name == "Meta" || name == "Command") return 4;
  if (name == "Shift") return 8;
  return 0;
}

// The first UTF-16 unit of the character's upper-case form (JavaScript's toUpperCase).
int upper_first_unit(std::string_view ch) {
  // The root locale keeps the result independent of the machine's language: "i" gives "I" (73)
  // even under Turkish settings.
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(ch.data(), static_cast<std::int32_t>(ch.size())));
  u.toUpper(icu::Locale::getRoot());
  return u.isEmpty() ? 0 : static_cast<int>(u.charAt(0));
}

// True when the first decoded character uses up the whole part, so "é" passes although it takes
// two bytes, and "ab" does not.
bool one_scalar(std::string_view part) {
  if (part.empty()) return false;
  return utf::decode_one(part, 0).len == part.size();
}

}  // namespace

// Splits at "+", reads every part but the last as a modifier and the last as the key, first from
// the table, then as a single character. "Control+a" gives modifiers 2, key "a", code 65 and no
// text.
Expected<KeyEvent> key_event_of(std::string_view key) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t plus = key.find('+', from);
    const auto part = js_text::js_trim(key.substr(from, plus == std::string_view::npos ? key.npos : plus - from));
    // Parts left empty after trimming are dropped, so "Control + a" and "Control++a" both read as
    // "Control+a".
    if (!part.empty()) parts.push_back(part);
    if (plus == std::string_view::npos) break;
    from = plus + 1;
  }
  if (parts.empty()) return unexpected(std::string("press 액션에는 key 가 필요합니다"));
  int modifiers = 0;
  for (std::size_t n = 0; n + 1 < parts.size(); ++n) {
    // Combined with OR, so a repeated modifier changes nothing; "Control+Shift+Tab" gives 2 | 8 =
    // 10.
    const int bit = modifier_bit(parts[n]);
    if (bit == 0) return unexpected("지원하지 않는 조합 키: " + std::string(parts[n]));
    modifiers |= bit;
  }
  const std::string_view last = parts.back();
  KeyEvent event;
  const auto* named = std::find_if(kKeys.begin(), kKeys.end(), [&](const NamedKey& k) { return k.name == last; });
  if (named != kKeys.end()) {
    event.params.set("key", named->key).set("code", named->code).set("windowsVirtualKeyCode", named->vk);
    if (!named->text.empty()) event.text = std::string(named->text);
  } else if (one_scalar(last)) {
    event.params.set("key", last).set("windowsVirtualKeyCode", upper_first_unit(last));
    event.text = std::string(last);
  } else {
    return unexpected("지원하지 않는 키: " + std::string(last));
  }
  event.params.set("modifiers", modifiers);
  // 6 is Control (2) plus Meta (4): with either held the key is a shortcut, and leaving its text
  // in would type the character as well.
  if ((modifiers & 6) != 0) event.text.reset();
  return event;
}

std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  std::size_t reserve = tmpl.size();
  for (const auto arg : args) reserve += arg.size();
  out.reserve(reserve);
  const auto* next = args.begin();
  for (std::size_t pos = 0;;) {
    const std::size_t hole = tmpl.find("{}", pos);
    if (hole == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      break;
    }
    if (next == args.end()) throw std::logic_error("page script template has more places than arguments");
    out.append(tmpl.substr(pos, hole - pos));
    out.append(*next++);
    // The search goes on in the template, behind the place just filled, and never in `out`, so a
    // "{}" inside an argument stays as it is.
    pos = hole + 2;
  }
  if (next != args.end()) throw std::logic_error("page script template has fewer places than arguments");
  return out;
}

std::string click_point_js(std::string_view selector_literal) { return fill(CLICK_POINT_JS, {selector_literal}); }

std::string fill_prepare_js(std::string_view selector_literal) { return fill(FILL_PREPARE_JS, {selector_literal}); }

std::vector<UploadApproval> parse_approved_uploads(const nlohmann::json* value) {
  std::vector<UploadApproval> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& entry : *value) {
    if (!entry.is_object()) continue;
    const auto host = entry.find("host");
    const auto files = entry.find("files");
    if (host == entry.end() || !host->is_string() || files == entry.end() || !files->is_array()) continue;
    UploadApproval approval{host->get<std::string>(), {}};
    bool all_text = true;
    for (const auto& f : *files) {
      // One entry that is not text drops the whole approval; keeping the rest would leave a file
      // list the user did not approve.
      if (!f.is_string()) {
        all_text = false;
        break;
      }
      approval.files.push_back(f.get<std::string>());
    }
    if (all_text) out.push_back(std::move(approval));
  }
  return out;
}

// The expression is passed as the argument `v`, so it is evaluated once although the wrapper uses
// its value several times.
std::string bounded(std::string_view expression, std::size_t units) {
  const std::string n = std::to_string(units);
  std::string out = "((v) => typeof v === 'string' && v.length > " + n + " ? v.slice(0, " + n + ") : v)(";
  out += expression;
  out += ")";
  return out;
}

// Prefixes go before the characters are replaced, because afterwards their slashes would be
// underscores: "/workspace/./shots/a.png" becomes "shots/a.png", then "shots_a.png".
std::string screenshot_name(const nlohmann::json* path, const nlohmann::json& fallback) {
  std::string t;
  if (path != nullptr && !path->is_null()) t = js_value::js_string(*path);
  constexpr std::string_view kWorkspace = "/workspace/";
  if (t.size() > 10 && t.starts_with(kWorkspace)) t.erase(0, kWorkspace.size());
  std::string_view rest = t;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  const std::string name = sanitized(rest);
  if (!name.empty() && name != "." && name != "..") return name;
  return "screenshot-" + js_value::js_string(fallback) + ".png";
}

std::optional<std::string> popup_task_of(const std::vector<TabOwner>& tabs, const std::vector<PopupEntry>& popups,
                                         const std::string& opener) {
  // Without this, an empty opener would match a tab whose target id is empty.
  if (opener.empty()) return std::nullopt;
  for (const auto& tab : tabs) {
    if (tab.target_id == opener) return tab.task_key;
  }
  for (const auto& [target, task] : popups) {
    if (target == opener) return task;
  }
  return std::nullopt;
}

std::optional<std::string> download_task_of(const std::vector<TabOwner>& tabs, const std::vector<PopupEntry>& popups,
                                            const std::optional<std::string>& session, const std::string& target) {
  // A session that matches no tab is not final: the lookup goes on by target id.
  if (session) {
    for (const auto& tab : tabs) {
      if (tab.session_id == *session) return tab.task_key;
    }
  }
  for (const auto& tab : tabs) {
    if (tab.target_id == target) return tab.task_key;
  }
  for (const auto& [popup, task] : popups) {
    if (popup == target) return task;
  }
  return std::nullopt;
}

}  // namespace qvn::defs
