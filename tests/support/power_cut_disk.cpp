/*
 * Makes an ext4 file system in an image file and takes it through a simulated power failure. The
 * constructor enters a private mount namespace, then sizes, formats and mounts the image; a test
 * writes under root(), may call settle() for data that must survive, then cut() and remount(). The
 * namespace belongs to the constructing thread, so the later calls must come from that thread or
 * from threads and processes started by it afterwards. Failures throw.
 */
#include "support/power_cut_disk.hpp"

#include <fcntl.h>
#include <linux/types.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/unprivileged.hpp"

namespace qvn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ext4's (and XFS's) shutdown request, and its flag that flushes neither data nor journal.
constexpr unsigned long kShutdown = _IOR('X', 125, __u32);
constexpr __u32 kNoLogFlush = 2;

// The message takes errno as it stands at the call, so a check belongs close behind the system
// call it reports.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("power-cut disk: " + what + ": " + std::strerror(errno));
}

// A mount namespace of this thread's own, where mounts stay private: they end with the process.
void private_mounts() {
  // Per thread, because unshare moves only the calling thread into the new namespace. A second
  // disk on the same thread reuses it.
  static thread_local bool done = false;
  if (done) return;
  check(::unshare(CLONE_NEWNS) == 0, "unshare");
  // A new namespace keeps the propagation type of the mounts it copies, so without this step a
  // mount made here could spread back to the system's own namespace.
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "mount --make-rprivate /");
  done = true;
}

// An entry that cannot be opened, such as that of a process just gone, reads as an empty string
// and so matches no marker.
std::string environ_of(const fs::path& proc_entry) {
  std::ifstream in(proc_entry / "environ", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<pid_t> marked(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code ec;
  // Entries in environ end with a NUL, so the needle includes it: "RUN=1" does not match "RUN=12".
  // The two tests below pin the start as well, at the first entry or after another's NUL, so
  // "XRUN=1" does not match either.
  const std::string needle = marker + '\0';
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // The test process may carry the marker itself and must not be killed by its own cleanup.
    if (pid == ::getpid()) continue;
    const std::string env = environ_of(entry.path());
    if (env.starts_with(needle) || env.find('\0' + needle) != std::string::npos) found.push_back(pid);
  }
  return found;
}

}  // namespace

std::optional<std::string> PowerCutDisk::unavailable() {
  if (!is_root()) return "needs root (loop device, mount, the file system's shutdown call)";
  if (!fs::exists("/dev/loop-control")) return "no loop devices";
  std::ifstream filesystems("/proc/filesystems");
  const std::string known{std::istreambuf_iterator<char>(filesystems), std::istreambuf_iterator<char>()};
  // The tab and newline around the name make this match a whole entry, not part of a longer name.
  if (known.find("\text4\n") == std::string::npos) return "no ext4 in this kernel";
  if (!fs::exists("/usr/sbin/mkfs.ext4") && !fs::exists("/sbin/mkfs.ext4")) return "no mkfs.ext4";
  return std::nullopt;
}

PowerCutDisk::PowerCutDisk(const fs::path& image, const fs::path& mount_point, int megabytes)
    : image_(image), mount_(mount_point) {
  private_mounts();
  fs::create_directories(mount_);
  {
    // Creates the file or empties an old one; the block closes it before the resize. The size is
    // then added as a hole, 64 giving 67108864 bytes that take up space only as they are written.
    std::ofstream out(image_, std::ios::binary);
  }
  fs::resize_file(image_, static_cast<std::uintmax_t>(megabytes) * 1024 * 1024);
  check(run_program({"mkfs.ext4", "-q", "-F", image_.string()}) == 0, "mkfs.ext4");
  mount();
}

PowerCutDisk::~PowerCutDisk() {
  // The lazy unmount works even while files are still open. Its result is ignored because a
  // destructor must not throw.
  if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
}

void PowerCutDisk::mount() {
  // Default ordered data and delayed allocation, as a desktop's ext4 has; the commit interval is
  // the one thing scaled.
  check(run_program({"mount", "-t", "ext4", "-o", "loop,commit=1", image_.string(), mount_.string()}) == 0, "mount");
  mounted_ = true;
}

void PowerCutDisk::unmount() {
  // A process just killed can hold the mount for a moment, so EBUSY is retried for about 5 s (100
  // times 50 ms). Another error ends the loop at once.
  for (int i = 0; i < 100; ++i) {
    if (::umount(mount_.c_str()) == 0) {
      mounted_ = false;
      return;
    }
    if (errno != EBUSY) break;
    std::this_thread::sleep_for(50ms);
  }
  check(false, "umount");
}

// syncfs flushes the whole file system that the descriptor lies on, so opening the mount's root
// folder is enough.
void PowerCutDisk::settle() const {
  const int fd = ::open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(fd >= 0, "open");
  const bool ok = ::syncfs(fd) == 0;
  ::close(fd);
  check(ok, "syncfs");
}

// The file system stays mounted afterwards but refuses further work, so call remount() before
// using it again.
void PowerCutDisk::cut() const {
  const int fd = ::open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(fd >= 0, "open");
  __u32 flags = kNoLogFlush;
  const bool ok = ::ioctl(fd, kShutdown, &flags) == 0;
  ::close(fd);
  check(ok, "shutdown");
}

// The order matters: a marked process with an open file or its working folder on the mount would
// keep unmount() busy.
void PowerCutDisk::remount(const std::string& marker) {
  kill_marked_processes(marker);
  unmount();
  mount();
}

void kill_marked_processes(const std::string& marker) {
  // Each round scans afresh, so a child forked between the scan and the kill is caught by the next
  // one. A zombie's environ reads as empty and counts as ended. The limit is about 4 s (200 times
  // 20 ms).
  for (int round = 0; round < 200; ++round) {
    const auto pids = marked(marker);
    if (pids.empty()) return;
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("power-cut disk: processes marked " + marker + " do not end");
}

}  // namespace qvn::test
