#pragma once
// The directory walk of code navigation, in two steps.
//
// `FileTree::list` walks a directory as the walk rules say (depth first, the files of a folder
// before its subfolders, subfolders last name first, links never followed, dependency and build
// folders never entered, secret-looking names counted and passed over, at most kMaxWalkFiles
// files) and keeps what it found as a tree of names. Every folder is opened once, below its
// parent's descriptor and never through a link, and listed from that descriptor; the
// descriptors are kept (up to a share of the process's descriptor limit) so the files can be
// opened below them.
//
// `FileTree::Cursor` then gives the found files one at a time in the order of their relative
// paths' UTF-16 code units (each folder's entries are sorted when the cursor reaches it), so a
// search that stops early neither sorts nor names the files it never reaches.
//
// Every folder the walk reaches must be listed before the first file is given: which files the
// walk keeps at its cap and how many secret names it passed over depend on all of them.
//
// Thread rules: a tree and its cursors belong to one thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/unique_fd.hpp"

namespace qvn::code_nav {

class FileTree {
 public:
  using StopFn = std::function<bool()>;

  // Walks `start` (a directory open for reading). `prefix` is the start's path relative to the
  // base folder ("" for the base itself), put before every relative path given. `real_base` is
  // where the base folder lies: a folder moved out of it after the listing has no file read.
  // `held` is the number of folder descriptors kept open; the rest are opened again when their
  // files are read.
  static FileTree list(UniqueFd start, std::string prefix, std::string real_base, const StopFn& should_stop,
                       std::size_t held);

  // A share of the process's descriptor limit that one walk may keep open.
  static std::size_t default_held();

  std::uint64_t skipped() const { return skipped_; }
  bool truncated() const { return truncated_; }

  class Cursor {
   public:
    explicit Cursor(FileTree& tree);
    // Moves to the next file; false when there is none.
    bool next();
    // The current file's path relative to the base folder.
    const std::string& rel() const { return rel_; }
    // Opens the current file below its folder's descriptor, never through a link, once the
    // folder is seen to lie inside the base still (EXDEV otherwise). `flags` get O_NOFOLLOW and
    // O_CLOEXEC added.
    Expected<UniqueFd, int> open(int flags);

   private:
    struct Frame {
      std::uint32_t dir;
      std::size_t next = 0;
      std::vector<std::uint32_t> order;  // the folder's entries in UTF-16 order of their paths
      std::optional<bool> inside;        // checked when its first file is opened
    };
    void enter(std::uint32_t dir);
    void leave();
    FileTree& tree_;
    std::vector<Frame> stack_;
    std::uint32_t file_ = 0;  // the current entry
    std::string rel_;
  };

 private:
  struct Entry {
    std::uint32_t raw = 0, raw_len = 0;      // the listed name, in `names_`
    std::uint32_t shown = 0, shown_len = 0;  // the name with invalid UTF-8 replaced
    std::int32_t dir = -1;                   // the folder in `dirs_` when the entry is one
  };
  struct Dir {
    std::int32_t parent = -1;
    std::uint32_t entry = 0;  // the entry naming it in its parent
    bool listed = false;
      UniqueFd fd;
    std::string rel;  // relative to the base folder
    std::vector<std::uint32_t> entries;
  };
  struct Listing;

  FileTree() = default;
  std::string_view raw(const Entry& e) const { return std::string_view(names_).substr(e.raw, e.raw_len); }
  std::string_view shown(const Entry& e) const { return std::string_view(names_).substr(e.shown, e.shown_len); }
  bool key_less(std::uint32_t a, std::uint32_t b) const;
  std::string raw_path(std::uint32_t dir) const;
  Expected<UniqueFd, int> open_dir(std::uint32_t dir) const;
  void walk(const StopFn& should_stop, std::size_t held);
  bool list_dir(std::uint32_t dir, Listing& listing);
  std::uint32_t add_name(std::string_view raw);

  std::string real_base_;
  std::string names_;  // every kept name, raw and shown
  std::vector<Entry> entries_;
  std::vector<Dir> dirs_;
  std::uint64_t skipped_ = 0;
  bool truncated_ = false;
  std::size_t files_ = 0;
};

}  // namespace qvn::code_nav
