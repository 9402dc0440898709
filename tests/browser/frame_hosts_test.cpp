// Which host each frame of a tab belongs to, from the browser's own lists: the tab's frame tree and
// the frames of other sites that run as targets of their own.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/frame_hosts.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;

Value frame(const std::string& id, const std::string& url, const std::string& origin, Value children = Value::array()) {
  return Value{{"frame", {{"id", id}, {"url", url}, {"securityOrigin", origin}}}, {"childFrames", std::move(children)}};
}

Value target(const std::string& id, const std::string& type, const std::string& url, const std::string& parent) {
  return Value{{"targetId", id}, {"type", type}, {"url", url}, {"parentFrameId", parent}};
}

// top (127.0.0.1) holds: a srcdoc frame (its origin shown as "://"), an about:blank frame another
// site navigated (its origin that site's), a data: frame, a frame of the same site on another host,
// and, in processes of their own, a frame of another site holding one more, and an about:blank
// frame another site's process made.
FrameHosts sample() {
  const Value tree{{"frameTree",
                    frame("TOP", "http://127.0.0.1:8000/page", "http://127.0.0.1:8000",
                          {frame("SRCDOC", "about:srcdoc", "://", {frame("BLANK-IN-SRCDOC", "about:blank", "://")}),
                           frame("TAKEN", "about:blank", "http://evil.test"),
                           frame("DATA", "data:text/html,<p>", "null"),
                           frame("SIBLING", "http://a.example.test/", "http://a.example.test")})}};
  const Value targets{{"targetInfos",
                       {target("TOP", "page", "http://127.0.0.1:8000/page", ""),
                        target("FOREIGN", "iframe", "http://localhost:8000/catcher.html", "TOP"),
                        target("NESTED", "iframe", "https://ads.test/x", "FOREIGN"),
                        target("REMOTE-BLANK", "iframe", "about:blank", "TOP"),
                        target("OTHER-TAB", "page", "http://elsewhere.test/", "")}}};
  return FrameHosts::from(tree, targets);
}

TEST(FrameHosts, EachFramesHost) {
  const FrameHosts frames = sample();
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"TOP", "127.0.0.1"},
      {"SRCDOC", "127.0.0.1"},           // made by its parent
      {"BLANK-IN-SRCDOC", "127.0.0.1"},  // made by its parent, which its parent made
      {"TAKEN", "evil.test"},            // its origin names the site that made it
      {"DATA", std::nullopt},
      {"SIBLING", "a.example.test"},
      {"FOREIGN", "localhost"},
      {"NESTED", "ads.test"},
      {"REMOTE-BLANK", std::nullopt},  // another process made it: not the parent's
      {"OTHER-TAB", std::nullopt},      // not a frame
      {"UNKNOWN", std::nullopt},
  };
  for (const auto& [id, host] : cases) EXPECT_EQ(frames.host(id), host) << id;
}

TEST(FrameHosts, FramesBelowAFrame) {
  const FrameHosts frames = sample();
  EXPECT_EQ(frames.subtree("FOREIGN"), (std::vector<std::string>{"FOREIGN", "NESTED"}));
  EXPECT_EQ(frames.subtree("SRCDOC"), (std::vector<std::string>{"SRCDOC", "BLANK-IN-SRCDOC"}));
  EXPECT_EQ(frames.subtree("DATA"), (std::vector<std::string>{"DATA"}));
  EXPECT_EQ(frames.subtree("TOP").size(), 9U);
  // A list whose parents run in a circle still ends.
  const Value circle{{"targetInfos", {target("A", "iframe", "http://a.test/", "B"), target("B", "iframe", "http://b.test/", "A")}}};
  EXPECT_LE(FrameHosts::from(Value::object(), circle).subtree("A").size(), 3U);
}

// A frame of another site runs in a process of its own, which lists the frames it made (an
// about:blank one among them, of that site); a frame whose first document has yet to arrive has no
// address, and neither has a frame no list names yet: both are still loading.
TEST(FrameHosts, FramesOfOtherProcessesAndFramesStillLoading) {
  FrameHosts frames = sample();
  const Value foreign{{"frameTree", frame("FOREIGN", "http://localhost:8000/catcher.html", "http://localhost:8000",
                                          {frame("FOREIGN-BLANK", "about:blank", "://")})}};
  frames.add_process(foreign, "S-FOREIGN");
  EXPECT_EQ(frames.host("FOREIGN-BLANK"), "localhost");  // made by its parent, in its parent's process
  EXPECT_EQ(frames.parent("FOREIGN"), "TOP");
  EXPECT_EQ(frames.session("FOREIGN-BLANK"), "S-FOREIGN");
  EXPECT_EQ(frames.session("SRCDOC"), "");
  EXPECT_EQ(frames.session("NESTED"), std::nullopt);  // no session reaches it yet
  EXPECT_EQ(frames.subtree("FOREIGN"), (std::vector<std::string>{"FOREIGN", "NESTED", "FOREIGN-BLANK"}));

  const Value loading_tree{{"frameTree", frame("TOP", "http://127.0.0.1:8000/page", "http://127.0.0.1:8000",
                                                {frame("PENDING", "", "://")})}};
  const Value loading_targets{{"targetInfos", {target("ATTACHED", "iframe", "", "TOP")}}};
  const FrameHosts loading = FrameHosts::from(loading_tree, loading_targets);
  for (const std::string id : {"PENDING", "ATTACHED", "UNLISTED"}) {
    EXPECT_TRUE(loading.loading(id)) << id;
    EXPECT_EQ(loading.host(id), std::nullopt) << id;
  }
  EXPECT_FALSE(loading.loading("TOP"));
  EXPECT_FALSE(frames.loading("DATA"));  // a frame with no host that is not loading
}

}  // namespace
}  // namespace qvn
