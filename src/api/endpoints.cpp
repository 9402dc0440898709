/*
 * Builds request URLs in two stages: `parse_base` accepts and normalizes the server address, and
 * `build_url` joins it with a row of `kTable` and the values collected in a `Prepared`. Path
 * values are consumed in the order `param` added them, so callers must add them in template order.
 * The query goes on last, once the count of path values has matched.
 */
#include "api/endpoints.hpp"

#include "url/form_urlencoded.hpp"

namespace qvn {

Prepared& Prepared::param(std::string value) {
  path_values.push_back(std::move(value));
  return *this;
}

Prepared& Prepared::query(std::string_view key, std::optional<std::string> value) {
  if (value) query_pairs.emplace_back(std::string(key), std::move(*value));
  return *this;
}

namespace endpoints {
namespace {

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Percent-encoding leaves dots as they are, so ".." would still mean one level up in the path, and
// an empty value would leave a "//".
bool is_dot_value(std::string_view value) { return value.empty() || value == "." || value == ".."; }

}  // namespace

Expected<Url, ApiError> parse_base(std::string_view text) {
  const auto bad = [] { return unexpected(ApiError::invalid_input(api_text::kBadAddress)); };
  auto parsed = Url::parse(text);
  if (!parsed) return bad();
  Url url = std::move(parsed).value();
  const bool has_host = url.host_value() && !url.host_value()->text.empty();
  if (!is_web_scheme(url.scheme()) || !has_host || !url.username().empty() || !url.password().empty() ||
      url.query() || url.fragment())
    return bad();
  std::string path = url.pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  url.set_pathname(path);
  return url;
}

Expected<Url, ApiError> build_url(const Url& base, const Prepared& prepared) {
  if (prepared.endpoint >= kTable.size()) return unexpected(ApiError::invalid_input(api_text::kBadRequest));
  if (base.has_opaque_path()) return unexpected(ApiError::invalid_input(api_text::kBadAddress));
  Url url = base;
  // A base at the root has one empty segment; without this the request path would start "//".
  if (!url.path_segments().empty() && url.path_segments().back().empty()) url.shorten_path();

  auto value = prepared.path_values.begin();
  std::string_view rest = kTable[prepared.endpoint].path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // The leading "/" of each template yields an empty first piece, skipped here.
    if (segment.empty()) continue;
    if (segment.front() != '{') {
      (void)url.push_path_segment(segment);
      continue;
    }
    // Running out is detected at the placeholder itself; leftovers can only be detected after the
    // whole template is walked.
    if (value == prepared.path_values.end()) return unexpected(ApiError::invalid_input(api_text::kTooFewValues));
    if (is_dot_value(*value) || !url.push_path_segment(*value))
      return unexpected(ApiError::invalid_input(api_text::kBadValue));
    ++value;
  }
  if (value != prepared.path_values.end()) return unexpected(ApiError::invalid_input(api_text::kTooManyValues));
  if (!prepared.query_pairs.empty()) url.set_query(form_urlencoded::serialize(prepared.query_pairs));
  return url;
}

}  // namespace endpoints
}  // namespace qvn
