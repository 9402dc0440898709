/*
 * Computes paths purely from their text. `normalize` does the central work: it walks the segments
 * and keeps those that survive "." and "..", and `join` and `resolve` only assemble a string for
 * it. `relative` brings both arguments to a rooted, normalized form through `resolve` and then
 * compares them character by character. `dirname`, `basename` and `extname` read the path as
 * given, without normalizing, so the basename of "a/.." is "..".
 */
#include "core/js/node_path.hpp"

#include <algorithm>
#include <vector>

namespace qvn::node_path {

namespace {

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Position just past the last character that is not a trailing "/"; 0 when there is none.
std::size_t end_without_trailing_slashes(std::string_view p) {
  std::size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') --end;
  return end;
}

// The last part of a path: after the last "/", trailing separators passed over.
std::string_view last_part(std::string_view p) {
  p = p.substr(0, end_without_trailing_slashes(p));
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Resolved against "/" with no trailing separator; the form `relative` compares.
std::string rooted(std::string_view p) {
  // The result always begins with "/", which `relative` relies on when it subtracts one from the
  // sizes and skips position 0.
  return is_absolute(p) ? resolve(p, "") : resolve("/", p);
}

}  // namespace

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = is_absolute(path);
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The bound includes `path.size()` so that the text after a final "/" is read as an empty
  // segment and dropped; `stop + 1` then ends the loop.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t stop = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view seg = path.substr(start, stop - start);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // A ".." removes the name before it. With nothing to remove, it is dropped under the root
      // but kept in a relative path: "/a/../../b" gives "/b", "a/../../b" gives "../b". A kept
      // ".." is never removed by a later one.
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!absolute)
        kept.push_back(seg);
    } else {
      kept.push_back(seg);
    }
    start = stop + 1;
  }
  std::string out;
  if (absolute) out.push_back('/');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  if (kept.empty()) {
    // Returns before the trailing separator is added, which would turn the root into "//".
    if (absolute) return out;
    return trailing ? "./" : ".";
  }
  if (trailing) out.push_back('/');
  return out;
}

std::string join(std::span<const std::string_view> parts) {
  std::string joined;
  for (const auto part : parts) {
    // An absolute part does not start over, unlike in `resolve`: "/a" and "/b" join to "/a/b".
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  return joined.empty() ? std::string(".") : normalize(joined);
}

std::string join(std::initializer_list<std::string_view> parts) {
  return join(std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string resolve(std::string_view base, std::string_view path) {
  std::string combined;
  if (is_absolute(path)) {
    combined = path;
  } else if (path.empty()) {
    combined = base;
  } else {
    combined.reserve(base.size() + 1 + path.size());
    combined.append(base).append("/").append(path);
  }
  std::string out = normalize(combined);
  // `normalize` leaves at most one trailing "/", so one removal is enough; the size test spares
  // the root.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string relative(std::string_view from, std::string_view to) {
  if (from == to) return "";
  const std::string f = rooted(from);
  const std::string t = rooted(to);
  if (f == t) return "";

  const std::size_t from_len = f.size() - 1;
  const std::size_t to_len = t.size() - 1;
  const std::size_t length = std::min(from_len, to_len);
  // Offset by one: position 0 of both holds the leading "/". -1 is "no common separator".
  long last_common_sep = -1;
  std::size_t i = 0;
  for (; i < length; ++i) {
    if (f[1 + i] != t[1 + i]) break;
    if (f[1 + i] == '/') last_common_sep = static_cast<long>(i);
  }
  // One path is a prefix of the other. From "/a" to "/a/b" the rest, "b", is returned at once, and
  // from the root everything after "/" is. A prefix that ends inside a name does not count as
  // shared: "/ab" to "/abc" gives "../abc".
  if (i == length) {
    if (to_len > length) {
      if (t[1 + length] == '/') return t.substr(length + 2);
      if (length == 0) return t.substr(1);
    } else if (from_len > length) {
      if (f[1 + length] == '/')
        last_common_sep = static_cast<long>(length);
      else if (length == 0)
        last_common_sep = 0;
    }
  }

  std::string out;
  // Each "/" or end of `f` past the shared separator closes one segment to climb out of. For
  // "/a/bc" to "/a/bd" the separator is 1, so the scan from 3 finds only the end and writes "..",
  // and `t` from index 2 adds "/bd".
  for (auto p = static_cast<std::size_t>(last_common_sep + 2); p <= f.size(); ++p) {
    if (p == f.size() || f[p] == '/') out.append(out.empty() ? ".." : "/..");
  }
  out.append(t, static_cast<std::size_t>(last_common_sep + 1));
  return out;
}

std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = is_absolute(path);
  bool seen_name = false;
  // Stops before index 0, so the unsigned index cannot wrap; a leading "/" is handled by the last
  // return. For "/a/b/" the trailing separator is passed over and the cut at index 2 gives "/a".
  for (std::size_t i = path.size() - 1; i >= 1; --i) {
    if (path[i] != '/') {
      seen_name = true;
    } else if (seen_name) {
      if (i == 1 && absolute) return "//";
      return std::string(path.substr(0, i));
    }
  }
  return absolute ? "/" : ".";
}

std::string basename(std::string_view path) { return std::string(last_part(path)); }

std::string extname(std::string_view path) {
  const std::string_view last = last_part(path);
  const std::size_t dot = last.rfind('.');
  // ".." needs its own test because its last dot is at index 1. "a.tar.gz" gives ".gz" and "a."
  // gives ".".
  if (dot == std::string_view::npos || dot == 0 || last == "..") return "";
  return std::string(last.substr(dot));
}

}  // namespace qvn::node_path
