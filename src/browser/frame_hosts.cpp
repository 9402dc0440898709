/*
 * Builds a map of a page's frames and works out which web host each one belongs to. `from` loads
 * the main frame tree and then adds iframes known only from the target list; `add_process` later
 * fills in the frames of one session's process. It should follow `from`, because it reuses the
 * parent the target list supplied. The queries read that shared map, and `host` may climb from a
 * frame to its parents.
 */
#include "browser/frame_hosts.hpp"

#include "browser/js_value.hpp"
#include "browser/site_policy.hpp"

namespace qvn {

namespace {

using Value = nlohmann::json;
using js_value::member;

// A missing object, a missing key and a non-string value all come back as empty text, which the
// callers treat as unknown.
std::string text_member(const Value* object, std::string_view key) {
  const Value* v = object != nullptr ? member(*object, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> web_host(const std::string& address) {
  const Value value(address);
  auto host = site_policy::host_of(&value);
  if (host && host->empty()) return std::nullopt;
  return host;
}

// The match is exact, so other "about:" addresses do not take a host from their parent.
bool made_by_parent(const std::string& url) { return url == "about:blank" || url == "about:srcdoc"; }

}  // namespace

FrameHosts FrameHosts::from(const Value& frame_tree, const Value& targets) {
  FrameHosts out;
  // The main tree is stored under an empty process name, which differs from having no process at
  // all.
  if (const Value* root = member(frame_tree, "frameTree")) out.add_tree(*root, std::string(), std::string());
  const Value* infos = member(targets, "targetInfos");
  if (infos == nullptr || !infos->is_array()) return out;
  for (const Value& info : *infos) {
    if (text_member(&info, "type") != "iframe") continue;
    std::string id = text_member(&info, "targetId");
    // Frames already found in the tree keep their fuller entry. Those added below have no process
    // yet, so `host` will not let them inherit until `add_process` supplies one.
    if (id.empty() || out.frames_.contains(id)) continue;
    out.frames_.emplace(std::move(id), Frame{text_member(&info, "url"), {}, text_member(&info, "parentFrameId"), {}});
  }
  return out;
}

void FrameHosts::add_process(const Value& frame_tree, const std::string& session) {
  const Value* root = member(frame_tree, "frameTree");
  if (root == nullptr) return;
  // The process's top frame keeps the parent the target list gave it (another process's frame).
  const std::string id = text_member(member(*root, "frame"), "id");
  const auto known = frames_.find(id);
  // The parent is copied out first because `add_tree` replaces the whole entry, and the process's
  // own tree may not name a parent.
  std::string parent = known != frames_.end() ? known->second.parent : text_member(member(*root, "frame"), "parentId");
  add_tree(*root, parent, session);
}

void FrameHosts::add_tree(const Value& node, const std::string& parent, const std::string& process) {
  const Value* frame = member(node, "frame");
  const std::string id = text_member(frame, "id");
  // A node without an id is skipped together with its children, which would have no parent to
  // attach to.
  if (id.empty()) return;
  frames_.insert_or_assign(id, Frame{text_member(frame, "url"), text_member(frame, "securityOrigin"), parent, process});
  const Value* children = member(node, "childFrames");
  if (children == nullptr || !children->is_array()) return;
  for (const Value& child : *children) add_tree(child, id, process);
}

// Take a blank frame with no usable origin whose parent, in the same process, shows a web page:
// the first step moves to the parent and the second returns the parent's host.
std::optional<std::string> FrameHosts::host(const std::string& frame_id) const {
  std::string at = frame_id;
  // An "about:" frame takes its parent's host when its parent's process made it; the chain is
  // bounded by the number of frames, so a malformed list cannot loop.
  for (std::size_t step = 0; step <= frames_.size(); ++step) {
    const auto found = frames_.find(at);
    if (found == frames_.end()) return std::nullopt;
    const Frame& frame = found->second;
    if (auto host = web_host(frame.url)) return host;
    if (!frame.process || !made_by_parent(frame.url)) return std::nullopt;
    if (auto host = web_host(frame.origin)) return host;
    if (frame.parent.empty()) return std::nullopt;
    const auto parent = frames_.find(frame.parent);
    // A parent that is unknown or lives in another process ends the search without a host, so a
    // host is not borrowed across processes.
    if (parent == frames_.end() || parent->second.process != frame.process) return std::nullopt;
    at = frame.parent;
  }
  return std::nullopt;
}

// An unknown frame counts as loading, just like a known one whose address is still empty.
bool FrameHosts::loading(const std::string& frame_id) const {
  const auto found = frames_.find(frame_id);
  return found == frames_.end() || found->second.url.empty();
}

std::vector<std::string> FrameHosts::subtree(const std::string& frame_id) const {
  std::vector<std::string> out{frame_id};
  // The list doubles as the queue of a breadth-first walk, and it is indexed because appending may
  // reallocate it. The size bound and the check against the starting id keep a malformed parent
  // chain from looping. An unknown id yields just itself.
  for (std::size_t next = 0; next < out.size() && out.size() <= frames_.size() + 1; ++next) {
    for (const auto& [id, frame] : frames_) {
      if (frame.parent == out[next] && id != frame_id) out.push_back(id);
    }
  }
  return out;
}

std::vector<std::string> FrameHosts::ids() const {
  std::vector<std::string> out;
  out.reserve(frames_.size());
  for (const auto& [id, frame] : frames_) out.push_back(id);
  return out;
}

std::string FrameHosts::parent(const std::string& frame_id) const {
  const auto found = frames_.find(frame_id);
  return found == frames_.end() ? std::string() : found->second.parent;
}

// No value means the frame is unknown or known only from the target list; empty text means the
// main tree's process.
std::optional<std::string> FrameHosts::session(const std::string& frame_id) const {
  const auto found = frames_.find(frame_id);
  return found == frames_.end() ? std::nullopt : found->second.process;
}

}  // namespace qvn
