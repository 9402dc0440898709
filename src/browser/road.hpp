#pragma once
// The `browser` tool seen from a folder's core: attaching the local browser of the host's profile,
// the handlers a run gets for the request's working folder, and the tool's answer made from the
// run object. The run itself, from its turn to its object, is `LocalBrowser::run`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "browser/ctx.hpp"
#include "browser/obj.hpp"
#include "core/browser_env.hpp"
#include "core/core_browser.hpp"

namespace qvn {

class BridgeCore;
class LocalBrowser;

namespace road {

// The shared local browser of the profile when a browser executable is found for the settings;
// none otherwise (the core then stays without a browser).
std::shared_ptr<LocalBrowser> browser_for_profile(const std::string& profile, const BrowserEnv& env);

// The run's handlers for the working folder of the core's folder, each holding the folder's
// descriptor: screenshots written and downloads placed there (inside the folder scope, outside the
// protected git paths), uploads taken from there into `stage`, files of at most `upload_limit`
// bytes; all through the core's general gate.
BrowserRunOptions run_options(const BridgeCore& core, const Folder& working, std::optional<std::string> task_id,
                              std::uint64_t upload_limit, std::shared_ptr<UploadStage> stage);

// The tool's answer: whether the object's `ok` is truthy, its JSON text in member order, whether
// its `userControl` is truthy, and its `policyBlock` as a plain value (keys sorted).
BrowserAnswer answer_of(const Obj& object);

}  // namespace road
}  // namespace qvn
