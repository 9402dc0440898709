/*
 * Decides whether one browser action may run on the current page, and words the refusal when it
 * may not. `check_action` is the entry: it refuses a `goto` to an address that is not navigable,
 * asks `needs_approval` which host, if any, needs the user's consent, then looks that host up
 * among the approvals passed in. `needs_approval` sorts the action with `classify` and tests hosts
 * against the patterns read by `parse_policy`. Hosts are compared through `canonical_host` on both
 * sides, so two spellings of one host meet as one name.
 */
#include "browser/site_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/utf.hpp"
#include "browser/js_value.hpp"
#include "core/js/js_json.hpp"
#include "core/js/js_text.hpp"
#include "url/host.hpp"
#include "url/url.hpp"

namespace qvn::site_policy {

namespace {

using js_value::member;

using Value = nlohmann::json;

constexpr std::size_t kClipUnits = 200;

bool type_is(const Value& action, std::string_view type) {
  const Value* t = member(action, "type");
  return t != nullptr && t->is_string() && t->get_ref<const std::string&>() == type;
}

// Entries that are blank or not strings are dropped without failing the list: [" Ab.COM ", 5, ""]
// gives ["ab.com"]. A missing key or a value that is not an array gives an empty list, which
// matches no host.
std::vector<std::string> patterns(const Value& policy, std::string_view key) {
  std::vector<std::string> out;
  const Value* list = member(policy, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (!entry.is_string()) continue;
    const auto trimmed = js_text::js_trim(entry.get_ref<const std::string&>());
    if (!trimmed.empty()) out.push_back(js_value::js_to_lower(trimmed));
  }
  return out;
}

bool any_match(std::string_view host, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return host_matches(host, p); });
}

// The four characters that the dot of a JavaScript regular expression does not match; a star in a
// pattern stops at them too.
bool line_terminator(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }

// The navigation rule: a denied host, or one not allowed, needs approval only for a query.
std::optional<std::string> navigation_host(const Value& action, const SitePolicy& policy) {
  const Value* url = member(action, "url");
  auto host = host_of(url);
  if (!host) return std::nullopt;
  // An empty host does not count as allowed, and a deny match beats an allow match. What is left
  // is held back only for a query: on a host in neither list, /x runs while /x?q=1 returns the
  // host.
  if (!host->empty() && !any_match(*host, policy.deny) && any_match(*host, policy.allow)) return std::nullopt;
  const auto parsed = parse_url(url->get_ref<const std::string&>());
  if (parsed && parsed->has_query) return host;
  return std::nullopt;
}

// The string elements of the action's `files` (none when it is not an array).
std::vector<std::string> action_files(const Value& action) {
  std::vector<std::string> out;
  const Value* files = member(action, "files");
  if (files == nullptr || !files->is_array()) return out;
  for (const auto& f : *files) {
    if (f.is_string()) out.push_back(f.get<std::string>());
  }
  return out;
}

// The file list must equal the approved one in full, order and repeats included: an approval for
// ["a", "b"] covers neither ["b", "a"] nor ["a"].
bool upload_approved(const Value& action, const std::string& host, const std::vector<UploadApproval>& approvals) {
  // An unknown page host cannot be approved; without this test an empty host in an approval would
  // match it.
  if (host.empty()) return false;
  const auto files = action_files(action);
  return std::any_of(approvals.begin(), approvals.end(), [&](const UploadApproval& a) {
    return canonical_host(a.host) == canonical_host(host) && a.files == files;
  });
}

// Approved hosts are exact names: a "*" in one is no wildcard here, unlike in the policy's
// patterns.
bool host_approved(const std::string& host, const std::vector<std::string>& approved) {
  if (host.empty()) return false;
  return std::any_of(approved.begin(), approved.end(),
                     [&](const std::string& a) { return canonical_host(a) == canonical_host(host); });
}

}  // namespace

// Under the empty policy no host is allowed, so typing and clicking need approval everywhere; a
// policy that cannot be read therefore restricts instead of freeing.
SitePolicy parse_policy(const Value* value) {
  if (value == nullptr) return {};
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (js_text::js_trim(text).empty()) return {};
    // The text is read without recursion, and only two lists of strings are taken from it.
    const auto parsed = js_json::parse(text);
    if (!parsed || !parsed->is_object()) return {};
    return SitePolicy{patterns(*parsed, "allow"), patterns(*parsed, "deny")};
  }
  if (!value->is_object()) return {};
  return SitePolicy{patterns(*value, "allow"), patterns(*value, "deny")};
}

std::vector<std::string> parse_approved_hosts(const Value* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& entry : *value) {
    if (entry.is_string()) out.push_back(entry.get<std::string>());
  }
  return out;
}

ActionClass classify(const Value* action) {
  // A missing action, a type that is not a string and a type not named below all count as input,
  // so a new action type needs approval outside allowed hosts until it is listed here.
  if (action == nullptr) return ActionClass::input;
  const Value* type = member(*action, "type");
  if (type == nullptr || !type->is_string()) return ActionClass::input;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "goto") return ActionClass::navigate;
  if (t == "click" || t == "smartClick") return ActionClass::click;
  if (t == "fill" || t == "smartFill" || t == "press") return ActionClass::input;
  if (t == "snapshot" || t == "wait" || t == "waitFor" || t == "screenshot" || t == "extractText" ||
      t == "extractHtml")
    return ActionClass::read;
  if (t == "uploadFile") return ActionClass::upload;
  if (t == "dialog") {
    // Accepting a dialog counts as input. Dismissing it, or an `accept` that is missing or not a
    // boolean, counts as read and needs no approval.
    const Value* accept = member(*action, "accept");
    return accept != nullptr && accept->is_boolean() && accept->get<bool>() ? ActionClass::input : ActionClass::read;
  }
  return ActionClass::input;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  const auto url = Url::parse(text);
  if (!url) return std::nullopt;
  return ParsedUrl{url->protocol(), url->host_value() ? url->hostname() : std::string(), !url->search().empty()};
}

std::optional<std::string> host_of(const Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto parsed = parse_url(value->get_ref<const std::string&>());
  if (!parsed || (parsed->protocol != "http:" && parsed->protocol != "https:")) return std::nullopt;
  return js_value::js_to_lower(parsed->host);
}

bool is_navigable(const Value* value) {
  if (value != nullptr && value->is_string() && js_text::js_trim(value->get_ref<const std::string&>()) == "about:blank")
    return true;
  return host_of(value).has_value();
}

namespace {

void drop_trailing_dots(std::string& host) {
  while (host.size() > 1 && host.back() == '.') host.pop_back();
}

// The address the kernel connects to for an IP host: the unspecified addresses are the loopback
// ones, an IPv4 address written in IPv6 (mapped, or in the old compatible form) is that IPv4 address.
std::string canonical_address(std::string host) {
  if (host == "0.0.0.0") return "127.0.0.1";
  if (host.size() <= 2 || host.front() != '[' || host.back() != ']') return host;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) != 1) return host;
  if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return "[::1]";
  // ::a.b.c.d (the old compatible form; neither :: nor ::1) or ::ffff:a.b.c.d.
  if (!IN6_IS_ADDR_V4MAPPED(&v6) && !IN6_IS_ADDR_V4COMPAT(&v6)) return host;
  // The last 4 of the 16 bytes hold the IPv4 address: [::ffff:7f00:1] has 7f 00 00 01 there and
  // becomes 127.0.0.1. That text has no brackets, so the call below goes no deeper.
  char v4[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4) == nullptr) return host;
  return canonical_address(v4);  // ::ffff:0.0.0.0 is the IPv4 unspecified address
}

}  // namespace

std::string canonical_host(std::string_view host) {
  std::string lowered = js_value::js_to_lower(js_text::js_trim(host));
  drop_trailing_dots(lowered);
  auto parsed = url_host::parse(lowered, false);
  std::string out = parsed ? parsed->text : lowered;
  drop_trailing_dots(out);  // dots written as escapes
  // Reached when the parsed name still ended in a dot, as "a.com%2e" does once decoded to
  // "a.com.". The shortened name is parsed again so that it too is in the URL layer's form.
  if (parsed && out != parsed->text) {
    auto again = url_host::parse(out, false);
    if (again) out = again->text;
  }
  return canonical_address(std::move(out));
}

bool host_matches(std::string_view host, std::string_view pattern) {
  if (js_text::js_trim(pattern).empty()) return false;
  const std::u16string p = utf::utf8_to_utf16(canonical_host(pattern));
  if (p.empty()) return false;
  const std::u16string h = utf::utf8_to_utf16(canonical_host(host));
  // reach[j]: the pattern read so far matches the first j units of the host.
  std::vector<char> reach(h.size() + 1, 0);
  std::vector<char> next(h.size() + 1, 0);
  reach[0] = 1;
  // Each pattern unit takes one pass over the host, so there is no backtracking. Pattern "a*" on
  // host "abc": `reach` starts as 1000, is 0100 after "a" and 0111 after "*"; the last cell is
  // set, so the whole host matches.
  for (const char16_t c : p) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    if (c == u'*') {
      bool open = false;  // a matched prefix reaches here through units a star may cover
      for (std::size_t j = 0; j <= h.size(); ++j) {
        if (reach[j]) open = true;
        next[j] = open;
        any = any || open;
        // A star can end just before a line terminator but not run across it; a prefix matched
        // further on can open it again.
        if (j < h.size() && line_terminator(h[j])) open = false;
      }
    } else {
      for (std::size_t j = 0; j < h.size(); ++j) {
        next[j + 1] = reach[j] && h[j] == c;
        any = any || next[j + 1];
      }
    }
    if (!any) return false;
    reach.swap(next);
  }
  return reach[h.size()] != 0;
}

std::optional<std::string> needs_approval(const Value& action, const std::optional<std::string>& page_host,
                                          const SitePolicy& policy) {
  switch (classify(&action)) {
    case ActionClass::read: return std::nullopt;
    // Uploads ask for approval on allowed hosts too. An unknown host is returned as empty text,
    // since returning nothing would let the action run.
    case ActionClass::upload: return page_host.value_or(std::string());
    case ActionClass::navigate: return navigation_host(action, policy);
    case ActionClass::input:
    case ActionClass::click: break;
  }
  // With no known host the answer is empty text, which `host_approved` refuses whatever the
  // approvals hold.
  if (!page_host || page_host->empty()) return std::string();
  if (any_match(*page_host, policy.deny)) return page_host;
  if (any_match(*page_host, policy.allow)) return std::nullopt;
  return page_host;
}

std::optional<std::string> check_action(const Value& action, const std::optional<std::string>& page_host,
                                        const SitePolicy& policy, const std::vector<std::string>& approved_hosts,
                                        const std::vector<UploadApproval>& approved_uploads) {
  // Tested before the approvals, so none of them can let a `goto` to another scheme through.
  if (type_is(action, "goto") && !is_navigable(member(action, "url")))
    return "이동할 수 없는 주소입니다(http·https 만 허용): " + clip(member(action, "url"));
  const auto host = needs_approval(action, page_host, policy);
  if (!host) return std::nullopt;
  const std::string shown = host->empty() ? std::string(kUnknownHost) : *host;
  const ActionClass cls = classify(&action);
  if (cls == ActionClass::upload) {
    if (upload_approved(action, *host, approved_uploads)) return std::nullopt;
    return "파일 업로드는 매번 사용자 승인이 필요합니다 — 승인된 사이트·파일 목록과 다릅니다(현재 " + shown + "). " +
           std::string(kAdvice);
  }
  if (host_approved(*host, approved_hosts)) return std::nullopt;
  const std::string verb = cls == ActionClass::click ? "누르기" : "입력";
  return "사이트 정책: 허용 목록에 없는 사이트(" + shown + ")에 대한 " + verb + "는 사용자 승인이 필요합니다. " +
         std::string(kAdvice);
}

std::string clip(const Value* value) {
  if (value == nullptr || value->is_null()) return {};
  const std::string text = js_value::js_string(*value);
  const auto cut = js_text::utf16_prefix(text, kClipUnits);
  // The cut is made by UTF-16 units, but equal byte sizes are enough to show that nothing was cut.
  if (cut.size() == text.size()) return text;
  return std::string(cut) + "…";
}

}  // namespace qvn::site_policy
