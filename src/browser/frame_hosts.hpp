#pragma once
// The frames of a tab and the host each one's document belongs to, for deciding where mouse and
// key events would land. The tab's own process lists its frames ("Page.getFrameTree"); a frame of
// another site runs in a process of its own and is known only as a target of type "iframe"
// ("Target.getTargets", whose target id is the frame id). Built fresh for each check, never kept.
//
// A frame's host is the host of its http or https address. A frame of the tab's own process whose
// address is "about:blank" or "about:srcdoc" holds a document its parent made, unless its
// security origin names another http or https host. Every other frame (data:, blob:, an opaque
// origin, an "about:" frame of another process, a frame nobody lists) has no host.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvn {

class FrameHosts {
 public:
  // From the replies of "Page.getFrameTree" in the tab's session and of "Target.getTargets".
  static FrameHosts from(const nlohmann::json& frame_tree, const nlohmann::json& targets);

  // The host of the frame's document (lower case), or nothing when it has none or is unknown.
  std::optional<std::string> host(const std::string& frame_id) const;

  // The frame and every frame listed below it, the frame first.
  std::vector<std::string> subtree(const std::string& frame_id) const;

 private:
  struct Frame {
    std::string url;
    std::string origin;  // the tab's own frames only
    std::string parent;  // empty for the top
    bool local = false;  // listed by the tab's own process
  };
  void add_tree(const nlohmann::json& node, const std::string& parent);

  std::unordered_map<std::string, Frame> frames_;
};

}  // namespace qvn
