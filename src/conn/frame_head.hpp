#pragma once
// What can be told of a message too large to take: the `type` and `reqId` members of a JSON
// object, found while its text goes by piece by piece, keeping nothing else. Only the object's
// own members count (not those of nested values); of a member given twice, the last counts, as
// when the whole text is parsed. A value longer than a few kilobytes is not kept.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn {

class FrameHead {
 public:
  // The longest member value kept, in bytes of JSON text.
  static constexpr std::size_t kMaxValue = 4096;

  // The next piece of the text.
  void feed(std::string_view piece);

  // The members' values (any JSON value), when the text held them and they fit.
  std::optional<nlohmann::json> type() const { return value_of(type_); }
  std::optional<nlohmann::json> req_id() const { return value_of(req_id_); }

 private:
  enum class At { start, key_or_end, key, colon, value, string_value, nested, scalar, after_value, done };

  void step(char c);
  void add_key(char c);
  void begin_value();
  void keep(char c);
  void end_value(At next);
  static std::optional<nlohmann::json> value_of(const std::optional<std::string>& text);

  At at_ = At::start;
  bool escaped_ = false;    // the last byte of a string was a backslash
  bool in_string_ = false;  // inside a string of a nested value
  int depth_ = 0;           // nesting of the nested value
  std::string key_;
  std::string* capture_ = nullptr;  // the text of the value being kept
  std::string captured_;
  bool too_long_ = false;  // the kept value went past kMaxValue
  std::optional<std::string> type_;
  std::optional<std::string> req_id_;
};

}  // namespace qvn
