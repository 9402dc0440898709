#pragma once
// The action vocabulary: one plain action of a `browser` request carried out in the task's tab
// with the run context's page primitives. The checks before it (stop, site policy, empty page,
// the upload's files) and the dialog bookkeeping around it belong to `Ctx::run_simple`; an action
// gives its record, or only an error text that the run context turns into the error record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "browser/obj.hpp"

namespace qvn {

class Ctx;
struct ResolvedUpload;

namespace actions {

inline constexpr std::string_view kUnknownAction = "알 수 없는 action";
inline constexpr std::string_view kNoImageData =
    "The first argument must be of type string or an instance of Buffer, ArrayBuffer, or Array or an Array-like "
    "Object. Received undefined";

// "goto", "click", "fill", "press", "wait", "waitFor", "snapshot", "smartClick", "smartFill",
// "extractText", "extractHtml", "screenshot", "uploadFile", "dialog". `upload` is given for
// "uploadFile" only.
boost::asio::awaitable<Expected<Obj>> run_action(Ctx& ctx, const nlohmann::json& action, std::uint64_t i,
                                                 const std::optional<std::string>& step,
                                                 const std::optional<ResolvedUpload>& upload);

// Sets `value` to the first ECHO_UNITS UTF-16 units of a string value; anything else is left out.
void echoed(Obj& record, const std::optional<nlohmann::json>& value);

// "요소를 찾지 못했습니다: " and the selector.
std::string not_found(std::string_view selector);

}  // namespace actions
}  // namespace qvn
