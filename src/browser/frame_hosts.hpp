#pragma once
// The frames of a tab and the host each one's document belongs to, for deciding where mouse and
// key events would land. The tab's own process lists its frames ("Page.getFrameTree" in the tab's
// session); a frame of another site runs in a process of its own, known as a target of type
// "iframe" ("Target.getTargets", whose target id is the frame id) and, once the browser attached
// it to a session of its own, by that process's frame tree too. Built fresh for each check, never
// kept.
//
// A frame's host is the host of its http or https address. A frame whose address is
// "about:blank" or "about:srcdoc" holds a document its parent made when both run in one process,
// unless its security origin names another http or https host. Every other frame (data:, blob:,
// an opaque origin, an "about:" frame of another process, a frame nobody lists) has no host. A
// frame of another site whose first document has yet to arrive (listed without an address) is
// still loading: its host is not known yet.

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

  // Adds the frames one process of another site lists ("Page.getFrameTree" in the session
  // attached to that process's frame).
  void add_process(const nlohmann::json& frame_tree, const std::string& session);

  // The host of the frame's document (lower case), or nothing when it has none or is unknown.
  std::optional<std::string> host(const std::string& frame_id) const;

  // Whether the frame's host is not known yet: a frame of another site still waiting for its
  // first document, or a frame no list names yet.
  bool loading(const std::string& frame_id) const;

  // The frame and every frame listed below it, the frame first.
  std::vector<std::string> subtree(const std::string& frame_id) const;

  // Every frame listed.
  std::vector<std::string> ids() const;

  // The frame's parent (empty for the top), and the session through which scripts reach its
  // document: empty for the tab's own process, nothing when no session reaches it.
  std::string parent(const std::string& frame_id) const;
  std::optional<std::string> session(const std::string& frame_id) const;

 private:
  struct Frame {
    std::string url;
    std::string origin;  // frames listed by a process only
    std::string parent;  // empty for the top
    std::optional<std::string> process;  // the session listing it ("" for the tab's own); none: a target only
  };
  void add_tree(const nlohmann::json& node, const std::string& parent, const std::string& process);

  std::unordered_map<std::string, Frame> frames_;
};

}  // namespace qvn
