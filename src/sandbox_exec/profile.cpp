/*
 * Turns the text of a sandbox profile into an ordered list of allow and deny rules, and answers
 * what those rules grant at a path. The text is first read into a tree of nested forms, which is
 * then checked and converted rule by rule; the first thing not understood fails the whole parse
 * with a message. The queries keep no state: they walk the rules in order and let later matches
 * override earlier ones, so rule order must be preserved.
 */
#include "sandbox_exec/profile.hpp"

#include <cctype>
#include <utility>

#include "core/js/node_path.hpp"

namespace qvn::sandbox_exec {

namespace {

// One parenthesised form: its head words, then string arguments or nested forms.
struct Node {
  bool is_list = false;
  bool is_string = false;
  std::string text;  // atom or string value
  std::vector<Node> items;
  // Where the node starts in the text, kept so that the later checks can still point their
  // messages at it.
  std::size_t offset = 0;
};

// Borrows both the text and the error, so neither may go away before reading ends. The position
// only moves forward.
class Reader {
 public:
  Reader(std::string_view text, ParseError& error) : text_(text), error_(error) {}

  // Reads every top-level form; false on a syntax error.
  bool read_all(std::vector<Node>& out) {
    skip_space();
    while (pos_ < text_.size()) {
      Node node;
      if (!read_node(node, 0)) return false;
      if (!node.is_list) return fail("expected '(' at byte " + std::to_string(node.offset));
      out.push_back(std::move(node));
      skip_space();
    }
    return true;
  }

 private:
  // Bounds the recursion between read_node and read_list: a top-level form has depth 0, so eight
  // nested lists are read and a ninth is refused.
  static constexpr int kMaxDepth = 8;

  bool fail(std::string message) {
    error_.message = std::move(message);
    return false;
  }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\r'))
      ++pos_;
  }

  // The caller has skipped white space and checked that a character is left, as text_[pos_] is
  // read unchecked.
  bool read_node(Node& node, int depth) {
    node.offset = pos_;
    const char c = text_[pos_];
    if (c == '(') return read_list(node, depth);
    if (c == '"') return read_string(node);
    return read_atom(node);
  }

  bool read_list(Node& node, int depth) {
    if (depth >= kMaxDepth) return fail("forms nested too deeply at byte " + std::to_string(pos_));
    node.is_list = true;
    ++pos_;
    for (;;) {
      skip_space();
      if (pos_ >= text_.size()) return fail("unterminated form starting at byte " + std::to_string(node.offset));
      if (text_[pos_] == ')') {
        ++pos_;
        return true;
      }
      Node child;
      if (!read_node(child, depth + 1)) return false;
      node.items.push_back(std::move(child));
    }
  }

  bool read_string(Node& node) {
    node.is_string = true;
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        // Only a backslash or a quote may be escaped; any other pair is an error rather than being
        // kept literally.
        if (pos_ >= text_.size() || (text_[pos_] != '\\' && text_[pos_] != '"'))
          return fail("unsupported escape in string at byte " + std::to_string(pos_ - 1));
        node.text += text_[pos_++];
      } else {
        node.text += c;
      }
    }
    return fail("unterminated string starting at byte " + std::to_string(node.offset));
  }

  bool read_atom(Node& node) {
    while (pos_ < text_.size()) {
      // isalnum is undefined for negative values, which a plain char can hold for bytes above 127.
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (!(std::isalnum(c) != 0 || c == '*' || c == '-')) break;
      node.text += static_cast<char>(c);
      ++pos_;
    }
    // An empty atom must fail: nothing was consumed, so going on would read the same character
    // forever. A stray ')' at top level ends here.
    if (node.text.empty()) return fail("unexpected character at byte " + std::to_string(pos_));
    return true;
  }

  std::string_view text_;
  ParseError& error_;
  std::size_t pos_ = 0;
};

bool is_atom(const Node& n, std::string_view word) { return !n.is_list && !n.is_string && n.text == word; }

std::optional<std::uint8_t> operation_bits(const Node& n) {
  if (n.is_list || n.is_string) return std::nullopt;
  // Reading covers metadata too, so denying file-read* and then allowing file-read-metadata on a
  // path leaves read false and metadata true.
  if (n.text == "file-read*") return kReadData | kMetadata;
  if (n.text == "file-read-metadata") return kMetadata;
  if (n.text == "file-write*") return kWrite;
  if (n.text == "network*") return kNetwork;
  if (n.text == "default") return kAll;
  return std::nullopt;
}

std::optional<Filter> parse_filter(const Node& n, ParseError& error) {
  const auto bad = [&](const std::string& why) {
    error.message = why + " at byte " + std::to_string(n.offset);
    return std::nullopt;
  };
  // The size is tested first, which makes the accesses to items[0] and items[1] below valid.
  if (!n.is_list || n.items.size() != 2 || n.items[1].is_list || !n.items[1].is_string)
    return bad("unsupported filter");
  Filter f;
  if (is_atom(n.items[0], "subpath")) {
    f.subpath = true;
  } else if (!is_atom(n.items[0], "literal")) {
    return bad("unsupported filter '" + n.items[0].text + "'");
  }
  const std::string& p = n.items[1].text;
  if (p.empty() || p[0] != '/') return bad("filter path is not absolute");
  // The planner hands paths to system calls as C strings, which would end at the NUL and reach
  // another path than the one decided on.
  if (p.find('\0') != std::string::npos) return bad("filter path holds a NUL byte");
  f.path = normalize(p);
  return f;
}

// Expects a non-empty form headed by allow or deny, as parse has checked; any head but allow would
// count as a deny.
std::optional<Rule> parse_rule(const Node& n, ParseError& error) {
  Rule rule;
  rule.allow = is_atom(n.items[0], "allow");
  const auto bits = n.items.size() >= 2 ? operation_bits(n.items[1]) : std::nullopt;
  if (!bits) {
    error.message = "unsupported operation at byte " + std::to_string(n.offset);
    return std::nullopt;
  }
  rule.ops = *bits;
  for (std::size_t i = 2; i < n.items.size(); ++i) {
    auto f = parse_filter(n.items[i], error);
    if (!f) return std::nullopt;
    rule.filters.push_back(std::move(*f));
  }
  if ((rule.ops & (kNetwork)) != 0 && !rule.filters.empty()) {
    error.message = "network rules take no filters at byte " + std::to_string(n.offset);
    return std::nullopt;
  }
  return rule;
}

// A rule without filters covers every path. Subpath filters match the folder itself and all below
// it; literal ones count only when `literals` is set.
bool filters_match(const Rule& rule, const std::string& path, bool literals) {
  if (rule.filters.empty()) return true;
  for (const Filter& f : rule.filters) {
    if (f.subpath ? within(path, f.path) : (literals && f.path == path)) return true;
  }
  return false;
}

// One pass over the rules decides all three file operations; a profile without "(allow default)"
// denies what no rule allows.
Access access(const Profile& profile, const std::string& path, bool literals) {
  Access a;
  for (const Rule& r : profile.rules) {
    if ((r.ops & (kReadData | kMetadata | kWrite)) == 0 || !filters_match(r, path, literals)) continue;
    // Each operation is overwritten separately, so the last matching rule wins: allowing writes
    // below /w and then denying them below /w/.git protects /w/.git/hooks, while the reverse order
    // would leave it writable.
    if ((r.ops & kReadData) != 0) a.read = r.allow;
    if ((r.ops & kMetadata) != 0) a.metadata = r.allow;
    if ((r.ops & kWrite) != 0) a.write = r.allow;
  }
  return a;
}

}  // namespace

std::optional<Profile> parse(std::string_view text, ParseError& error) {
  std::vector<Node> forms;
  if (!Reader(text, error).read_all(forms)) return std::nullopt;
  if (forms.empty() || forms[0].items.size() != 2 || !is_atom(forms[0].items[0], "version") ||
      !is_atom(forms[0].items[1], "1")) {
    error.message = "the profile must begin with (version 1)";
    return std::nullopt;
  }
  Profile profile;
  for (std::size_t i = 1; i < forms.size(); ++i) {
    const Node& n = forms[i];
    // An unknown form is an error, not skipped, since losing a deny would widen what is allowed.
    if (n.items.empty() || !(is_atom(n.items[0], "allow") || is_atom(n.items[0], "deny"))) {
      error.message = "unsupported form at byte " + std::to_string(n.offset);
      return std::nullopt;
    }
    auto rule = parse_rule(n, error);
    if (!rule) return std::nullopt;
    profile.rules.push_back(std::move(*rule));
  }
  return profile;
}

std::string normalize(std::string_view path) { return node_path::resolve("/", path); }

// Expects normalized paths, `dir` without a trailing slash. The character after the prefix must be
// a slash: /tmp/a lies in /tmp, /tmp2 does not. The root needs its own case because its slash is
// already part of the prefix.
bool within(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

Access self_access(const Profile& profile, const std::string& path) { return access(profile, path, true); }

// Leaves literal filters out, as they speak for one entry and not for what lies below it: with
// writes allowed below /w and a later deny on the literal /w, self_access gives no write there but
// this does.
Access interior_access(const Profile& profile, const std::string& path) { return access(profile, path, false); }

bool network_allowed(const Profile& profile) {
  bool allowed = false;
  for (const Rule& r : profile.rules) {
    if ((r.ops & kNetwork) != 0 && r.filters.empty()) allowed = r.allow;
  }
  return allowed;
}

}  // namespace qvn::sandbox_exec
