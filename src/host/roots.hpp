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

#include "base/notify.hpp"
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

// One connected folder.
struct Root {
  std::shared_ptr<const BridgeCore> core;
  BridgeConnection connection;
  // True until the folder is retired; the connection asks it before every reconnect.
  std::shared_ptr<std::atomic<bool>> wanted;
  // Woken when the connection reports that it closed or went idle.
  std::shared_ptr<Notify> closed;
  std::uint64_t closed_seen = 0;

  // Stops the connection from reconnecting and asks it to close; a task on `executor` then waits
  // (at most `limit`) for it to report closed or idle before dropping it. Returns at once.
  void retire(const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit) &&;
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
  // Tells every folder's connection the browser's user-control flag, in folder order.
  void browser_control(bool user) const;
  // Every folder's core in folder order.
  std::vector<std::shared_ptr<const BridgeCore>> cores() const;

 private:
  std::vector<std::pair<std::string, Root>> entries_;
};

}  // namespace qvn
