#pragma once
// Who this installation, each of its folders and this process are to the service: a persistent
// random installation id in the support folder, per-folder ids derived from it and the folder's
// real path, and a random id for the running process. Also the real-path function with Node.js
// semantics through which the host names its folders.

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace qvn {

class DeviceIdentity {
 public:
  // Reads `device-id` in the support folder (trimmed, invalid UTF-8 replaced; even an empty text
  // is taken as it is). When the file is missing, a new id is made and stored: written to a
  // temporary file and moved into place, never over a file that appeared meanwhile. Any other
  // read failure gives a new id for this run only and leaves the file alone. Error: the random
  // source failed.
  static Expected<DeviceIdentity> load_or_create(const std::string& support_folder);

  explicit DeviceIdentity(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  // The id of one folder, from its real path.
  std::string root_device_id(std::string_view folder_real_path) const;

 private:
  std::string id_;
};

namespace device_id {

// A fresh lowercase UUID version 4, or "난수를 만들지 못했습니다" when the random source fails.
Expected<std::string> uuid_v4();

// id, "-r-" and the first 12 hex digits of the SHA-256 of the path's bytes as given.
std::string root_device_id(std::string_view id, std::string_view path);

// The canonical absolute path of an existing entry, every link resolved, with the results and
// error texts of Node.js (a ".." after a link climbs out of the link's target).
Expected<std::string> node_realpath_sync(std::string_view path);

}  // namespace device_id

namespace connection {

// A random UUID made on the first call in the process and shared by every later call; nothing
// when the random source failed then (never retried).
const std::optional<std::string>& process_instance_id();

}  // namespace connection
}  // namespace qvn
