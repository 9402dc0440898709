/*
 * Scans JSON text byte by byte with a state machine whose whole state is kept in members, so a
 * piece may end anywhere, even inside an escape. When a value begins, its key decides whether its
 * bytes are captured; when it ends, they are filed as `type` or `reqId` and parsed only on
 * request. Only the syntax needed to find members is checked, so a value found does not prove the
 * text valid JSON.
 */
#include "conn/frame_head.hpp"

#include "base/utf.hpp"

namespace qvn {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view kType = "type";
constexpr std::string_view kReqId = "reqId";

}  // namespace

void FrameHead::feed(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size() && at_ != At::done) {
    // The long strings of a frame (file content) are skipped up to their next quote or escape.
    const bool plain_string = at_ == At::string_value || (at_ == At::nested && in_string_);
    // A pending escape must go through `step`: if a piece ended in a backslash and the next begins
    // with "n", skipping ahead would leave `escaped_` set and the closing quote would be missed.
    if (plain_string && capture_ == nullptr && !escaped_) {
      i = piece.find_first_of("\"\\", i);
      if (i == std::string_view::npos) return;
    }
    step(piece[i++]);
  }
}

void FrameHead::step(char c) {
  switch (at_) {
    case At::start:
      if (!is_space(c)) at_ = c == '{' ? At::key_or_end : At::done;
      return;
    case At::key_or_end:
      if (is_space(c)) return;
      if (c == '"') {
        key_.clear();
        at_ = At::key;
      } else {
        at_ = At::done;  // the end of the object, or no JSON
      }
      return;
    case At::key:
      if (!escaped_ && c == '"') {
        at_ = At::colon;
        return;
      }
      // A backslash that is itself escaped clears the flag, so in \\" the quote does end the
      // string.
      escaped_ = !escaped_ && c == '\\';
      add_key(c);
      return;
    case At::colon:
      if (!is_space(c)) at_ = c == ':' ? At::value : At::done;
      return;
    case At::value:
      if (is_space(c)) return;
      begin_value();
      keep(c);
      if (c == '"') {
        at_ = At::string_value;
      } else if (c == '{' || c == '[') {
        at_ = At::nested;
        depth_ = 1;
        in_string_ = false;
      } else {
        at_ = At::scalar;
      }
      return;
    case At::string_value:
      keep(c);
      if (!escaped_ && c == '"') {
        end_value(At::after_value);
        return;
      }
      escaped_ = !escaped_ && c == '\\';
      return;
    case At::nested:
      keep(c);
      if (in_string_) {
        if (!escaped_ && c == '"') in_string_ = false;
        escaped_ = !escaped_ && c == '\\';
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        // Braces and brackets share one count: [{}] goes 1, 2, 1, 0, and the 0 ends the value.
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        end_value(At::after_value);
      }
      return;
    // A number or literal has no end mark of its own, so the byte after it both files it and
    // chooses the next state; one still open when the text stops is not filed.
    case At::scalar:
      if (c == ',') {
        end_value(At::key_or_end);
      } else if (c == '}') {
        end_value(At::done);
      } else if (is_space(c)) {
        end_value(At::after_value);
      } else {
        keep(c);
      }
      return;
    case At::after_value:
      if (!is_space(c)) at_ = c == ',' ? At::key_or_end : At::done;
      return;
    case At::done:
      return;
  }
}

// With up to 6 bytes kept, "reqIdentity" is held as "reqIde" and matches neither name.
void FrameHead::add_key(char c) {
  // Longer than any name looked for: kept only as far as needed to tell it apart.
  if (key_.size() <= kReqId.size()) key_.push_back(c);
}

void FrameHead::begin_value() {
  captured_.clear();
  too_long_ = false;
  capture_ = key_ == kType || key_ == kReqId ? &captured_ : nullptr;
}

void FrameHead::keep(char c) {
  if (capture_ == nullptr) return;
  if (captured_.size() < kMaxValue)
    captured_.push_back(c);
  else
    too_long_ = true;
}

// A value that was too long also clears an earlier one of the same name, since the last one
// counts.
void FrameHead::end_value(At next) {
  if (capture_ != nullptr) {
    std::optional<std::string>& slot = key_ == kType ? type_ : req_id_;
    if (too_long_)
      slot.reset();
    else
      slot = std::move(captured_);
    capture_ = nullptr;
  }
  escaped_ = false;
  at_ = next;
}

std::optional<nlohmann::json> FrameHead::value_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(utf::sanitize_utf8(*text), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace qvn
