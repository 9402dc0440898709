/*
 * Makes and keeps the ids this side gives to the service, and resolves real paths by walking them
 * link by link. Loading the installation id tries the stored file first and otherwise makes a
 * UUID, which is written only when the file was missing. A folder's id is that id plus a hash of
 * the folder's path, so it stays the same only while both do. The process id shares the UUID maker
 * but lives in memory alone.
 */
#include "conn/device_id.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include <openssl/evp.h>

#include "base/fs_io.hpp"
#include "base/unique_fd.hpp"
#include "base/utf.hpp"
#include "core/js/js_text.hpp"
#include "core/js/node_error.hpp"
#include "core/js/node_path.hpp"

namespace qvn {
namespace {

constexpr std::string_view kRandomFailed = "난수를 만들지 못했습니다";
constexpr char kHex[] = "0123456789abcdef";

// The call may be interrupted or give fewer bytes than asked, so the loop goes on until all `n`
// are written. After false the buffer may be partly filled and must not be used.
bool fill_random(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void append_hex(std::string& out, std::uint8_t byte) {
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// The whole content of a regular file, or the errno of the failure. Anything but a regular file
// (a folder, a FIFO that would block) counts as unreadable.
Expected<std::string, int> read_regular_file(const std::string& path) {
  // Without O_NONBLOCK the open itself would wait for a FIFO's writer, before the type check below
  // could turn it away. O_NOCTTY keeps a terminal device from becoming the process's controlling
  // terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return unexpected(errno);
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so the file examined is the file
  // read even if the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return unexpected(errno);
  if (!S_ISREG(st.st_mode)) return unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  std::string content;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(errno);
    if (n == 0) return content;
    content.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// Stores a new id where none was: a temporary file beside the target, flushed, then moved into
// place without replacing anything. Gives false when the file could not be placed (the id then
// lives for this run only) and, through `existing`, an id another writer stored first.
bool store_new_id(const std::string& path, const std::string& id, std::optional<std::string>& existing) {
  // With replacing off, EEXIST at the rename step means another writer was first. Its id is then
  // taken so that both runs agree; if its file cannot be read, `existing` stays empty and the
  // caller goes on with its own id.
  const fs_io::WriteOptions options{.stem = ".device-id", .mode = 0600, .replace = false};
  auto placed = fs_io::replace_file(path, id, options);
  if (!placed && placed.error().step == fs_io::WriteError::Step::rename && placed.error().err == EEXIST)
    if (auto other = read_regular_file(path)) existing = std::string(js_text::js_trim(utf::sanitize_utf8(*other)));
  return placed.has_value();
}

}  // namespace

Expected<DeviceIdentity> DeviceIdentity::load_or_create(const std::string& support_folder) {
  const std::string path = node_path::join({support_folder, "device-id"});
  const auto content = read_regular_file(path);
  if (content) return DeviceIdentity(std::string(js_text::js_trim(utf::sanitize_utf8(*content))));

  auto id = device_id::uuid_v4();
  if (!id) return unexpected(id.error());
  // Only a missing file is replaced by a new one: an id that exists but cannot be read now is
  // kept for the next start.
  if (content.error() == ENOENT) {
    std::optional<std::string> existing;
    store_new_id(path, *id, existing);
    if (existing) return DeviceIdentity(std::move(*existing));
  }
  return DeviceIdentity(std::move(*id));
}

std::string DeviceIdentity::root_device_id(std::string_view folder_real_path) const {
  return device_id::root_device_id(id_, folder_real_path);
}

namespace device_id {

Expected<std::string> uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (!fill_random(bytes.data(), bytes.size())) return unexpected(std::string(kRandomFailed));
  // Version and variant overwrite fixed bits: a byte 6 of 0xF3 becomes 0x43, and a byte 8 of 0xFF
  // becomes 0xBF. The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    append_hex(out, bytes[i]);
  }
  return out;
}

// The path is hashed without any normalising, so "/a" and "/a/" give different ids; pass the same
// spelling of a folder each time.
std::string root_device_id(std::string_view id, std::string_view path) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(path.data(), path.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string out(id);
  out += "-r-";
  for (std::size_t i = 0; i < 6; ++i) append_hex(out, digest[i]);
  return out;
}

namespace {

Expected<std::string> current_directory() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return utf::sanitize_utf8(buf.c_str());
    if (errno != ERANGE) return unexpected(node_error::format(errno, "uv_cwd"));
    buf.resize(buf.size() * 2);
  }
}

// readlink neither ends the text with a zero nor reports that it was cut. A result that fills the
// buffer is therefore taken as possibly cut: 255 bytes of 256 are accepted, 256 lead to another
// try with 512.
Expected<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return unexpected(node_error::format(errno, "readlink", path));
    if (static_cast<std::size_t>(n) < buf.size()) return utf::sanitize_utf8(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    buf.resize(buf.size() * 2);
  }
}

// Restarts after resolving a link are bounded, so that no link layout can keep the walk going.
constexpr int kMaxLinkRestarts = 4096;

}  // namespace

// Walks `p` from the root, one component at a time. `current` is the prefix walked so far and
// `pos` the start of the next component. A link is replaced in `p` by its target and the walk
// starts over, so it ends only after a pass that meets no further link.
Expected<std::string> node_realpath_sync(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return unexpected(node_error::null_bytes(path));
  std::string p;
  if (!path.empty() && path.front() == '/') {
    p = std::string(path);
  } else {
    auto cwd = current_directory();
    if (!cwd) return unexpected(cwd.error());
    // The path is appended as text, not joined, because joining would collapse "link/../x" to "x"
    // before the link is resolved.
    p = node_path::resolve(*cwd, "") + "/" + std::string(path);
  }

  // Both tables outlive a restart: a prefix already found not to be a link needs no second lstat,
  // and a link met again, even under another path, is recognised by device and inode.
  std::set<std::string> known_non_links;
  std::map<std::pair<dev_t, ino_t>, std::string> link_targets;
  bool fifo_or_socket = false;
  int restarts = 0;

  for (bool again = true; again;) {
    again = false;
    // For a path of slashes alone the search finds nothing; the minimum then makes the whole text
    // the root and the loop below does not run.
    const std::size_t root_len = std::min(p.find_first_not_of('/'), p.size());
    std::string current = p.substr(0, root_len);
    std::size_t pos = root_len;
    while (pos < p.size()) {
      const std::string previous = current;
      std::string part;
      std::string base;
      // For "/a/b" the first round gives part "a", base "/a" and current "/a/"; the second gives
      // "b" with base and current both "/a/b". `base` never ends in the slash after the part,
      // since lstat would follow a link written with one.
      if (const std::size_t slash = p.find('/', pos); slash != std::string::npos) {
        part = p.substr(pos, slash - pos);
        base = previous + part;
        current = base + "/";
        pos = slash + 1;
      } else {
        part = p.substr(pos);
        base = current = previous + part;
        pos = p.size();
      }
      if (part.empty() || part == ".") {
        current = previous;
        continue;
      }
      // Links before this point are already replaced, so the parent is that of the real folder:
      // "/a/b/" becomes "/a/". The slash is put back because the next part is appended directly;
      // at the root the path stays "/".
      if (part == "..") {
        current = node_path::dirname(previous);
        if (current.back() != '/') current += '/';
        continue;
      }
      // After a link that led to a FIFO or socket, the walk stops at the first component already
      // known not to be a link, and the rest of `p` is taken unchecked.
      if (known_non_links.count(base) != 0) {
        if (fifo_or_socket) break;
        continue;
      }
      struct stat st {};
      if (::lstat(base.c_str(), &st) != 0) return unexpected(node_error::format(errno, "lstat", base));
      if (!S_ISLNK(st.st_mode)) {
        known_non_links.insert(base);
        continue;
      }
      const std::pair<dev_t, ino_t> identity{st.st_dev, st.st_ino};
      std::string target;
      if (const auto it = link_targets.find(identity); it != link_targets.end()) {
        target = it->second;
      } else {
        struct stat full {};
        // Following the link here makes a dangling or circular one fail with a "stat" error before
        // its text is read.
        if (::stat(base.c_str(), &full) != 0) return unexpected(node_error::format(errno, "stat", base));
        fifo_or_socket = S_ISFIFO(full.st_mode) || S_ISSOCK(full.st_mode);
        auto text = read_link(base);
        if (!text) return unexpected(text.error());
        target = std::move(*text);
      }
      // A relative target counts from the folder that holds the link. With "/a/l/c" and l pointing
      // to "../b", this gives "/a/../b" and the next walk covers "/a/../b/c".
      const std::string resolved = !target.empty() && target.front() == '/' ? target : previous + target;
      link_targets[identity] = target;
      if (++restarts > kMaxLinkRestarts) return unexpected(node_error::format(ELOOP, "stat", base));
      // Walk again from the root over the link's target and the rest of the path.
      p = pos >= p.size() ? resolved : resolved + "/" + p.substr(pos);
      again = true;
      break;
    }
  }
  // The links met are already replaced, so "." and ".." can now be collapsed as plain text:
  // "/a/../b/c" becomes "/b/c".
  return node_path::resolve(p, "");
}

}  // namespace device_id

namespace connection {

const std::optional<std::string>& process_instance_id() {
  // The static is initialised once even when several threads make the first call together, and the
  // returned reference stays valid while the process runs normally.
  static const std::optional<std::string> id = []() -> std::optional<std::string> {
    auto made = device_id::uuid_v4();
    if (!made) return std::nullopt;
    return std::move(*made);
  }();
  return id;
}

}  // namespace connection
}  // namespace qvn
