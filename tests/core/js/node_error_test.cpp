#include "core/js/node_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/data_table.hpp"
#include "support/temp_dir.hpp"

namespace qvn::node_error {
namespace {

// Node's fs error texts for every error number up to 140 and for real failing fs calls on
// Linux (tools/gen_js_tables.js). Marked cases: numbers without a row, a row node 20 lacks,
// and the directory read that names its path.
TEST(NodeError, FormatMatchesNodeTable) {
  test::for_each_oracle_case("js/node_error.json", 140, [](const nlohmann::json& c) {
    const int errnum = c["errno"].get<int>();
    std::optional<std::string> path;
    if (!c["path"].is_null()) path = c["path"].get<std::string>();
    EXPECT_EQ(format(errnum, c["syscall"].get<std::string>(), path), c["expect"]) << c.dump();
    std::optional<std::string> want_code;
    if (!c["code"].is_null()) want_code = c["code"].get<std::string>();
    EXPECT_EQ(code(errnum), want_code) << errnum;
  });
}

// util.inspect as node shows it inside its null-byte refusals: quote choice, escapes, the
// split of long multi-line values and the cut at 128 units.
TEST(NodeError, NullByteTextsMatchNodeTable) {
  const auto marked = test::for_each_oracle_case("js/inspect.json", 150, [](const nlohmann::json& c) {
    const auto& args = c["args"];
    const auto got = c["fn"] == "null_bytes"
                         ? null_bytes(args[0].get<std::string>())
                         : null_bytes_arg(args[0].get<std::string>(),
                                          args[1].get<std::string>());
    EXPECT_EQ(got, c["expect"]) << c.dump();
  });
  EXPECT_GT(marked, 0u);
}

TEST(NodeError, RealSystemCallErrorsAreWorded) {
  test::TempDir dir;
  const std::string missing = dir.str() + "/missing.txt";
  ASSERT_EQ(::open(missing.c_str(), O_RDONLY), -1);
  const std::error_code ec(errno, std::system_category());
  EXPECT_EQ(code(ec), "ENOENT");
  EXPECT_EQ(format(ec, "open", missing), "ENOENT: no such file or directory, open '" + missing + "'");

  const int fd = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  char buf[8];
  ASSERT_EQ(::read(fd, buf, sizeof buf), -1);
  const int read_errno = errno;
  ::close(fd);
  EXPECT_EQ(format(read_errno, "read", dir.str()),
            "EISDIR: illegal operation on a directory, read '" + dir.str() + "'");
}

TEST(NodeError, ErrorsWithoutARowOrNumber) {
  EXPECT_EQ(format(150, "read", "/p"), "Unknown system error -150: Unknown system error -150, read '/p'");
  EXPECT_EQ(format(-2, "open"), "Unknown system error -2: Unknown system error -2, open");
  EXPECT_EQ(format(std::make_error_code(std::errc::io_error), "write"), "EIO: i/o error, write");
  // An error of another category carries no operating-system number.
  const std::error_code other(2, std::iostream_category());
  EXPECT_EQ(code(other), std::nullopt);
  EXPECT_EQ(format(other, "open", "/x"), "Unknown system error -0: Unknown system error -0, open '/x'");
  EXPECT_EQ(format(ENOENT, "open", "/it's"), "ENOENT: no such file or directory, open '/it's'");
}

TEST(NodeError, RowsHaveDistinctNumbers) {
  std::set<std::string_view> codes;
  for (int n = 0; n < 4096; ++n) {
    if (const auto c = code(n)) {
      EXPECT_TRUE(codes.insert(*c).second) << *c;
    }
  }
  EXPECT_EQ(codes.size(), 64u);  // every row but EFTYPE, which Linux does not have
}

TEST(NodeError, QuoteAndInspect) {
  struct Case {
    std::string_view in, want;
  };
  const Case quotes[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "`it's \"x\"`"},
      {"it's \"x\" `y`", "'it\\'s \"x\" `y`'"},
      {"it's \"x\" ${y}", "'it\\'s \"x\" ${y}'"},
      {std::string_view("\0\n\v\x7f\xC2\x80\xC2\x9F\xC2\xA0", 10), "'\\x00\\n\\x0B\\x7F\\x80\\x9F\xC2\xA0'"},
      {"\xC3\xA9\\", "'\xC3\xA9\\\\'"},
      {"a\xFF", "'a\xEF\xBF\xBD'"},  // invalid UTF-8 shows as U+FFFD
  };
  for (const auto& c : quotes) EXPECT_EQ(quote(c.in), c.want) << c.in;

  std::string lines;
  while (lines.size() < 76) lines += "ab\n";  // 76 units at the end of the loop
  lines.resize(76);
  EXPECT_EQ(inspect_string(lines), quote(lines));
  lines += "z";
  const auto split = inspect_string(lines);
  EXPECT_EQ(split.substr(0, 17), "'ab\\n' +\n  'ab\\n'");
  EXPECT_EQ(split.substr(split.size() - 9), " +\n  'az'");
}

TEST(NodeError, ReceivedCutsAt128Units) {
  const std::string exact(126, 'a');  // quoted: 128 units
  EXPECT_EQ(received(exact), "'" + exact + "'");
  EXPECT_EQ(received(std::string(200, 'a')), "'" + std::string(127, 'a') + "...");
  std::string emoji = "'";
  for (int i = 0; i < 63; ++i) emoji += "\xF0\x9F\x98\x80";
  // 1 + 126 units, the next character would straddle 128: left out whole.
  EXPECT_EQ(received(emoji.substr(1) + "\xF0\x9F\x98\x80" "x"), emoji + "...");
}

}  // namespace
}  // namespace qvn::node_error
