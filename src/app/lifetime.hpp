#pragma once
// A guard for callbacks that may run after their object is gone (an answer from another thread
// posted back, a timer, a dialog's reply): the object holds a Lifetime as its last member and
// wraps each callback it hands out in `guard()`; a wrapped callback that runs once the object has
// been destroyed does nothing.
//
// Thread rule: a wrapped callback runs on the owner's thread (the main thread, for the
// application's objects), where the owner is also destroyed, so the check cannot race the
// destruction.

#include <memory>
#include <utility>

namespace qvn::app {

class Lifetime {
 public:
  Lifetime() = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  // `callback`, called with any arguments, while the owner lives; afterwards a no-op.
  template <typename Callback>
  auto guard(Callback callback) const {
    return [token = std::weak_ptr<const int>(token_), callback = std::move(callback)](auto&&... args) mutable {
      if (!token.expired()) callback(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<const int> token_ = std::make_shared<const int>(0);
};

}  // namespace qvn::app
