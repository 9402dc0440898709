#include "core/js/node_path.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/data_table.hpp"

namespace qvn::node_path {
namespace {

std::string call(const std::string& fn, const std::vector<std::string>& args) {
  if (fn == "join") {
    const std::vector<std::string_view> parts(args.begin(), args.end());
    return join(parts);
  }
  if (fn == "resolve") return resolve(args.at(0), args.at(1));
  if (fn == "relative") return relative(args.at(0), args.at(1));
  if (fn == "normalize") return normalize(args.at(0));
  if (fn == "dirname") return dirname(args.at(0));
  if (fn == "basename") return basename(args.at(0));
  if (fn == "extname") return extname(args.at(0));
  ADD_FAILURE() << "unknown function " << fn;
  return {};
}

// node's path.posix over hand-picked and seeded random paths (tools/gen_js_tables.js). Cases
// with a note are where the working directory would have taken part in node.
TEST(NodePath, MatchesNodeTable) {
  const auto table = test::load_data_json("js/node_path.json");
  ASSERT_GT(table.size(), 500u);
  std::size_t marked = 0;
  for (const auto& c : table) {
    const auto fn = c["fn"].get<std::string>();
    const auto args = c["args"].get<std::vector<std::string>>();
    const auto expect = c["expect"].get<std::string>();
    if (c.contains("note")) {
      ++marked;
    } else {
      EXPECT_EQ(c["node"].get<std::string>(), expect);
    }
    EXPECT_EQ(call(fn, args), expect) << fn << " " << nlohmann::json(args).dump();
  }
  EXPECT_GT(marked, 0u);
}

TEST(NodePath, ResolveNeverUsesWorkingDirectory) {
  struct Case {
    std::string_view base, path, want;
  };
  const Case cases[] = {
      {"a", "b", "a/b"}, {"a/..", "", "."}, {"", "x", "/x"}, {"", "", "."}, {"./", "", "."},
      {"../x", "../../y/", "../../y"}, {"/base", "../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.base, c.path), c.want) << c.base << " " << c.path;
}

TEST(NodePath, JoinTakesAnyNumberOfParts) {
  EXPECT_EQ(join({}), ".");
  EXPECT_EQ(join({"", ""}), ".");
  EXPECT_EQ(join({"/a", "", "b/"}), "/a/b/");
  const std::vector<std::string_view> many(300, "x");
  EXPECT_EQ(join(many).size(), 599u);
}

}  // namespace
}  // namespace qvn::node_path
