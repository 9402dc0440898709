#pragma once
// The application's stored API key with its process cache: the store is read once, at the first
// load, and then served from the cache. A save updates the cache first; a save that fails
// empties the cache so that the next load reads the store again. A read that fails (other than
// "no such item") is not cached either, so the next load tries again instead of leaving the whole
// session without a key.
//
// The store may block for as long as the desktop's keyring asks the user to unlock it, so the
// application gives the keychain an `Offload` that runs the store's calls one after another on a
// worker thread and hands the answers back to the main thread; the main loop keeps serving
// meanwhile. Without one (tests with a store in memory) the calls run at once, in place.
//
// Main thread only (the offloaded store calls apart); the application holds one `Keychain` for
// the life of the process. Answers that arrive after the keychain has gone are dropped.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lifetime.hpp"
#include "app/secret_store.hpp"

namespace qvn::app {

class Keychain {
 public:
  // Runs `work` off the main thread (in the order given), then `then` on the main thread.
  using Offload = std::function<void(std::function<void()> work, std::function<void()> then)>;
  using Loaded = std::function<void(const std::optional<std::string>& key)>;

  explicit Keychain(SecretStore& store, Offload offload = {});

  // Calls `done` with the stored key, or absent when none is stored or it cannot be read now: at
  // once when the key is cached, else once the store has answered (one read for every waiting
  // caller).
  void load(Loaded done);
  // Stores the key (the empty text deletes it); `done` learns whether the store took it. The
  // cache holds the new key from the start.
  void save(const std::string& key, std::function<void(bool stored)> done);
  // Whether the cache holds an answer (a key or none), so that `cached()` is the stored state.
  bool loaded() const { return state_ == State::loaded; }
  // The cached key; absent when none is cached (also before the first load).
  const std::optional<std::string>& cached() const { return cached_; }
  // The status of the latest read when it failed (a keyring left locked, a dismissed prompt, no
  // service): the key is unknown rather than absent. Cleared once the cache holds an answer.
  const std::optional<std::int32_t>& read_failure() const { return read_failure_; }
  // Whether a store call (read or save) is still waiting for its answer.
  bool busy() const { return pending_ > 0; }
  // The user asks for the key: a store that stopped asking to be unlocked (its prompt was
  // dismissed) asks again at the next load.
  void ask_again() { store_.ask_again(); }
  // Sets the cache to the key without touching the store (a key this process must use even though
  // the store refused it).
  void remember(std::string key);

  // Blocking forms for threads that may block (and tests with a store in memory).
  std::optional<std::string> load();
  bool save(const std::string& key);

  SecretStore& store() { return store_; }
  // The road the store's calls take; the migration sends its store calls the same way.
  void offload(std::function<void()> work, std::function<void()> then);

 private:
  enum class State { not_loaded, loaded };

  void apply(const SecretRead& read);
  // The cache side of a save: the new key at once; the store's refusal of the latest save
  // empties it again.
  std::uint64_t begin_save(const std::string& key);
  void end_save(std::uint64_t save, bool stored);

  SecretStore& store_;
  Offload offload_;
  State state_ = State::not_loaded;
  std::optional<std::string> cached_;
  std::optional<std::int32_t> read_failure_;
  std::vector<Loaded> waiting_;
  std::uint64_t saves_ = 0;  // only the latest save's failure empties the cache
  int pending_ = 0;
  Lifetime lifetime_;
};

}  // namespace qvn::app
