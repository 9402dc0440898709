#include "core/diagnostic.hpp"

namespace qvn {

nlohmann::json Diagnostic::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  if (code) out["code"] = *code;
  out["col"] = col;
  out["line"] = line;
  out["message"] = message;
  out["path"] = path;
  out["severity"] = severity;
  out["source"] = source;
  return out;
}

}  // namespace qvn
