#pragma once
// Result records of the browser tool. Every record the agent gets back (the run, one per action,
// dialogs, downloads, policy blocks) is an `Obj`: a JSON object whose members keep the order in
// which the code set them, because that order is what the agent reads. A member's value is a
// `Json`: a plain JSON value (objects in it keep sorted keys), a nested `Obj`, or a list of `Json`.
//
// Records hold a handful of members, so lookups are linear scans and the text is written straight
// into one buffer, with JavaScript's number and string forms (JSON.stringify).

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvn {

class Json;

class Obj {
 public:
  struct Entry;

  Obj() = default;

  // The pairs applied in order with `set`: a repeated key keeps its first place and its last value.
  static Obj of(std::initializer_list<std::pair<std::string_view, Json>> pairs);

  // Replaces the value of the member with this key in place, or appends a new member.
  Obj& set(std::string_view key, Json value);

  // The value of the member with this key, or nullptr.
  const Json* get(std::string_view key) const;

  // JavaScript truthiness of the member; an absent member is false.
  bool truthy(std::string_view key) const;

  // A plain JSON object (sorted keys: the insertion order is lost).
  nlohmann::json to_value() const;

  // Compact JSON text in insertion order.
  std::string to_json_string() const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

class Json {
 public:
  using List = std::vector<Json>;

  Json() = default;  // null
  Json(nlohmann::json value);  // NOLINT: every plain value is a Json
  Json(std::string text) : v_(nlohmann::json(std::move(text))) {}  // NOLINT
  Json(std::string_view text) : v_(nlohmann::json(std::string(text))) {}  // NOLINT
  Json(const char* text) : v_(nlohmann::json(std::string(text))) {}  // NOLINT
  template <std::same_as<bool> B>
  Json(B flag) : v_(nlohmann::json(flag)) {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Json(I number) : v_(plain_integer(number)) {}  // NOLINT
  template <std::floating_point F>
  Json(F number) : Json(nlohmann::json(static_cast<double>(number))) {}  // NOLINT
  Json(Obj obj) : v_(std::move(obj)) {}  // NOLINT
  Json(List list) : v_(std::move(list)) {}  // NOLINT
  Json(const std::vector<Obj>& objs);  // NOLINT: a list of nested objects, order kept
  Json(std::vector<Obj>&& objs);  // NOLINT

  // The plain value, the nested object or the list; nullptr for the other kinds.
  const nlohmann::json* plain() const { return std::get_if<nlohmann::json>(&v_); }
  const Obj* obj() const { return std::get_if<Obj>(&v_); }
  const List* list() const { return std::get_if<List>(&v_); }
  Obj* obj() { return std::get_if<Obj>(&v_); }
  List* list() { return std::get_if<List>(&v_); }

  bool is_null() const {
    const auto* p = plain();
    return p && p->is_null();
  }

 private:
  template <class I>
  static nlohmann::json plain_integer(I number) {
    if constexpr (std::is_signed_v<I>) return nlohmann::json(static_cast<std::int64_t>(number));
    return nlohmann::json(static_cast<std::uint64_t>(number));
  }

  std::variant<nlohmann::json, Obj, List> v_;
};

struct Obj::Entry {
  std::string key;
  Json value;
};

namespace result {

// Appends the compact JSON text of an object (insertion order) or of a value.
void write_obj(const Obj& obj, std::string& out);
void write_json(const Json& value, std::string& out);

// A value as a plain JSON value: nested objects become plain objects with sorted keys, lists
// become arrays.
nlohmann::json json_to_value(const Json& value);

// JavaScript truthiness of a value: null, false, 0, NaN and "" are false; arrays and objects,
// even empty ones, are true.
bool truthy(const Json& value);

}  // namespace result
}  // namespace qvn
