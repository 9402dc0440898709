#include "browser/defs.hpp"

#include <string_view>

#include "base/utf.hpp"
#include "browser/js_value.hpp"

namespace qvn::defs {

namespace {

bool name_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string sanitized(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t pos = 0; pos < t.size();) {
    const auto d = utf::decode_one(t, pos);
    pos += d.len;
    if (name_char(d.cp)) {
      out += static_cast<char>(d.cp);
    } else {
      out.append(d.cp > 0xFFFF ? 2 : 1, '_');  // one per UTF-16 unit
    }
  }
  return out;
}

}  // namespace

std::vector<UploadApproval> parse_approved_uploads(const nlohmann::json* value) {
  std::vector<UploadApproval> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& entry : *value) {
    if (!entry.is_object()) continue;
    const auto host = entry.find("host");
    const auto files = entry.find("files");
    if (host == entry.end() || !host->is_string() || files == entry.end() || !files->is_array()) continue;
    UploadApproval approval{host->get<std::string>(), {}};
    bool all_text = true;
    for (const auto& f : *files) {
      if (!f.is_string()) {
        all_text = false;
        break;
      }
      approval.files.push_back(f.get<std::string>());
    }
    if (all_text) out.push_back(std::move(approval));
  }
  return out;
}

std::string screenshot_name(const nlohmann::json* path, const nlohmann::json& fallback) {
  std::string t;
  if (path != nullptr && !path->is_null()) t = js_value::js_string(*path);
  constexpr std::string_view kWorkspace = "/workspace/";
  if (t.size() > 10 && t.starts_with(kWorkspace)) t.erase(0, kWorkspace.size());
  std::string_view rest = t;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  const std::string name = sanitized(rest);
  if (!name.empty() && name != "." && name != "..") return name;
  return "screenshot-" + js_value::js_string(fallback) + ".png";
}

}  // namespace qvn::defs
