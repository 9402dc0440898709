/*
 * Checks a reader that takes a JSON frame in pieces and reports the type and reqId of the
 * outermost object. told() gathers both answers into one Told, so a case is a text and a single
 * expected value. The remaining tests cover the longest value that is kept and bytes that are not
 * UTF-8.
 */
#include "conn/frame_head.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qvn {
namespace {

using json = nlohmann::json;

// An empty optional means the member was not found, which differs from a member found with the
// value null.
struct Told {
  std::optional<json> type;
  std::optional<json> req_id;
  friend bool operator==(const Told&, const Told&) = default;
};

Told told(const FrameHead& head) { return {head.type(), head.req_id()}; }

// The same text in one piece, and cut in two at every place: the members found never depend on
// where the pieces end.
void expect_told(const std::string& text, const Told& expected) {
  FrameHead whole;
  whole.feed(text);
  EXPECT_EQ(told(whole), expected) << text;
  // The cut runs up to and including the size, so the first and last rounds feed an empty piece; a
  // text of 2 bytes gets 3 cuts.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    FrameHead pieces;
    pieces.feed(std::string_view(text).substr(0, cut));
    pieces.feed(std::string_view(text).substr(cut));
    ASSERT_EQ(told(pieces), expected) << text << " cut at " << cut;
  }
}

TEST(FrameHead, FindsTheObjectsOwnTypeAndReqIdWhereverTheyStand) {
  struct Case {
    std::string text;
    Told expected;
  };
  // Long filler that must be passed over, placed both before and after the wanted members.
  const std::string big(300, 'Q');
  const Case cases[] = {
      {R"({"type":"bridge_exec","reqId":"r1","contentB64":")" + big + R"("})", {json("bridge_exec"), json("r1")}},
      {R"({"contentB64":")" + big + R"(","reqId":7,"type":"bridge_exec"})", {json("bridge_exec"), json(7)}},
      {" {\n\t\"reqId\" : {\"a\":[1,\"}\"]} , \"type\":\"x\\\"y\" } ", {json("x\"y"), json({{"a", {1, "}"}}})}},
      {R"({"reqId":null,"type":true,"reqId":-1.5e3})", {json(true), json(-1500.0)}},  // the last counts
      {R"({"nested":{"reqId":"inner","type":"t"},"list":["reqId","type"]})", {}},  // not the object's own
      {R"({"req\u0049d":"escaped","typ":"bridge_exec"})", {}},
      {R"({"reqId":"a\\","type":"b"})", {json("b"), json("a\\")}},
      {R"(["type","bridge_exec"])", {}},
      {R"("{\"type\":\"bridge_exec\"}")", {}},
      {R"({})", {}},
      {R"({"type":"bridge_exec","reqId":"r2")", {json("bridge_exec"), json("r2")}},  // cut short
  };
  for (const auto& c : cases) expect_told(c.text, c.expected);
}

TEST(FrameHead, AValueTooLongToKeepIsNotTold) {
  FrameHead head;
  // The limit counts the value's quotes. kMaxValue letters plus two quotes are too long, while
  // kMaxValue - 2 letters fill it exactly. The type read earlier is kept either way.
  head.feed(R"({"type":"bridge_exec","reqId":")" + std::string(FrameHead::kMaxValue, 'r') + R"("})");
  EXPECT_EQ(head.type(), json("bridge_exec"));
  EXPECT_FALSE(head.req_id());
  FrameHead fits;
  fits.feed(R"({"reqId":")" + std::string(FrameHead::kMaxValue - 2, 'r') + R"("})");
  EXPECT_EQ(fits.req_id(), json(std::string(FrameHead::kMaxValue - 2, 'r')));
}

TEST(FrameHead, InvalidUtf8InAValueIsReplaced) {
  FrameHead head;
  // 0xFF occurs nowhere in valid UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD.
  head.feed("{\"reqId\":\"a\xff\"}");
  EXPECT_EQ(head.req_id(), json("a\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace qvn
