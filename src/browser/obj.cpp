/*
 * Builds the ordered records and writes them out in two ways. The text path runs through write_obj
 * and write_json, which call each other for nested values and append to one string owned by the
 * caller, so members come out in entry order. The plain path recurses in the same way through
 * to_value and json_to_value, and both paths end at plain values.
 */
#include "browser/obj.hpp"

#include <cmath>

#include "browser/js_value.hpp"
#include "core/js/js_json.hpp"

namespace qvn {

Json::Json(nlohmann::json value) {
  // A number is never NaN or infinite; JSON.stringify writes those as null anyway.
  if (value.is_number_float() && !std::isfinite(value.get<double>())) value = nullptr;
  v_ = std::move(value);
}

Json::Json(const std::vector<Obj>& objs) : v_(List(objs.begin(), objs.end())) {}

// Moves each object into the list; building from the vector's range, as the copying overload does,
// would duplicate every nested record.
Json::Json(std::vector<Obj>&& objs) {
  List items;
  items.reserve(objs.size());
  for (auto& o : objs) items.emplace_back(std::move(o));
  v_ = std::move(items);
}

// Setting a=1, b=2, a=3 gives {"a":3,"b":2}. Values are copied, because the elements of an
// initializer list are const.
Obj Obj::of(std::initializer_list<std::pair<std::string_view, Json>> pairs) {
  Obj out;
  for (const auto& [key, value] : pairs) out.set(key, value);
  return out;
}

Obj& Obj::set(std::string_view key, Json value) {
  for (auto& e : entries_) {
    if (e.key == key) {
      e.value = std::move(value);
      return *this;
    }
  }
  entries_.push_back(Entry{std::string(key), std::move(value)});
  return *this;
}

// The pointer aims into the entry vector, so a later `set` that appends a member can reallocate it
// and leave the pointer dangling.
const Json* Obj::get(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

bool Obj::truthy(std::string_view key) const {
  const Json* v = get(key);
  return v && result::truthy(*v);
}

nlohmann::json Obj::to_value() const {
  auto out = nlohmann::json::object();
  for (const auto& e : entries_) out[e.key] = result::json_to_value(e.value);
  return out;
}

std::string Obj::to_json_string() const {
  std::string out;
  result::write_obj(*this, out);
  return out;
}

namespace result {

void write_obj(const Obj& obj, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& e : obj.entries()) {
    if (!first) out += ',';
    first = false;
    out += js_json::stringify(nlohmann::json(e.key));
    out += ':';
    write_json(e.value, out);
  }
  out += '}';
}

void write_json(const Json& value, std::string& out) {
  if (const auto* o = value.obj()) {
    write_obj(*o, out);
  } else if (const auto* l = value.list()) {
    out += '[';
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (i > 0) out += ',';
      write_json((*l)[i], out);
    }
    out += ']';
  } else {
    // Neither an object nor a list, so the variant holds a plain value and the pointer is not
    // null.
    out += js_json::stringify(*value.plain());
  }
}

nlohmann::json json_to_value(const Json& value) {
  if (const auto* o = value.obj()) return o->to_value();
  if (const auto* l = value.list()) {
    auto out = nlohmann::json::array();
    for (const auto& item : *l) out.push_back(json_to_value(item));
    return out;
  }
  return *value.plain();
}

bool truthy(const Json& value) {
  const auto* p = value.plain();
  return !p || js_value::js_truthy(p);  // nested objects and lists are true
}

}  // namespace result
}  // namespace qvn
