#pragma once
// The host loop's connected folders: each folder's tool core and server connection, kept under
// the folder's real path in connection order, and the API key that every connection's handshake
// reads anew.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "conn/connection.hpp"

namespace qvn {

class BridgeCore;

// The host's API key, shared by the host loop and every connection's header provider.
class Secret {
 public:
  std::string get() const;
  void set(std::string key);

 private:
  mutable std::mutex mutex_;
  std::string key_;
};

// Tells a retired folder's wait that its connection has closed. A notice given before anyone
// waits is kept for the wait. The wait is a timer of the runtime, so a wait still running when the
// runtime goes is ended with it.
class ClosedSignal : public std::enable_shared_from_this<ClosedSignal> {
 public:
  explicit ClosedSignal(const boost::asio::any_io_executor& executor);
  // Callable from any thread.
  void notify();
  // Keeps `connection` until notified, at most `limit`, then drops it. Returns at once.
  void drop_when_closed(BridgeConnection connection, std::chrono::milliseconds limit);

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::awaitable<void> hold(BridgeConnection connection, std::chrono::milliseconds limit);

  boost::asio::steady_timer timer_;  // used on the strand only
  bool closed_ = false;              // likewise
};

// One connected folder.
struct Root {
  std::shared_ptr<const BridgeCore> core;
  BridgeConnection connection;
  // True until the folder is retired; the connection asks it before every reconnect.
  std::shared_ptr<std::atomic<bool>> wanted;
  // Notified when the connection reports that it closed or went idle.
  std::shared_ptr<ClosedSignal> closed;

  // Stops the connection from reconnecting and asks it to close; a task then waits (at most
  // `limit`) for it to report closed or idle before dropping it. Returns at once.
  void retire(std::chrono::milliseconds limit) &&;
};

class Roots {
 public:
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The real paths in connection order.
  std::vector<std::string> keys() const;
  std::optional<std::size_t> find(const std::string& key) const;
  // Removes the entry at `index` and gives its real path and root.
  std::pair<std::string, Root> take(std::size_t index);
  // Inserts at `index` (at most size()).
  void insert(std::size_t index, std::string key, Root root);
  const Root& at(std::size_t index) const { return entries_[index].second; }

  // The number of approved task ids over every folder.
  std::uint64_t approved_count() const;
  // Sets the browser's user-control flag in every folder's core and tells its connection, in
  // folder order.
  void browser_control(bool user) const;
  // Every folder's core in folder order.
  std::vector<std::shared_ptr<const BridgeCore>> cores() const;

 private:
  std::vector<std::pair<std::string, Root>> entries_;
};

}  // namespace qvn
