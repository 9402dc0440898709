#include "base/json_large.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/utf.hpp"

namespace qvn::json {

namespace {

using Value = nlohmann::json;

// String literals at least this long are lifted out when they need no decoding.
constexpr std::size_t kLiftFrom = 1024;

// A string literal of the text that goes back into the value as it stands.
struct Lifted {
  std::size_t ordinal = 0;  // which string literal of the text it is, keys included, from 0
  std::string_view content;
};

struct Skeleton {
  std::string text;  // the text with each lifted literal emptied (its quotes stay)
  std::vector<Lifted> lifted;
};

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of the word is below `n` (n at most 128) or equals one of two bytes. False
// positives cannot happen for the first such byte; later bytes are checked one by one anyway.
bool word_stops(std::uint64_t w) {
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
  const auto zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return (below(w, 0x20) | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\'))) != 0;
}

// Where the string literal whose content starts at `i` ends (its closing quote), whether its
// content needs no decoding, and whether it is all ASCII. npos when it does not end.
struct LiteralEnd {
  std::size_t close = std::string_view::npos;
  bool plain = true;
  bool ascii = true;
};

LiteralEnd scan_literal(std::string_view text, std::size_t i) {
  LiteralEnd end;
  std::uint64_t high = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w = 0;
      std::memcpy(&w, text.data() + i, sizeof w);
      if (!word_stops(w)) {
        high |= w;
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      end.close = i;
      break;
    }
    high |= c;
    if (c == '\\') {
      end.plain = false;
      i += 2;
      continue;
    }
    if (c < 0x20) end.plain = false;
    ++i;
  }
  end.ascii = (high & kHighs) == 0;
  return end;
}

// The skeleton of the text, or nothing when the text nests too deep. A text that is not JSON
// gives some skeleton that is not JSON either: only plain literals are emptied, which changes no
// token boundary.
std::optional<Skeleton> skeleton_of(std::string_view text, int max_depth) {
  Skeleton out;
  std::size_t copied = 0;
  std::size_t ordinal = 0;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const LiteralEnd end = scan_literal(text, i + 1);
      if (end.close == std::string_view::npos) break;  // unterminated: the reader refuses it
      const std::string_view content = text.substr(i + 1, end.close - i - 1);
      if (end.plain && content.size() >= kLiftFrom && (end.ascii || utf::is_valid_utf8(content))) {
        out.text.append(text.substr(copied, i + 1 - copied));
        copied = end.close;
        out.lifted.push_back(Lifted{ordinal, content});
      }
      ++ordinal;
      i = end.close;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return std::nullopt;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  if (out.lifted.empty()) return out;
  out.text.append(text.substr(copied));
  return out;
}

// Builds the value from the reader's events, as its own DOM builder does (a repeated key keeps
// its last value), putting each lifted string in place of its emptied literal.
class Builder {
 public:
  Builder(Value& root, const std::vector<Lifted>& lifted) : root_(root), lifted_(lifted) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Value::number_integer_t v) { return put(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(v); }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return put(v); }
  bool string(Value::string_t& v) {
    if (auto lifted = take_lifted()) return put(std::string(*lifted));
    return put(std::move(v));
  }
  bool binary(Value::binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t) {
    open(put_value(Value::value_t::object));
    return true;
  }
  bool key(Value::string_t& k) {
    if (auto lifted = take_lifted()) k = std::string(*lifted);
    element_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    open(put_value(Value::value_t::array));
    return true;
  }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    errored_ = true;
    return false;
  }
  bool errored() const { return errored_; }

 private:
  // The lifted content for the string literal now read, if it is one; counts the literal.
  std::optional<std::string_view> take_lifted() {
    const std::size_t ordinal = strings_++;
    if (next_ == lifted_.size() || lifted_[next_].ordinal != ordinal) return std::nullopt;
    return lifted_[next_++].content;
  }

  template <class V>
  bool put(V&& v) {
    put_value(Value(std::forward<V>(v)));
    return true;
  }

  Value* put_value(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    *element_ = std::move(v);
    return element_;
  }

  void open(Value* container) { stack_.push_back(container); }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  const std::vector<Lifted>& lifted_;
  std::vector<Value*> stack_;
  Value* element_ = nullptr;
  std::size_t strings_ = 0;
  std::size_t next_ = 0;
  bool errored_ = false;
};

}  // namespace

std::optional<nlohmann::json> parse_large(std::string_view text, int max_depth) {
  auto skeleton = skeleton_of(text, max_depth);
  if (!skeleton) return std::nullopt;
  if (skeleton->lifted.empty()) return parse(text);
  try {
    Value root;
    Builder builder(root, skeleton->lifted);
    if (Value::sax_parse(skeleton->text, &builder) && !builder.errored()) return root;
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory
  }
  // The reader refuses what the general parse may still read (a number past the double range).
  return parse(text);
}

}  // namespace qvn::json
