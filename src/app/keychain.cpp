#include "app/keychain.hpp"

#include <utility>

namespace qvn::app {

std::optional<std::string> Keychain::load() {
  if (state_ == State::not_loaded) {
    const SecretRead r = store_.read();
    switch (r.kind) {
      case SecretRead::Kind::found:
        cached_ = r.secret;
        state_ = State::loaded;
        break;
      case SecretRead::Kind::not_found:
        cached_.reset();
        state_ = State::loaded;
        break;
      case SecretRead::Kind::failed:
        // Not cached: the store may be reachable (or unlocked) at the next load.
        return std::nullopt;
    }
  }
  return cached_;
}

bool Keychain::save(const std::string& key) {
  state_ = State::loaded;
  cached_ = key.empty() ? std::nullopt : std::optional<std::string>(key);
  const bool ok = store_.save(key);
  if (!ok) {
    state_ = State::not_loaded;
    cached_.reset();
  }
  return ok;
}

void Keychain::remember(std::string key) {
  state_ = State::loaded;
  cached_ = std::move(key);
}

}  // namespace qvn::app
