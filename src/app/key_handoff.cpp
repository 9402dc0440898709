#include "app/key_handoff.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <string>
#include <thread>

#include "app/app_identity.hpp"
#include "base/unique_fd.hpp"
#include "base/utf.hpp"

namespace qvn::app {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kMaxCollected = 4096;  // more than this is no key; stop reading
constexpr milliseconds kPollSlice{50};

// Removes whatever is at the path (the entry itself, never a link's target) when it goes away.
struct RemoveOnExit {
  const std::filesystem::path& path;
  ~RemoveOnExit() { ::unlink(path.c_str()); }
};

bool trusted_entry(const struct stat& st) {
  return S_ISFIFO(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0777) == 0600;
}

// Waits up to one slice for input. A FIFO whose writer has closed reports POLLHUP at once and
// keeps doing so; then the rest of the slice is slept instead of polling again right away.
void wait_for_input(int fd, milliseconds slice) {
  const auto slice_end = Clock::now() + slice;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(slice.count()));
  if (r > 0 && (p.revents & POLLIN) == 0) std::this_thread::sleep_until(slice_end);
}

// Reads until the writer closes after writing, the deadline passes or too much came.
std::optional<std::string> read_until_closed(int fd, Clock::time_point deadline) {
  std::string collected;
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      collected.append(buffer, static_cast<std::size_t>(n));
      if (collected.size() > kMaxCollected) return std::nullopt;
      continue;
    }
    if (n == 0 && !collected.empty()) return collected;
    // End of file before anything came (no writer yet), or nothing to read yet.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    const auto left = std::chrono::ceil<milliseconds>(deadline - now);
    wait_for_input(fd, std::min(left, kPollSlice));
  }
}

std::optional<std::string> read_key(const std::filesystem::path& path, const struct stat& entry,
                                    milliseconds limit) {
  if (!trusted_entry(entry)) return std::nullopt;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino)
    return std::nullopt;
  auto bytes = read_until_closed(fd.get(), Clock::now() + limit);
  if (!bytes || !KeyHandoff::acceptable_key(*bytes)) return std::nullopt;
  return bytes;
}

bool forbidden_in_key(char32_t c) {
  if (c < 0x21 || c == 0x7F || c == 0x85) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view KeyHandoff::name(Result result) {
  return result == Result::received ? "received" : "notReceived";
}

std::optional<std::filesystem::path> KeyHandoff::default_path() {
  const auto support = AppIdentity::support_directory();
  if (!support) return std::nullopt;
  return *support / "key-handoff";
}

bool KeyHandoff::acceptable_key(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxKeyBytes || !utf::is_valid_utf8(bytes)) return false;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto d = utf::decode_one(bytes, i);
    if (forbidden_in_key(d.cp)) return false;
    i += d.len;
  }
  return true;
}

KeyHandoff::Result KeyHandoff::consume(const std::filesystem::path& path, Keychain& keychain, milliseconds limit) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return Result::not_received;
  const RemoveOnExit remove{path};
  const auto key = read_key(path, entry, limit);
  if (!key) return Result::not_received;
  // The keyring answers later (it may ask to be unlocked); a refusal leaves this process the key.
  keychain.save(*key, [&keychain, handed = *key](bool stored) {
    if (!stored) keychain.remember(handed);
  });
  return Result::received;
}

}  // namespace qvn::app
