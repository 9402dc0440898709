/*
 * Splits a store call into work that touches only the store and a shared result, and an answer
 * that updates the cache. Both forms of save pass through begin_save and end_save, and both forms
 * of load through apply. Saves are numbered by saves_, so a late answer cannot undo a newer save.
 */
#include "app/keychain.hpp"

#include <utility>

namespace qvn::app {

Keychain::Keychain(SecretStore& store, Offload offload) : store_(store), offload_(std::move(offload)) {}

void Keychain::offload(std::function<void()> work, std::function<void()> then) {
  if (!offload_) {
    work();
    then();
    return;
  }
  ++pending_;
  offload_(std::move(work), lifetime_.guard([this, then = std::move(then)] {
    // Lowered before the answer runs, so busy() asked from inside it no longer counts this call.
    --pending_;
    then();
  }));
}

void Keychain::apply(const SecretRead& read) {
  read_failure_.reset();
  switch (read.kind) {
    case SecretRead::Kind::found:
      cached_ = read.secret;
      state_ = State::loaded;
      break;
    case SecretRead::Kind::not_found:
      cached_.reset();
      state_ = State::loaded;
      break;
    case SecretRead::Kind::failed:
      // Not cached: the store may be reachable (or unlocked) at the next load.
      read_failure_ = read.status;
      break;
  }
}

void Keychain::load(Loaded done) {
  if (state_ == State::loaded) {
    done(cached_);
    return;
  }
  waiting_.push_back(std::move(done));
  if (waiting_.size() > 1) return;  // a read is on its way
  auto read = std::make_shared<SecretRead>();
  // The work captures the store and the shared result but not this, since it may still be running
  // when the keychain goes; the store must outlive it.
  offload([&store = store_, read] { *read = store.read(); },
          [this, read, saves = saves_] {
            // A save made while the read was on its way holds; the read is older.
            if (saves == saves_ && state_ == State::not_loaded) apply(*read);
            const std::optional<std::string> key = state_ == State::loaded ? cached_ : std::nullopt;
            // The list is emptied before the callbacks run, so a waiter that calls load again
            // after a failed read starts a new read.
            for (auto& waiter : std::exchange(waiting_, {})) waiter(key);
          });
}

std::uint64_t Keychain::begin_save(const std::string& key) {
  state_ = State::loaded;
  read_failure_.reset();
  cached_ = key.empty() ? std::nullopt : std::optional<std::string>(key);
  return ++saves_;
}

void Keychain::end_save(std::uint64_t save, bool stored) {
  // With saves 1 and 2 both pending, a refusal of 1 finds saves_ at 2 and leaves the key of save 2
  // cached.
  if (stored || save != saves_) return;
  state_ = State::not_loaded;
  cached_.reset();
}

void Keychain::save(const std::string& key, std::function<void(bool)> done) {
  const std::uint64_t save = begin_save(key);
  auto stored = std::make_shared<bool>(false);
  offload([&store = store_, key, stored] { *stored = store.save(key); },
          [this, save, stored, done = std::move(done)] {
            end_save(save, *stored);
            if (done) done(*stored);
          });
}

std::optional<std::string> Keychain::load() {
  if (state_ == State::not_loaded) apply(store_.read());
  return state_ == State::loaded ? cached_ : std::nullopt;
}

bool Keychain::save(const std::string& key) {
  const std::uint64_t save = begin_save(key);
  const bool stored = store_.save(key);
  end_save(save, stored);
  return stored;
}

// Leaves saves_ alone, so the refusal of a save still pending would empty this key too; call it
// once that save has answered, as KeyHandoff::consume does.
void Keychain::remember(std::string key) {
  state_ = State::loaded;
  read_failure_.reset();
  cached_ = std::move(key);
}

}  // namespace qvn::app
