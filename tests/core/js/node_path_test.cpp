/*
 * Compares the path functions with recorded node results, each table row naming a function that
 * one helper dispatches to, and then pins by hand how resolve works without a working directory
 * and how join treats empty and numerous parts.
 */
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
  // A function name the table gains without a branch here fails the test instead of passing
  // unnoticed.
  ADD_FAILURE() << "unknown function " << fn;
  return {};
}

// node's path.posix over hand-picked and seeded random paths (tools/gen_js_tables.js). Cases
// with a note are where the working directory would have taken part in node.
TEST(NodePath, MatchesNodeTable) {
  const auto marked = test::for_each_oracle_case("js/node_path.json", 500, [](const nlohmann::json& c) {
    const auto args = c["args"].get<std::vector<std::string>>();
    EXPECT_EQ(call(c["fn"].get<std::string>(), args), c["expect"]) << c.dump();
  });
  EXPECT_GT(marked, 0u);
}

TEST(NodePath, ResolveNeverUsesWorkingDirectory) {
  struct Case {
    std::string_view base, path, want;
  };
  // An empty base still contributes its slash, so "x" becomes "/x". Leading ".." is kept where a
  // relative path climbs above its start and dropped at the root. A trailing slash is dropped too.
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
  // 300 one-letter parts and 299 slashes between them.
  EXPECT_EQ(join(many).size(), 599u);
}

}  // namespace
}  // namespace qvn::node_path
