#pragma once
// The endpoint table of the task API and the building of request URLs from it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/error.hpp"
#include "base/expected.hpp"
#include "url/url.hpp"

namespace qvn {

struct Endpoint {
  std::string_view method;
  // "/"-separated; a segment in braces takes the next path value (the name is documentation).
  std::string_view path;
};

// One request before it becomes a URL.
struct Prepared {
  explicit Prepared(std::uint8_t endpoint_index) : endpoint(endpoint_index) {}

  // Appends a path value, used by the next placeholder of the template.
  Prepared& param(std::string value);
  // Appends the pair only when a value is given.
  Prepared& query(std::string_view key, std::optional<std::string> value);

  std::uint8_t endpoint;
  std::vector<std::string> path_values;
  std::vector<std::pair<std::string, std::string>> query_pairs;
  std::optional<std::string> idempotency_key;
  std::optional<nlohmann::json> body;
};

namespace endpoints {

inline constexpr std::uint8_t kGetTask = 1;
inline constexpr std::uint8_t kListTasks = 3;

inline constexpr std::array<Endpoint, 19> kTable{{
    {"POST", "/api/agent-tasks"},
    {"GET", "/api/agent-tasks/{taskId}"},
    {"POST", "/api/agent-tasks/{taskId}/execute"},
    {"GET", "/api/agent-tasks"},
    {"GET", "/api/agent-tasks/{taskId}/steps"},
    {"GET", "/api/agent-tasks/{taskId}/subagents"},
    {"POST", "/api/agent-tasks/{taskId}/resume"},
    {"POST", "/api/agent-tasks/{taskId}/approvals/auto-approve"},
    {"GET", "/api/agent-tasks/approvals/pending"},
    {"POST", "/api/agent-tasks/approvals/{approvalId}/{decision}"},
    {"POST", "/api/agent-tasks/approvals/{approvalId}/answer"},
    {"GET", "/api/agent-tasks/{taskId}/share"},
    {"POST", "/api/agent-tasks/{taskId}/share/preview"},
    {"POST", "/api/agent-tasks/{taskId}/share"},
    {"GET", "/api/shared-tasks/{shareId}"},
    {"GET", "/api/shared-tasks/{shareId}/artifacts/{index}/open"},
    {"DELETE", "/api/agent-tasks/{taskId}/share"},
    {"GET", "/api/local-bridge/status"},
    {"GET", "/api/local-bridge/folders"},
}};

// The service's base address: an absolute http or https URL with a host, without user name,
// password, query or fragment; trailing slashes of its path are removed (a path prefix stays).
// No trimming beyond the URL parser's own. InvalidInput "서버 주소가 올바르지 않습니다" otherwise.
Expected<Url, ApiError> parse_base(std::string_view text);

// The request URL: the base's path, then the template's segments, each path value percent-encoded
// as exactly one segment (so "/" in a task id is %2F), then the form-urlencoded query. A path
// value that is empty, "." or "..", too few or too many values give InvalidInput.
Expected<Url, ApiError> build_url(const Url& base, const Prepared& prepared);

}  // namespace endpoints
}  // namespace qvn
