#pragma once
// A real ext4 file system on a loop device for power-cut tests (root only). It is mounted in a
// mount namespace of the calling thread's own (so no mount outlives the test process) with a
// one-second journal commit, a fifth of the default, so that what a power cut loses after 5 s
// shows after 1 s. `cut()` simulates the power failure with the file system's shutdown call that
// flushes nothing: what the kernel had not written to the device is lost, what had been written
// (an fsync's data, a committed journal) stays. `remount()` then mounts it again, replaying the
// journal as a boot after the failure would.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qvn::test {

class PowerCutDisk {
 public:
  // Why the test cannot run here (not root, no loop device, no ext4), or nothing.
  static std::optional<std::string> unavailable();

  // Makes an ext4 file system of `megabytes` in the image file and mounts it at `mount_point`.
  PowerCutDisk(const std::filesystem::path& image, const std::filesystem::path& mount_point, int megabytes = 64);
  ~PowerCutDisk();
  PowerCutDisk(const PowerCutDisk&) = delete;
  PowerCutDisk& operator=(const PowerCutDisk&) = delete;

  const std::filesystem::path& root() const { return mount_; }
  // Writes everything on the file system to its device (an ordinary sync: what was there long).
  void settle() const;
  // The power fails: nothing more reaches the device.
  void cut() const;
  // Ends every process whose environment holds `marker` ("NAME=value"), then unmounts and mounts
  // the file system again.
  void remount(const std::string& marker);

 private:
  void mount();
  void unmount();

  std::filesystem::path image_;
  std::filesystem::path mount_;
  bool mounted_ = false;
};

// Ends (SIGKILL) every process other than this one whose environment holds `marker`, and waits
// until they are gone.
void kill_marked_processes(const std::string& marker);

}  // namespace qvn::test
