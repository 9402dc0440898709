/*
 * Places a staged download under the first free candidate name in a folder that is already open.
 * Each round builds a candidate, checks it against the scope and git rules, then tries a hard
 * link, with a byte copy where linking is not possible; both ways fail on an existing name instead
 * of overwriting it. The staged file's identity is taken once before the loop, and what each
 * attempt opens or links is compared with it. A taken name moves the loop on, any other failure
 * ends it, and the staged path is unlinked afterwards.
 */
#include "browser/download_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs_io.hpp"
#include "base/unique_fd.hpp"
#include "core/fs/scope.hpp"
#include "core/js/node_error.hpp"
#include "core/js/node_path.hpp"

namespace qvn::download_place {

namespace {

constexpr std::size_t kChunk = 1048576;

PlaceError failed(std::string text) { return PlaceError{PlaceError::Kind::failed, std::move(text)}; }
PlaceError refused(std::string text) { return PlaceError{PlaceError::Kind::refused, std::move(text)}; }
PlaceError not_regular() { return failed(std::string(kNotRegular)); }

// Inode numbers are unique only within one device, so both fields have to match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Copies the open staged file into the new target; the error text, or nothing.
std::optional<std::string> copy_into(int from, int to, mode_t mode) {
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return node_error::format(errno, "read");
    }
    if (n == 0) break;
    const int failure = fs_io::write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (failure != 0) return node_error::format(failure, "write");
  }
  // The mode given to openat was cut by the umask, so the source's permissions are set here. The
  // mask drops the file type bits: 0100644 becomes 0644.
  if (::fchmod(to, mode & 07777) != 0) return node_error::format(errno, "fchmod");
  return std::nullopt;
}

// One attempt's result: placed, a taken name (try the next), or the final failure.
struct Step {
  enum Kind { placed, taken, stop } kind;
  // Set on every stop, because place() dereferences it there without a check.
  std::optional<PlaceError> error;
};

// The target: `name` in the working folder's descriptor, named `shown` in texts.
struct Target {
  int dirfd;
  // Both names are references, so the strings must outlive the attempt.
  const std::string& name;
  const std::string& shown;
};

Step copy_attempt(const std::string& staged, const struct stat& staged_st, const Target& target) {
  UniqueFd from(::open(staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!from) return {Step::stop, failed(node_error::format(errno, "open", staged))};
  struct stat st{};
  if (::fstat(from.get(), &st) != 0) return {Step::stop, failed(node_error::format(errno, "fstat"))};
  // The check is made on the open descriptor, so it covers the very file that will be read, even
  // if the path was replaced after the first lstat.
  if (!S_ISREG(st.st_mode) || !same_file(st, staged_st)) return {Step::stop, not_regular()};
  // O_EXCL makes the test for a free name and its creation one step; an existing symlink also
  // counts as taken.
  UniqueFd to(::openat(target.dirfd, target.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!to) {
    if (errno == EEXIST) return {Step::taken, std::nullopt};
    return {Step::stop, failed(node_error::format(errno, "open", target.shown))};
  }
  // This attempt created the name itself, so on failure it is removed again and no partial copy is
  // left to pass for the download.
  if (auto error = copy_into(from.get(), to.get(), st.st_mode)) {
    to.reset();
    ::unlinkat(target.dirfd, target.name.c_str(), 0);
    return {Step::stop, failed(std::move(*error))};
  }
  return {Step::placed, std::nullopt};
}

Step link_attempt(const std::string& staged, const struct stat& staged_st, const Target& target) {
  if (::linkat(AT_FDCWD, staged.c_str(), target.dirfd, target.name.c_str(), 0) == 0) {
    struct stat st{};
    // The link was made from a path, so the new entry is compared with the first lstat; a file
    // swapped in meanwhile is unlinked and reported as not regular.
    if (::fstatat(target.dirfd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return {Step::stop, failed(node_error::format(errno, "lstat", target.shown))};
    if (S_ISREG(st.st_mode) && same_file(st, staged_st)) return {Step::placed, std::nullopt};
    ::unlinkat(target.dirfd, target.name.c_str(), 0);
    return {Step::stop, not_regular()};
  }
  // Kept at once, since later calls may overwrite errno.
  const int err = errno;
  if (err == EEXIST) return {Step::taken, std::nullopt};
  // EXDEV means two different file systems; the other two can come from a system that does not
  // support or permit the link. A copy may still work in these cases.
  if (err == EXDEV || err == EPERM || err == ENOTSUP) return copy_attempt(staged, staged_st, target);
  std::string text = node_error::format(err, "link", staged);
  text += " -> '";
  text += target.shown;
  text += "'";
  return {Step::stop, failed(std::move(text))};
}

// The candidate's place beneath the working folder's descriptor: refused outside the scope or in
// a protected git path (by its path, and again by where the folder really is now).
Expected<std::string, PlaceError> checked_name(const Folder& working, const GitGuard& guard, const std::string& shown) {
  auto target = scope::safe_at(working, shown);
  if (!target) return unexpected(refused(std::move(target.error())));
  if (auto allowed = git_trust::assert_git_path_allowed(guard, *target, shown, false); !allowed) {
    return unexpected(refused(std::move(allowed.error())));
  }
  std::string name = working.rel(*target);  // one file name (see file_name)
  const auto real = working.real();
  // Without a real location the second git check cannot be made, so the candidate fails instead of
  // skipping it.
  if (!real) return unexpected(failed(node_error::format(ENOENT, "open", *target)));
  if (auto still = git_trust::assert_git_path_allowed(guard, node_path::join({*real, name}), shown, false); !still) {
    return unexpected(refused(std::move(still.error())));
  }
  return name;
}

PlaceOutcome place(const Folder& working, const GitGuard& guard, std::string_view suggested, const std::string& staged) {
  const std::string name = file_name(suggested);
  struct stat staged_st{};
  if (::lstat(staged.c_str(), &staged_st) != 0) return unexpected(failed(node_error::format(errno, "lstat", staged)));
  // A link count above one means that another name shares the contents and could change them after
  // placement.
  if (!S_ISREG(staged_st.st_mode) || staged_st.st_nlink != 1) return unexpected(not_regular());
  // With the limit of 100 this tries the plain name and then " (1)" to " (99)".
  for (int n = 0; n < MAX_NAME_ATTEMPTS; ++n) {
    std::string shown = candidate(name, n);
    auto entry = checked_name(working, guard, shown);
    if (!entry) return unexpected(std::move(entry.error()));
    const std::string path = node_path::join({working.path(), *entry});
    Step step = link_attempt(staged, staged_st, Target{working.fd(), *entry, path});
    if (step.kind == Step::placed) return shown;
    if (step.kind == Step::stop) return unexpected(std::move(*step.error));
  }
  std::string text(kTooManyNames);
  text += name;
  return unexpected(failed(std::move(text)));
}

}  // namespace

std::string file_name(std::string_view suggested) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end at its
  // first character. A name such as "a/b.txt" is not shortened to its last part but replaced as a
  // whole.
  if (suggested.empty() || suggested == "." || suggested == ".." ||
      suggested.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) {
    return "download";
  }
  return std::string(suggested);
}

// The number goes before the extension: "report.pdf" with n = 2 splits into "report" and ".pdf"
// and gives "report (2).pdf".
std::string candidate(const std::string& name, int n) {
  if (n == 0) return name;
  const std::string ext = node_path::extname(name);
  std::string out = name.substr(0, name.size() - ext.size());
  out += " (";
  out += std::to_string(n);
  out += ")";
  out += ext;
  return out;
}

PlaceOutcome place_download(const Folder& working, const GitGuard& guard, std::string_view suggested,
                            const std::string& staged) {
  // place() has many exits, so the unlink sits here once for all of them. After a hard link it
  // removes only the staging name; the data stays under the new one.
  PlaceOutcome outcome = place(working, guard, suggested, staged);
  ::unlink(staged.c_str());
  return outcome;
}

}  // namespace qvn::download_place
