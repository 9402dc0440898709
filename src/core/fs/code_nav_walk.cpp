#include "core/fs/code_nav_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs_io.hpp"
#include "base/utf.hpp"
#include "core/fs/code_nav.hpp"
#include "core/fs/confined.hpp"
#include "core/js/js_text.hpp"

namespace qvn::code_nav {

namespace {

constexpr std::size_t kDentBytes = 32768;

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool bytes_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char c, char d) {
    return static_cast<unsigned char>(c) < static_cast<unsigned char>(d);
  });
}

// Opens `sub` (raw names joined by "/") below the directory `dirfd` without following any link
// and without leaving that directory. The walk crossed no link, so a link met now was swapped
// in after the listing and the entry is refused.
Expected<UniqueFd, int> open_below(int dirfd, std::string_view sub, int flags) {
  if (fs_io::has_nul(sub)) return unexpected(EINVAL);
  const std::string name(sub);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // A rename racing the lookup makes the kernel answer EAGAIN; a few more tries settle it.
  for (int tries = 0; tries < 4; ++tries) {
    const long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return unexpected(errno);
    break;
  }
  // Without openat2 (an old kernel or a filter refusing it): one component at a time, each
  // opened relative to the last and never through a link.
  UniqueFd held;
  int at = dirfd;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = sub.find('/', from);
    if (slash == std::string_view::npos) return fs_io::open_at(at, sub.substr(from), flags | O_NOFOLLOW);
    auto next = fs_io::open_at(at, sub.substr(from, slash - from), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!next) return unexpected(next.error());
    held = std::move(*next);
    at = held.get();
    from = slash + 1;
  }
}

}  // namespace

// One folder's entries as the system gave them, before the walk's rules; reused from folder to
// folder.
struct FileTree::Listing {
  enum class Kind : unsigned char { passed, secret, dir, file };
  struct Item {
    std::uint32_t raw = 0, raw_len = 0, shown = 0, shown_len = 0;
    unsigned char type = DT_UNKNOWN;
    Kind kind = Kind::passed;
  };
  std::string names;
  std::vector<Item> items;
  std::vector<std::uint32_t> order;
  alignas(8) char dents[kDentBytes];

  std::string_view raw(const Item& i) const { return std::string_view(names).substr(i.raw, i.raw_len); }
  std::string_view shown(const Item& i) const { return std::string_view(names).substr(i.shown, i.shown_len); }

  // Reads every entry but "." and ".."; false on any failure, as for an unreadable folder.
  bool read(int fd) {
    names.clear();
    items.clear();
    for (;;) {
      const ssize_t n = ::getdents64(fd, dents, sizeof dents);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(dents + at);
        at += d->d_reclen;
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        Item item;
        item.raw = static_cast<std::uint32_t>(names.size());
        item.raw_len = static_cast<std::uint32_t>(name.size());
        item.type = d->d_type;
        names.append(name);
        items.push_back(item);
      }
    }
    for (Item& item : items) {
      if (item.type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, std::string(raw(item)).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        item.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      item.shown = item.raw;
      item.shown_len = item.raw_len;
      if (!is_ascii(raw(item))) {
        const std::string repaired = utf::sanitize_utf8(raw(item));
        if (repaired != raw(item)) {
          item.shown = static_cast<std::uint32_t>(names.size());
          item.shown_len = static_cast<std::uint32_t>(repaired.size());
          names.append(repaired);
        }
      }
    }
    return true;
  }

  // Sorts the rules' verdicts in; returns the number of files.
  std::size_t classify(std::uint64_t& secrets) {
    std::size_t files = 0;
    secrets = 0;
    for (Item& item : items) {
      const std::string_view name = shown(item);
      if (item.type == DT_LNK || is_skipped_name(name)) {
        item.kind = Kind::passed;
      } else if (SECRET_GLOBS.matches(name)) {
        item.kind = Kind::secret;
        ++secrets;
      } else if (item.type == DT_DIR) {
        item.kind = Kind::dir;
      } else if (item.type == DT_REG) {
        item.kind = Kind::file;
        ++files;
      } else {
        item.kind = Kind::passed;
      }
    }
    return files;
  }
};

std::size_t FileTree::default_held() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 64;
  return std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur / 8), 16, 512);
}

FileTree FileTree::list(UniqueFd start, std::string prefix, std::string real_base, const StopFn& should_stop,
                        std::size_t held) {
  FileTree tree;
  tree.real_base_ = std::move(real_base);
  // Room for a walk of the usual size, so the lists are not copied over as they grow.
  tree.names_.reserve(std::size_t{1} << 16);
  tree.entries_.reserve(kMaxWalkFiles);
  tree.dirs_.reserve(512);
  Dir root;
  root.fd = std::move(start);
  root.rel = std::move(prefix);
  tree.dirs_.push_back(std::move(root));
  tree.walk(should_stop, held);
  return tree;
}

std::uint32_t FileTree::add_name(std::string_view name) {
  const auto at = static_cast<std::uint32_t>(names_.size());
  names_.append(name);
  return at;
}

std::string FileTree::raw_path(std::uint32_t dir) const {
  std::vector<std::string_view> parts;
  for (auto d = static_cast<std::int32_t>(dir); dirs_[static_cast<std::size_t>(d)].parent >= 0;
       d = dirs_[static_cast<std::size_t>(d)].parent) {
    parts.push_back(raw(entries_[dirs_[static_cast<std::size_t>(d)].entry]));
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += '/';
    out.append(*it);
  }
  return out;
}

Expected<UniqueFd, int> FileTree::open_dir(std::uint32_t dir) const {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY;
  const Dir& d = dirs_[dir];
  const Dir& parent = dirs_[static_cast<std::size_t>(d.parent)];
  // A name from a listing holds no "/" and is neither "." nor "..": opened below the parent's
  // descriptor without following a link, it cannot leave that folder.
  if (parent.fd) return fs_io::open_at(parent.fd.get(), raw(entries_[d.entry]), kFlags | O_NOFOLLOW);
  if (!dirs_[0].fd) return unexpected(EBADF);
  return open_below(dirs_[0].fd.get(), raw_path(dir), kFlags);
}

void FileTree::walk(const StopFn& should_stop, std::size_t held) {
  auto listing = std::make_unique<Listing>();
  std::size_t holding = 0;
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    if (files_ >= kMaxWalkFiles || should_stop()) {
      truncated_ = true;
      return;
    }
    const std::uint32_t dir = stack.back();
    stack.pop_back();
    if (dir != 0) {
      auto fd = open_dir(dir);
      if (!fd) continue;  // an unreadable folder counts as empty
      dirs_[dir].fd = std::move(*fd);
    }
    const std::size_t first_sub = dirs_.size();
    const bool listed = list_dir(dir, *listing);
    // Kept while the share lasts: the folder's files are read and its subfolders opened through
    // it. Past the share, both are opened below the start folder by their path. The start
    // folder is the anchor of those paths and always kept.
    if (dir != 0 && (!listed || dirs_[dir].entries.empty() || holding >= held)) {
      dirs_[dir].fd.reset();
    } else if (dir != 0) {
      ++holding;
    }
    // Pushed in name order, so taken last name first.
    for (std::size_t sub = first_sub; sub < dirs_.size(); ++sub) stack.push_back(static_cast<std::uint32_t>(sub));
  }
}

bool FileTree::list_dir(std::uint32_t dir, Listing& listing) {
  if (!listing.read(dirs_[dir].fd.get())) return false;
  std::uint64_t secrets = 0;
  const std::size_t files = listing.classify(secrets);
  auto& order = listing.order;
  order.clear();
  for (std::uint32_t i = 0; i < listing.items.size(); ++i) order.push_back(i);
  // Name order decides which subfolder is walked first and, at the cap, which files are kept
  // and which secret names were met before the walk stopped.
  const bool at_cap = files_ + files > kMaxWalkFiles;
  auto by_name = [&listing](std::uint32_t a, std::uint32_t b) {
    return bytes_less(listing.shown(listing.items[a]), listing.shown(listing.items[b]));
  };
  if (at_cap) {
    std::sort(order.begin(), order.end(), by_name);
  } else {
    skipped_ += secrets;
    std::erase_if(order, [&listing](std::uint32_t i) { return listing.items[i].kind != Listing::Kind::dir; });
    std::sort(order.begin(), order.end(), by_name);
  }
  auto keep = [&](const Listing::Item& item) {
    Entry e;
    e.raw = add_name(listing.raw(item));
    e.raw_len = item.raw_len;
    if (item.shown == item.raw) {
      e.shown = e.raw;
    } else {
      e.shown = add_name(listing.shown(item));
    }
    e.shown_len = item.shown_len;
    entries_.push_back(e);
    const auto index = static_cast<std::uint32_t>(entries_.size() - 1);
    dirs_[dir].entries.push_back(index);
    return index;
  };
  auto keep_dir = [&](const Listing::Item& item) {
    const std::uint32_t index = keep(item);
    Dir sub;
    sub.parent = static_cast<std::int32_t>(dir);
    sub.entry = index;
    const std::string_view name = shown(entries_[index]);
    sub.rel = dirs_[dir].rel.empty() ? std::string(name) : dirs_[dir].rel + "/" + std::string(name);
    entries_[index].dir = static_cast<std::int32_t>(dirs_.size());
    dirs_.push_back(std::move(sub));
  };
  if (at_cap) {
    for (const std::uint32_t i : order) {
      const auto& item = listing.items[i];
      if (item.kind == Listing::Kind::secret) ++skipped_;
      if (item.kind == Listing::Kind::dir) keep_dir(item);
      if (item.kind != Listing::Kind::file) continue;
      if (files_ >= kMaxWalkFiles) {
        truncated_ = true;
        break;
      }
      keep(item);
      ++files_;
    }
  } else {
    for (const std::uint32_t i : order) keep_dir(listing.items[i]);
    for (const auto& item : listing.items) {
      if (item.kind == Listing::Kind::file) keep(item);
    }
    files_ += files;
  }
  dirs_[dir].listed = true;
  return true;
}

bool FileTree::key_less(std::uint32_t a, std::uint32_t b) const {
  // The order of the paths' UTF-16 code units: below a folder, a subfolder's files sort as its
  // name followed by "/".
  const Entry& x = entries_[a];
  const Entry& y = entries_[b];
  const std::string_view sx = shown(x), sy = shown(y);
  const std::size_t common = std::min(sx.size(), sy.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (sx[i] != sy[i]) return js_text::utf16_less(sx.substr(i), sy.substr(i));
  }
  if (sx.size() == sy.size()) {
    // Two names that differ only in invalid bytes: a file before a folder, then the raw names.
    if ((x.dir >= 0) != (y.dir >= 0)) return y.dir >= 0;
    return bytes_less(raw(x), raw(y));
  }
  if (sx.size() < sy.size()) return x.dir < 0 || static_cast<unsigned char>(sy[common]) > '/';
  return y.dir >= 0 && static_cast<unsigned char>(sx[common]) < '/';
}

FileTree::Cursor::Cursor(FileTree& tree) : tree_(tree) {
  if (!tree_.dirs_.empty() && tree_.dirs_[0].listed) enter(0);
}

void FileTree::Cursor::enter(std::uint32_t dir) {
  Frame frame{dir, 0, tree_.dirs_[dir].entries};
  std::sort(frame.order.begin(), frame.order.end(),
            [this](std::uint32_t a, std::uint32_t b) { return tree_.key_less(a, b); });
  stack_.push_back(std::move(frame));
}

void FileTree::Cursor::leave() {
  // Each folder is passed once: its descriptor has no further use.
  Dir& d = tree_.dirs_[stack_.back().dir];
  d.fd.reset();
  stack_.pop_back();
}

bool FileTree::Cursor::next() {
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (top.next == top.order.size()) {
      leave();
      continue;
    }
    const std::uint32_t e = top.order[top.next++];
    const Entry& entry = tree_.entries_[e];
    if (entry.dir >= 0) {
      if (tree_.dirs_[static_cast<std::size_t>(entry.dir)].listed) enter(static_cast<std::uint32_t>(entry.dir));
      continue;
    }
    file_ = e;
    const std::string& dir_rel = tree_.dirs_[top.dir].rel;
    rel_.assign(dir_rel);
    if (!rel_.empty()) rel_ += '/';
    rel_.append(tree_.shown(entry));
    return true;
  }
  return false;
}

Expected<UniqueFd, int> FileTree::Cursor::open(int flags) {
  Frame& frame = stack_.back();
  Dir& d = tree_.dirs_[frame.dir];
  if (!d.fd) {
    // A folder past the share of held descriptors is opened again for its first file read.
    auto fd = tree_.open_dir(frame.dir);
    if (!fd) return unexpected(fd.error());
    d.fd = std::move(*fd);
  }
  // The folder was inside the base when it was opened; one moved out since is not read from.
  if (!frame.inside) frame.inside = confined::fd_inside(d.fd.get(), tree_.real_base_);
  if (!*frame.inside) return unexpected(EXDEV);
  return fs_io::open_at(d.fd.get(), tree_.raw(tree_.entries_[file_]), flags | O_NOFOLLOW);
}

}  // namespace qvn::code_nav
