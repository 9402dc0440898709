#pragma once
// Small definitions the browser actions share: the uploads the user approved for a request, the
// file name a screenshot is saved under, the key table behind `press`, and the scripts sent to the
// page.
//
// Page scripts are sent exactly as written here, line breaks and indentation included. A value is
// placed into one only as a JSON string literal, and only by position (`fill`): the n-th "{}" of
// the template takes the n-th argument, in one pass, so text inside an argument is never read as
// a placeholder.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "browser/obj.hpp"

namespace qvn {

// One upload the user approved: the site and the exact folder-relative files, in order.
struct UploadApproval {
  std::string host;  // as received
  std::vector<std::string> files;
  friend bool operator==(const UploadApproval&, const UploadApproval&) = default;
};

namespace defs {

// Files one `uploadFile` action may hand to the page.
inline constexpr std::size_t kMaxUploadFiles = 10;

// The approvals of a request's `approvedUploads` (nullptr: absent). Only objects whose `host` is
// a string and whose `files` is an array of strings (possibly empty) count; others are skipped.
std::vector<UploadApproval> parse_approved_uploads(const nlohmann::json* value);

// The file name of a screenshot: the action's `path` (nullptr: absent) without a leading
// "/workspace/" and "./" prefixes, every character outside A-Z, a-z, 0-9, ".", "_" and "-"
// replaced by "_" per UTF-16 unit; "screenshot-FALLBACK.png" when nothing is left, or when what
// is left is "." or "..", which would name a folder rather than a file.
std::string screenshot_name(const nlohmann::json* path, const nlohmann::json& fallback);

// ---- limits ----------------------------------------------------------------------------------

inline constexpr std::uint64_t MAX_WAIT_MS = 10000;
inline constexpr std::size_t MAX_SNAPSHOT_ELEMENTS = 100;
inline constexpr std::size_t MAX_EXTRACT_UNITS = 8000;  // UTF-16 units of an extraction
inline constexpr std::size_t ECHO_UNITS = 200;          // UTF-16 units of a value read back

// ---- keys ------------------------------------------------------------------------------------

// The params of "Input.dispatchKeyEvent" for a key combination (`key`, `code` when the key has
// one, `windowsVirtualKeyCode`, `modifiers`) and the text the key types, if any.
struct KeyEvent {
  Obj params;
  std::optional<std::string> text;
};

// "Control+a", "Shift+Tab", "Enter", "é": modifiers joined by "+" before one key.
Expected<KeyEvent> key_event_of(std::string_view key);

// ---- page scripts ----------------------------------------------------------------------------

// The template with its n-th "{}" replaced by args[n]; a template holds exactly as many "{}" as
// it is given arguments.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args);

// Where to click an element: its centre, after scrolling it into view; null while it is missing
// or has neither width nor height. {} = selector literal.
inline constexpr std::string_view CLICK_POINT_JS = R"JS((() => {
                    const el = document.querySelector({});
                    if (!el) return null;
                    el.scrollIntoView({ block: 'center', inline: 'center' });
                    const r = el.getBoundingClientRect();
                    return r.width === 0 && r.height === 0 ? null : { x: r.left + r.width / 2, y: r.top + r.height / 2 };
                })())JS";

// Focuses a field and selects its content so that typing replaces it. {} = selector literal.
inline constexpr std::string_view FILL_PREPARE_JS = R"JS((() => {
                    const el = document.querySelector({});
                    if (!el) return null;
                    const editable = el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el.isContentEditable;
                    if (!editable) return 'not-editable';
                    el.scrollIntoView({ block: 'center', inline: 'center' });
                    el.focus();
                    if (typeof el.select === 'function') el.select(); else getSelection().selectAllChildren(el);
                    return 'ok';
                })())JS";

// A field's value (never a password's), or the text of editable content.
inline constexpr std::string_view FIELD_VALUE_FN =
    R"JS((el) => { if (!el) return null; if (el instanceof HTMLInputElement && el.type === 'password') return null; return 'value' in el && typeof el.value === 'string' ? el.value : (el.isContentEditable ? el.innerText : null); })JS";

inline constexpr std::string_view IS_FIELD_EXPR =
    R"JS((el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement))JS";

inline constexpr std::string_view SELECT_ALL_FN =
    R"JS(function () { if (typeof this.select === "function") this.select(); else getSelection().selectAllChildren(this); })JS";

inline constexpr std::string_view FILE_KIND_FN =
    R"JS(function () { return this instanceof HTMLInputElement && this.type === "file" ? (this.multiple ? "multiple" : "single") : "other"; })JS";

// Templates: {} in order as named.
inline constexpr std::string_view PRESENT_EXPR = R"JS(!!document.querySelector({}))JS";           // selector
inline constexpr std::string_view PRESENT_OR_NULL_EXPR = R"JS(!!document.querySelector({}) || null)JS";  // selector
inline constexpr std::string_view ELEMENT_EXPR = R"JS(document.querySelector({}))JS";             // selector
// selector, FIELD_VALUE_FN, IS_FIELD_EXPR
inline constexpr std::string_view ELEMENT_TEXT_EXPR =
    R"JS((() => { const el = document.querySelector({}); if (!el) return null; const v = ({})(el); return {} ? (v ?? '') : el.innerText; })())JS";
inline constexpr std::string_view ELEMENT_HTML_EXPR =
    R"JS((() => { const el = document.querySelector({}); return el ? el.innerHTML : null; })())JS";  // selector

inline constexpr std::string_view WHOLE_TEXT_EXPR = R"JS(document.body ? document.body.innerText : "")JS";
inline constexpr std::string_view WHOLE_HTML_EXPR = "document.documentElement.outerHTML";

// A text value of the expression cut to its first `units` UTF-16 units inside the page, so that a
// huge value never leaves it; other values pass unchanged.
std::string bounded(std::string_view expression, std::size_t units);

// The element that key events would reach, as far as the top document's world can see: the
// active element, followed into open shadow roots and into frames whose document it may read.
// It stops at a frame it may not read (a frame of another origin) or at a shadow host whose
// closed root holds the focus.
inline constexpr std::string_view FOCUSED_ELEMENT_EXPR = R"JS((() => {
                    let el = document.activeElement;
                    for (;;) {
                        if (!el) return null;
                        if (el.shadowRoot && el.shadowRoot.activeElement) { el = el.shadowRoot.activeElement; continue; }
                        if (!/^(IFRAME|FRAME|OBJECT|EMBED)$/.test(el.tagName)) return el;
                        let inner = null;
                        try { inner = el.contentDocument; } catch (e) { inner = null; }
                        if (!inner || !inner.activeElement) return el;
                        el = inner.activeElement;
                    }
                })())JS";

// The name of the run's isolated world in every frame: the page's own scripts can neither see
// nor change what runs there.
inline constexpr std::string_view kWorldName = "qvn-run";

// Puts text into a field the way typing leaves it, called on the checked element itself in the
// run's world: the value set through the element's own (unchanged) setter, or the text of
// editable content, followed by the input and change events typing gives. Gives the value read
// back, cut to a number of UTF-16 units. {} in order: FIELD_VALUE_FN, the cut, the cut.
inline constexpr std::string_view SET_FIELD_FN = R"JS(function (text) {
                    const el = this;
                    if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) {
                        const proto = el instanceof HTMLInputElement ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
                        Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, text);
                    } else {
                        el.innerText = text;
                    }
                    el.dispatchEvent(new InputEvent('input', { bubbles: true, composed: true, inputType: text === '' ? 'deleteContentBackward' : 'insertText', data: text === '' ? null : text }));
                    el.dispatchEvent(new Event('change', { bubbles: true }));
                    const v = ({})(el);
                    return typeof v === 'string' && v.length > {} ? v.slice(0, {}) : v;
                })JS";

// The element's box in the viewport, or null while it is missing. {} = selector literal.
inline constexpr std::string_view ELEMENT_BOX_JS = R"JS((() => {
                    const el = document.querySelector({});
                    if (!el) return null;
                    const r = el.getBoundingClientRect();
                    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
                })())JS";

// The boxes of the given frame owner elements over three of the page's animation frames (or what
// 100 ms gave): a frame the page shows over an element only now and then is seen. Called in the
// run's world with the owners as arguments; gives [[left, top, right, bottom] per owner] per look.
inline constexpr std::string_view FRAME_BOXES_FN = R"JS(function (...owners) {
                    const look = () => owners.map((o) => { const r = o.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; });
                    return new Promise((resolve) => {
                        const seen = [look()];
                        const next = () => { seen.push(look()); if (seen.length >= 3) resolve(seen); else requestAnimationFrame(next); };
                        requestAnimationFrame(next);
                        setTimeout(() => resolve(seen), 100);
                    });
                })JS";

// Settles once the page has drawn three more animation frames (or 100 ms passed): what the page
// does in answer to a field's focus and input has happened by then.
inline constexpr std::string_view FRAMES_PASS_EXPR = R"JS(new Promise((resolve) => {
                    let n = 0;
                    const tick = () => { if (++n >= 3) resolve(true); else requestAnimationFrame(tick); };
                    requestAnimationFrame(tick);
                    setTimeout(() => resolve(true), 100);
                }))JS";

// The watch kept in the run's world of every document, installed before the document's own
// scripts run, so its listeners come first on the window and nothing in the document can stop
// them: every trusted press, click or key that reaches the document is noted (its time), and
// while the watch is armed such events are swallowed there, before any of the document's own
// listeners or default actions see them. Frames of sites an action may not reach are armed
// around its mouse and key events; what they noted tells whether any event landed there.
inline constexpr std::string_view INPUT_WATCH_JS = R"JS((() => {
                    if (globalThis.__qvnWatch) return;
                    const presses = ['mousedown', 'mouseup', 'click', 'auxclick', 'dblclick', 'contextmenu', 'pointerdown', 'pointerup',
                        'touchstart', 'touchend', 'keydown', 'keypress', 'keyup', 'beforeinput', 'input', 'wheel'];
                    const passes = ['mousemove', 'mouseover', 'mouseout', 'mouseenter', 'mouseleave', 'pointermove', 'pointerover',
                        'pointerout', 'pointerenter', 'pointerleave', 'pointercancel', 'touchmove', 'touchcancel'];
                    const landed = [];
                    let armedUntil = 0;
                    const watch = (counts) => (e) => {
                        if (!e.isTrusted) return;
                        const now = Date.now();
                        if (counts) { landed.push(now); if (landed.length > 64) landed.shift(); }
                        if (now < armedUntil) { e.stopImmediatePropagation(); e.preventDefault(); }
                    };
                    for (const type of presses) addEventListener(type, watch(true), true);
                    for (const type of passes) addEventListener(type, watch(false), true);
                    globalThis.__qvnWatch = {
                        arm: (ms) => { armedUntil = Date.now() + ms; return true; },
                        disarm: () => { armedUntil = 0; return true; },
                        since: (t) => landed.filter((at) => at >= t).length,
                    };
                })())JS";

std::string click_point_js(std::string_view selector_literal);
std::string fill_prepare_js(std::string_view selector_literal);

// A tab as the owner lookups see it, and a popup entry (popup target id, task key).
struct TabOwner {
  std::string task_key;
  std::string target_id;
  std::string session_id;
};
using PopupEntry = std::pair<std::string, std::string>;

// The task a new page target follows: the task whose tab is the opener, else the task of the
// popup that is the opener; none for an empty opener id.
std::optional<std::string> popup_task_of(const std::vector<TabOwner>& tabs, const std::vector<PopupEntry>& popups,
                                         const std::string& opener);

// The task a download belongs to: the tab of the event's session (when it has one), else the tab
// or popup whose target id is `target`.
std::optional<std::string> download_task_of(const std::vector<TabOwner>& tabs, const std::vector<PopupEntry>& popups,
                                            const std::optional<std::string>& session, const std::string& target);

}  // namespace defs
}  // namespace qvn
