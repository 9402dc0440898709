// Behaviour of the URL API beyond the conformance tables: failure reasons, host kinds, ports,
// absent versus empty parts, and the editing operations other modules build URLs with.

#include "url/url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "url/form_urlencoded.hpp"

namespace qvn {
namespace {

// On failure the test is marked failed and gets an empty Url, so it goes on without touching a
// missing value.
Url must_parse(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error();
  return parsed ? std::move(parsed).value() : Url{};
}

TEST(Url, FailuresSayWhy) {
  struct Case {
    const char* input;
    const char* base;
    const char* reason;
  };
  // Several inputs sit just past a limit: 65536 is one above the largest 16-bit port, and
  // 0x100000000 is 2^32, one above the largest IPv4 address. The twenty-digit port would overflow
  // even 64 bits and must still be reported as out of range. In "a%25b" the escape decodes to "%",
  // which a host may not contain.
  const Case cases[] = {
      {"/relative", nullptr, "Invalid URL: relative URL without a base"},
      {"x", "mailto:someone", "Invalid URL: the base URL cannot take a relative URL"},
      {"x", "not a url", "Invalid URL: invalid base URL"},
      {"http://h:8o/", nullptr, "Invalid URL: invalid port"},
      {"http://h:65536/", nullptr, "Invalid URL: port out of range"},
      {"http://h:99999999999999999999/", nullptr, "Invalid URL: port out of range"},
      {"http://[::1/", nullptr, "Invalid URL: unclosed IPv6 address"},
      {"http://[1::2::3]/", nullptr, "Invalid URL: invalid IPv6 address"},
      {"http://1.2.3.256/", nullptr, "Invalid URL: invalid IPv4 address"},
      {"http://0x100000000/", nullptr, "Invalid URL: invalid IPv4 address"},
      {"http://a\xE2\x80\x8D"
       "b/",
       nullptr, "Invalid URL: invalid domain name"},  // lone joiner
      {"http://xn--a/", nullptr, "Invalid URL: invalid domain name"},
      {"http://a%25b/", nullptr, "Invalid URL: forbidden character in host"},
      {"sc://a<b/", nullptr, "Invalid URL: forbidden character in host"},
      {"http://:80/", nullptr, "Invalid URL: missing host"},
      {"http:///", nullptr, "Invalid URL: missing host"},
      {"http://user@/", nullptr, "Invalid URL: credentials without a host"},
  };
  for (const auto& c : cases) {
    const auto parsed =
        c.base ? Url::parse(c.input, std::string_view(c.base)) : Url::parse(c.input);
    EXPECT_FALSE(parsed.ok()) << c.input;
    EXPECT_EQ(parsed.error(), c.reason) << c.input;
  }
}

TEST(Url, HostKindsAndBareAddresses) {
  struct Case {
    const char* input;
    std::optional<HostKind> kind;
    const char* hostname;
    const char* address;
  };
  // The address is the hostname without IPv6 brackets. In "0x0A.0.5" the last number fills the two
  // remaining bytes, so 10, 0 and 5 become 10.0.0.5. A file URL turns "localhost" into an empty
  // host, which is still a host; "mailto:a@b" has none at all, hence nullopt. The sc scheme is not
  // special, so its host stays percent-encoded and opaque.
  const Case cases[] = {
      {"wss://[0:0::1]:8443/x", HostKind::IPv6, "[::1]", "::1"},
      {"http://10.0.0.5/", HostKind::IPv4, "10.0.0.5", "10.0.0.5"},
      {"http://0x0A.0.5/", HostKind::IPv4, "10.0.0.5", "10.0.0.5"},
      {"https://B\xC3\xBC"
       "cher.DE./",
       HostKind::Domain, "xn--bcher-kva.de.", "xn--bcher-kva.de."},
      {"sc://x%20y:1/", HostKind::Opaque, "x%20y", "x%20y"},
      {"sc://[1::]/", HostKind::IPv6, "[1::]", "1::"},
      {"file:///etc/hosts", HostKind::Empty, "", ""},
      {"file://localhost/etc", HostKind::Empty, "", ""},
      {"sc:///x", HostKind::Empty, "", ""},
      {"mailto:a@b", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    const Url u = must_parse(c.input);
    // ASSERT stops the test here, because the lines below dereference host_value().
    ASSERT_EQ(u.host_value().has_value(), c.kind.has_value()) << c.input;
    EXPECT_EQ(u.hostname(), c.hostname) << c.input;
    if (!c.kind) continue;
    EXPECT_EQ(u.host_value()->kind, *c.kind) << c.input;
    EXPECT_EQ(u.host_value()->address(), c.address) << c.input;
  }
}

TEST(Url, DefaultPortsAreDroppedButStillKnown) {
  struct Case {
    const char* input;
    std::optional<std::uint16_t> explicit_port;
    std::optional<std::uint16_t> effective;
    const char* origin;
  };
  // A port is dropped only when it is the default of its own scheme: 443 vanishes for https but
  // stays for http. It is compared as a number, so "0443" counts as 443. Port 0 is a real port and
  // not an absent one. An unknown scheme has no default, and its origin is "null".
  const Case cases[] = {
      {"https://h:443/", std::nullopt, 443, "https://h"},
      {"https://h:0443/", std::nullopt, 443, "https://h"},
      {"http://h:443/", 443, 443, "http://h:443"},
      {"ws://h/", std::nullopt, 80, "ws://h"},
      {"wss://h:80/", 80, 80, "wss://h:80"},
      {"ftp://h:21/", std::nullopt, 21, "ftp://h"},
      {"http://h:0/", 0, 0, "http://h:0"},
      {"sc://h:80/", 80, 80, "null"},
      {"sc://h/", std::nullopt, std::nullopt, "null"},
      {"file:///x", std::nullopt, std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    const Url u = must_parse(c.input);
    EXPECT_EQ(u.port_number(), c.explicit_port) << c.input;
    EXPECT_EQ(u.port_or_default(), c.effective) << c.input;
    EXPECT_EQ(u.origin(), c.origin) << c.input;
  }
}

TEST(Url, AbsentAndEmptyQueryAndFragmentDiffer) {
  const Url none = must_parse("http://h/p");
  const Url empty = must_parse("http://h/p?#");
  EXPECT_FALSE(none.query().has_value());
  EXPECT_FALSE(none.fragment().has_value());
  EXPECT_EQ(empty.query(), std::optional<std::string>(""));
  EXPECT_EQ(empty.fragment(), std::optional<std::string>(""));
  // search() and hash() give "" for both absent and empty parts, so only query(), fragment(),
  // href() and equality tell the two URLs apart.
  EXPECT_EQ(none.search(), empty.search());
  EXPECT_EQ(none.hash(), empty.hash());
  EXPECT_EQ(none.href(), "http://h/p");
  EXPECT_EQ(empty.href(), "http://h/p?#");
  EXPECT_NE(none, empty);
}

TEST(Url, InvalidUtf8CountsAsReplacementCharacter) {
  // The lone \xFF and the cut-off \xC3 become one U+FFFD each. \xED\xA0\x80 would encode a
  // surrogate, so each of its three bytes is replaced separately, and each U+FFFD is written as
  // %EF%BF%BD.
  EXPECT_EQ(must_parse("http://h/\xFF?\xC3#\xED\xA0\x80").href(),
            "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(Url::parse("http://\xFF/").ok());  // U+FFFD is not allowed in a domain
}

TEST(Url, PushedSegmentStaysOneSegment) {
  // The set the task API uses for path values: controls, non-ASCII and " \"#%/<>?\\`{}".
  const auto api_set = percent::kC0Control.with(" \"#%/<>?\\`{}");
  struct Case {
    const char* value;
    const char* pathname;
  };
  const Case cases[] = {
      {"task-1", "/api/task-1"}, {"a/b", "/api/a%2Fb"},     {"a\\b", "/api/a%5Cb"},
      {"50%", "/api/50%25"},     {"?x#y", "/api/%3Fx%23y"}, {"\xC3\xA9 x", "/api/%C3%A9%20x"},
      {"{`}", "/api/%7B%60%7D"},
  };
  for (const auto& c : cases) {
    Url u = must_parse("https://h/api/");
    // The path goes from "api" and "" to "api" alone, so the push below makes two segments.
    // Without this step the empty one would stay between them.
    u.shorten_path();  // drop the empty segment of the trailing slash
    EXPECT_TRUE(u.push_path_segment(c.value, api_set));
    EXPECT_EQ(u.pathname(), c.pathname) << c.value;
    EXPECT_EQ(u.path_segments().size(), 2u) << c.value;
    // Reading the text back shows that no escaped "/", "\", "?" or "#" splits the value or ends
    // the path.
    const Url again = must_parse(u.href());
    EXPECT_EQ(again.path_segments(), u.path_segments()) << c.value;
  }
  // Dot segments cannot be carried: read back, they would climb the path.
  for (const char* dots : {".", "..", "%2e", ".%2E"}) {
    Url u = must_parse("https://h/api");
    EXPECT_FALSE(u.push_path_segment(dots, percent::kPath)) << dots;
    EXPECT_EQ(u.href(), "https://h/api") << dots;
  }
  // An opaque path has no segments to add to, so the push fails and the URL stays as it was.
  Url opaque = must_parse("mailto:x");
  EXPECT_FALSE(opaque.push_path_segment("y"));
  EXPECT_EQ(opaque.href(), "mailto:x");
}

TEST(Url, PathnameSetterAndShortening) {
  struct Case {
    const char* url;
    const char* pathname;
    const char* href;
  };
  const Case cases[] = {
      {"https://h/prefix/", "/prefix", "https://h/prefix"},
      {"https://h/a?q#f", "", "https://h/?q#f"},
      {"https://h/a", "b\\c/../d", "https://h/b/d"},
      {"https://h/", " x?y#z ", "https://h/%20x%3Fy%23z%20"},
      {"sc://h/a", "", "sc://h"},
      {"sc:/a", "", "sc:/"},
      {"sc:/a", "//x", "sc:/.//x"},
      {"mailto:x", "/y", "mailto:x"},
      {"file:///C:/a", "/C|/b/../..", "file:///C:/"},
  };
  for (const auto& c : cases) {
    Url u = must_parse(c.url);
    u.set_pathname(c.pathname);
    EXPECT_EQ(u.href(), c.href) << c.url << " + " << c.pathname;
    EXPECT_EQ(must_parse(u.href()).href(), u.href()) << c.url << " + " << c.pathname;
  }
  Url drive = must_parse("file:///C:/");
  // The first call removes the empty segment after the drive, and the second finds only "C:" and
  // leaves it.
  drive.shorten_path();
  drive.shorten_path();
  EXPECT_EQ(drive.href(), "file:///C:");  // the drive letter stays
}

TEST(Url, QueryAndFragmentSetters) {
  Url u = must_parse("https://h/p#old");
  u.set_query(form_urlencoded::serialize({{"executor", "local"}, {"q", "a b&c"}}));
  EXPECT_EQ(u.href(), "https://h/p?executor=local&q=a+b%26c#old");
  // "#" is escaped so that it cannot start a fragment. The quote is escaped only in special
  // schemes such as https; the sc URL below keeps it.
  u.set_query("x'#\"");
  EXPECT_EQ(u.search(), "?x%27%23%22");
  u.set_fragment(std::nullopt);
  // An empty query keeps its "?", while nullopt removes it.
  u.set_query("");
  EXPECT_EQ(u.href(), "https://h/p?");
  u.set_query(std::nullopt);
  EXPECT_EQ(u.href(), "https://h/p");
  Url opaque = must_parse("sc:x");
  opaque.set_query("'");
  opaque.set_fragment("a b");
  EXPECT_EQ(opaque.href(), "sc:x?'#a%20b");

  // Spaces that end an opaque path survive only while "?" or "#" follows them.
  Url spaced = must_parse("sc:a b ?q#f");
  // The query still follows the path, so its trailing space stays. Once the query goes too, the
  // space is dropped, because a parser would strip it from the end of the text and the reparsed
  // URL would differ. The space inside "a b" is kept.
  spaced.set_fragment(std::nullopt);
  EXPECT_EQ(spaced.href(), "sc:a b ?q");
  spaced.set_query(std::nullopt);
  EXPECT_EQ(spaced.href(), "sc:a b");
  EXPECT_EQ(must_parse(spaced.href()), spaced);
}

TEST(FormUrlencoded, SerialisesPairsLikeUrlSearchParams) {
  EXPECT_EQ(form_urlencoded::serialize({}), "");
  // One pair of empty strings still writes its "=", which tells it from no pairs at all.
  EXPECT_EQ(form_urlencoded::serialize({{"", ""}}), "=");
  // A space becomes "+", so a real plus must become %2B. Of the punctuation here only "*-._" stays
  // as it is, and the invalid byte \xFF is written as U+FFFD.
  EXPECT_EQ(form_urlencoded::serialize({{"a b", "*-._~!"}, {"\xFF", "+"}}),
            "a+b=*-._%7E%21&%EF%BF%BD=%2B");
}

}  // namespace
}  // namespace qvn
