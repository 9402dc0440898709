#pragma once
// A lenient directory listing for probes that only look: entries come in the order the system
// lists them, an entry whose type cannot be read is left out, and a folder that cannot be
// opened simply has no entries.

#include <string>
#include <string_view>
#include <vector>

namespace qvn::dir_scan {

struct Entry {
  std::string name;  // raw bytes
  bool is_link = false;
  bool is_dir = false;  // a link is never a directory here
};

std::vector<Entry> entries(std::string_view folder);

}  // namespace qvn::dir_scan
