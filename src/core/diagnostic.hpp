#pragma once
// One compiler finding of an `lsp_diagnostics` request.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn {

struct Diagnostic {
  std::string path;  // relative to the request's base folder
  std::uint64_t line = 1;
  std::uint64_t col = 1;
  std::string severity;  // "error" or "warning"
  std::string message;
  std::string source;  // "tsc" or "py_compile"
  std::optional<std::string> code;

  // Members "code" (only when present), "col", "line", "message", "path", "severity", "source".
  nlohmann::json to_json() const;

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

}  // namespace qvn
