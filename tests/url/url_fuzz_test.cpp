// Arbitrary bytes through every entry point (run under ASan/UBSan in the dev build): no crash,
// no out-of-bounds access, and whatever parses serialises to a text that reads back the same.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "url/form_urlencoded.hpp"
#include "url/host.hpp"
#include "url/url.hpp"

namespace qvn {
namespace {

// Mostly bytes that steer the parser, with some of everything else.
std::string random_input(std::mt19937& rng) {
  // Tab and newline are here because URL parsing strips them from the input, and the two control
  // bytes because it does not.
  static constexpr std::string_view kSteering = ":/\\?#@[].%0123456789xXabcfe- \t\n\x01\x7F";
  // The prefixes lead into states that random bytes seldom reach, such as an open bracket or a
  // drive letter.
  static const std::string_view kPrefixes[] = {
      "", "http://", "https://[", "file:", "sc://", "ws:\\\\", "blob:", "//", "file://C|"};
  std::string s(kPrefixes[rng() % std::size(kPrefixes)]);
  const std::size_t len = rng() % 40;
  for (std::size_t i = 0; i < len; ++i) {
    // Half the picks are steering bytes, a quarter any byte and a quarter a valid two-byte
    // character.
    switch (rng() % 4) {
      case 0: s.push_back(static_cast<char>(rng() % 256)); break;
      case 1: s += "\xC3\xBC"; break;  // ü
      default: s.push_back(kSteering[rng() % kSteering.size()]); break;
    }
  }
  return s;
}

TEST(UrlFuzz, ArbitraryBytesNeverBreakTheParser) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  const Url base = *Url::parse("https://user:pw@example.com:8443/a/b/c?q#f");
  const Url file_base = *Url::parse("file:///C:/dir/file");
  for (int i = 0; i < 6000; ++i) {
    const std::string input = random_input(rng);
    // Each input is parsed without a base, then against a web base and a file base.
    for (const Url* b : {static_cast<const Url*>(nullptr), &base, &file_base}) {
      const auto parsed = Url::parse(input, b);
      if (!parsed) {
        EXPECT_FALSE(parsed.error().empty());
        continue;
      }
      const std::string href = parsed->href();
      // No base is passed, since a serialised URL must stand alone.
      const auto again = Url::parse(href);
      ASSERT_TRUE(again.ok()) << "input bytes: " << ::testing::PrintToString(input);
      EXPECT_EQ(again->href(), href) << ::testing::PrintToString(input);
      EXPECT_EQ(*again, *parsed) << ::testing::PrintToString(input);
      (void)parsed->origin();

      // The edits pile up on one copy, so each setter meets what the earlier ones left.
      Url edited = *parsed;
      edited.set_pathname(input);
      (void)edited.push_path_segment(input);
      edited.set_query(input);
      edited.set_fragment(input);
      // Removing query and fragment exposes the end of the path, where an opaque path could be
      // left with trailing spaces.
      Url bare = *parsed;
      bare.set_query(std::nullopt);
      bare.set_fragment(std::nullopt);
      for (const Url* e : {&edited, &bare}) {
        const auto again_edited = Url::parse(e->href());
        ASSERT_TRUE(again_edited.ok()) << ::testing::PrintToString(input);
        EXPECT_EQ(again_edited->href(), e->href()) << ::testing::PrintToString(input);
      }
    }
    (void)url_host::parse(input, false);
    (void)url_host::parse(input, true);
    (void)form_urlencoded::serialize({{input, input}});
  }
}

}  // namespace
}  // namespace qvn
