#pragma once
// The outcome of a URL-layer parse: a value, or one short English sentence saying why not.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qvn {

template <class T>
class Parsed {
 public:
  Parsed(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose

  static Parsed failure(std::string_view why) { return Parsed(std::string(why), 0); }

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }

  // Empty when the parse succeeded.
  std::string_view error() const noexcept {
    return ok() ? std::string_view{} : std::string_view{std::get<1>(v_)};
  }

 private:
  Parsed(std::string why, int) : v_(std::in_place_index<1>, std::move(why)) {}
  std::variant<T, std::string> v_;
};

}  // namespace qvn
