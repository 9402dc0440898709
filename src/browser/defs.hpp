#pragma once
// Small definitions the browser actions share: the uploads the user approved for a request and
// the file name a screenshot is saved under.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvn {

// One upload the user approved: the site and the exact folder-relative files, in order.
struct UploadApproval {
  std::string host;  // as received
  std::vector<std::string> files;
  friend bool operator==(const UploadApproval&, const UploadApproval&) = default;
};

namespace defs {

// Files one `uploadFile` action may hand to the page.
inline constexpr std::size_t kMaxUploadFiles = 10;

// The approvals of a request's `approvedUploads` (nullptr: absent). Only objects whose `host` is
// a string and whose `files` is an array of strings (possibly empty) count; others are skipped.
std::vector<UploadApproval> parse_approved_uploads(const nlohmann::json* value);

// The file name of a screenshot: the action's `path` (nullptr: absent) without a leading
// "/workspace/" and "./" prefixes, every character outside A-Z, a-z, 0-9, ".", "_" and "-"
// replaced by "_" per UTF-16 unit; "screenshot-FALLBACK.png" when nothing is left, or when what
// is left is "." or "..", which would name a folder rather than a file.
std::string screenshot_name(const nlohmann::json* path, const nlohmann::json& fallback);

}  // namespace defs
}  // namespace qvn
