#include "core/msg.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "core/js/js_json.hpp"
#include "core/js/js_number.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;

constexpr std::array<std::pair<std::string_view, ToolKind>, 13> kKinds{{
    {"exec", ToolKind::exec},
    {"read", ToolKind::read},
    {"write", ToolKind::write},
    {"list", ToolKind::list},
    {"listAll", ToolKind::listAll},
    {"delete", ToolKind::delete_},
    {"task_end", ToolKind::task_end},
    {"worktree", ToolKind::worktree},
    {"folders", ToolKind::folders},
    {"lsp_diagnostics", ToolKind::lsp_diagnostics},
    {"code_nav", ToolKind::code_nav},
    {"test_runner", ToolKind::test_runner},
    {"browser", ToolKind::browser},
}};

// How a JavaScript reader sees a member: not there, falsy (null, false, 0, -0, NaN, ""), a
// non-empty string, or any other truthy value (true, a non-zero number, an array, an object).
enum class Seen { missing, falsy, text, other };

Seen classify(const Value* v) {
  if (v == nullptr) return Seen::missing;
  switch (v->type()) {
    case Value::value_t::discarded: return Seen::missing;
    case Value::value_t::null: return Seen::falsy;
    case Value::value_t::boolean: return v->get<bool>() ? Seen::other : Seen::falsy;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: {
      const double d = v->get<double>();
      return d == 0 || std::isnan(d) ? Seen::falsy : Seen::other;
    }
    case Value::value_t::string:
      return v->get_ref<const std::string&>().empty() ? Seen::falsy : Seen::text;
    default: return Seen::other;
  }
}

// The value as a refusal text shows it: strings as they are, "undefined" when missing, other
// scalars as String prints them, arrays and objects as their compact JSON text.
std::string shown_text(const Value* v) {
  if (v == nullptr || v->is_discarded()) return "undefined";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return js_number::to_string(v->get<double>());
  if (classify(v) == Seen::falsy) return msg::js_falsy_text(v->type());
  return js_json::stringify(*v);
}

class Reader {
 public:
  explicit Reader(const Value& value) : value_(value) {}

  const Value* find(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    const auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }

  void mark_bad(std::string_view key) {
    if (!bad_) bad_ = key;
  }
  std::optional<std::string_view> bad() const { return bad_; }

  // A non-empty string is the value; falsy values are absent; anything else is absent and bad.
  std::optional<std::string> optional_text(std::string_view key) {
    return text_of(find(key), key);
  }

  std::optional<std::string> text_of(const Value* v, std::string_view key) {
    switch (classify(v)) {
      case Seen::text: return v->get<std::string>();
      case Seen::other: mark_bad(key); return std::nullopt;
      default: return std::nullopt;
    }
  }

 private:
  const Value& value_;
  std::optional<std::string_view> bad_;
};

void read_kind(Reader& r, BridgeMsg& m) {
  const Value* v = r.find("kind");
  m.kind_text = shown_text(v);
  const Seen seen = classify(v);
  if (seen == Seen::text) m.kind = msg::kind_from_name(m.kind_text);
  if (seen == Seen::other) r.mark_bad("kind");
}

// String(value) with missing and null read as "".
std::string read_pattern(Reader& r) {
  const Value* v = r.find("pattern");
  if (v == nullptr || v->is_null() || v->is_discarded()) return {};
  if (v->is_string()) return v->get<std::string>();
  if (classify(v) == Seen::falsy) return shown_text(v);
  r.mark_bad("pattern");
  return {};
}

std::optional<double> read_max_results(Reader& r) {
  const Value* v = r.find("maxResults");
  const Seen seen = classify(v);
  if (seen == Seen::other && v->is_number()) return v->get<double>();
  if (seen == Seen::other || seen == Seen::text) r.mark_bad("maxResults");
  return std::nullopt;
}

std::vector<std::optional<std::string>> read_paths(Reader& r) {
  const Value* v = r.find("paths");
  std::vector<std::optional<std::string>> out;
  if (v == nullptr || !v->is_array()) return out;
  const std::size_t n = std::min(v->size(), BridgeMsg::kMaxPaths);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(r.text_of(&(*v)[i], "paths"));
  return out;
}

std::optional<std::string> read_req_id(const Reader& r) {
  const Value* v = r.find("reqId");
  if (classify(v) == Seen::text) return v->get<std::string>();
  return std::nullopt;
}

std::optional<double> read_expires_at(const Reader& r) {
  const Value* v = r.find("expiresAt");
  if (v != nullptr && v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::optional<Value> read_kept(Reader& r, std::string_view key) {
  const Value* v = r.find(key);
  if (v == nullptr || v->is_discarded()) return std::nullopt;
  if (js_json::deeper_than(*v, BridgeMsg::kMaxNesting)) {
    r.mark_bad(key);
    return std::nullopt;
  }
  return *v;
}

}  // namespace

BridgeMsg BridgeMsg::from_json(const Value& value) {
  Reader r(value);
  BridgeMsg m;
  read_kind(r, m);
  m.path = r.optional_text("path");
  m.folder = r.optional_text("folder");
  m.contentB64 = r.optional_text("contentB64");
  m.command = r.optional_text("command");
  m.op = r.optional_text("op");
  m.taskId = r.optional_text("taskId");
  m.pattern = read_pattern(r);
  m.glob = r.optional_text("glob");
  m.maxResults = read_max_results(r);
  m.paths = read_paths(r);
  m.reqId = read_req_id(r);
  m.expiresAt = read_expires_at(r);
  m.op_text = shown_text(r.find("op"));
  const Seen ignore_case = classify(r.find("ignoreCase"));
  m.ignoreCase = ignore_case == Seen::text || ignore_case == Seen::other;
  m.actions = read_kept(r, "actions");
  m.sitePolicy = read_kept(r, "sitePolicy");
  m.approvedHosts = read_kept(r, "approvedHosts");
  m.approvedUploads = read_kept(r, "approvedUploads");
  m.bad_field = r.bad();
  return m;
}

BridgeMsg BridgeMsg::from_json(Value&& value) {
  std::optional<std::string> content;
  if (value.is_object()) {
    const auto it = value.find("contentB64");
    if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      content = std::move(it->get_ref<std::string&>());
  }
  // The emptied text reads as an absent content, which the moved text then replaces.
  BridgeMsg m = from_json(std::as_const(value));
  if (content) m.contentB64 = std::move(content);
  return m;
}

namespace msg {

std::string js_falsy_text(Value::value_t type) {
  switch (type) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "false";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "0";
    default: return {};
  }
}

std::string_view kind_name(ToolKind kind) {
  for (const auto& [name, k] : kKinds) {
    if (k == kind) return name;
  }
  return {};
}

ToolKind kind_from_name(std::string_view name) {
  for (const auto& [n, k] : kKinds) {
    if (n == name) return k;
  }
  return ToolKind::unknown;
}

}  // namespace msg
}  // namespace qvn
