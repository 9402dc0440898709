/*
 * Checks how a browser action is let through or refused by the host it touches, from raw address
 * to recorded block. Addresses go through host_of, whose result is matched against allow and deny
 * entries read by parse_policy and against approvals given for the request; check_action turns
 * these into either nothing or a refusal text, and policy_block_of then names the reason. The
 * early tests pin each step alone, and the large verdict table runs them in sequence on the same
 * inputs. Expected texts are built by three small helpers and compared whole, so a change of
 * wording must be made in both places. The last tests cover block records and screenshot file
 * names.
 */
#include "browser/site_policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/defs.hpp"
#include "browser/policy_block.hpp"
#include "browser/run.hpp"
#include "support/data_table.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;

// Closes the site and upload texts, telling the reader that repeating the action will ask for
// approval; url_text leaves it out.
const std::string kAdvice = "현재 페이지를 다시 확인한 뒤 같은 동작을 다시 요청하면 승인을 받습니다.";

// The host appears in the form host_of returns, so a page at Bücher.example is reported as
// xn--bcher-kva.example. For a page without a host the cases pass a fixed phrase in its place. The
// verb depends on the action class: one word for clicks, another for input, which also covers a
// goto with a query.
std::string site_text(std::string_view host, std::string_view verb) {
  return "사이트 정책: 허용 목록에 없는 사이트(" + std::string(host) + ")에 대한 " + std::string(verb) +
         "는 사용자 승인이 필요합니다. " + kAdvice;
}
// Names the host but not the files, so a missing approval, another host and a different file order
// all give the same text.
std::string upload_text(std::string_view host) {
  return "파일 업로드는 매번 사용자 승인이 필요합니다 — 승인된 사이트·파일 목록과 다릅니다(현재 " + std::string(host) +
         "). " + kAdvice;
}
// Takes the address after any clipping, so a caller expecting a shortened one must pass it with
// the ellipsis already added.
std::string url_text(std::string_view url) { return "이동할 수 없는 주소입니다(http·https 만 허용): " + std::string(url); }

TEST(SitePolicy, HostOfPageAddresses) {
  // Userinfo, port and surrounding blanks are dropped, letters are lower-cased and non-ASCII names
  // become their xn-- form. Numeric hosts are normalised too: in 0x7f.1 the first part is 127 and
  // the last part fills the remaining three bytes, giving 127.0.0.1. Of the schemes tried here
  // only http and https yield a host; ws and ftp do not, although their addresses contain one.
  // Values that are not text give no host instead of an error.
  const std::vector<std::pair<Value, std::optional<std::string>>> cases = {
      {"http://Example.COM:8080/a?b#c", "example.com"},
      {"https://user:pw@example.com:443/", "example.com"},
      {"  https://example.com/  ", "example.com"},
      {"https://BÜCHER.example/", "xn--bcher-kva.example"},
      {"https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"https://例え.テスト/", "xn--r8jz45g.xn--zckzah"},
      {"http://127.0.0.1:9/", "127.0.0.1"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://[::1]:8080/", "[::1]"},
      {"http://[0:0::FFFF:7f00:1]/", "[::ffff:7f00:1]"},
      {"about:blank", std::nullopt},
      {"data:text/html,<b>x</b>", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"ws://example.com/", std::nullopt},
      {"/relative", std::nullopt},
      {"http://", std::nullopt},
      {5, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(site_policy::host_of(&url), host) << url;
  // An absent value is a null pointer, distinct from the JSON null in the table; both must give no
  // host.
  EXPECT_EQ(site_policy::host_of(nullptr), std::nullopt);

  // about:blank has no host, yet it is a permitted destination. Surrounding whitespace, the
  // newline included, is ignored.
  const Value blank = " about:blank\n";
  EXPECT_TRUE(site_policy::is_navigable(&blank));
  // The exception covers the bare address; with a query added it no longer applies.
  const Value blank_query = "about:blank?x";
  EXPECT_FALSE(site_policy::is_navigable(&blank_query));
  // The last field tells whether the query has content, so a lone question mark counts as none.
  // The goto verdicts depend on this: an empty query carries nothing to the site and needs no
  // approval.
  EXPECT_EQ(site_policy::parse_url("https://a.example/?"), (site_policy::ParsedUrl{"https:", "a.example", false}));
  EXPECT_EQ(site_policy::parse_url("https://a.example/?q"), (site_policy::ParsedUrl{"https:", "a.example", true}));
  // An address with a scheme but no host still parses, with an empty host; only text that is no
  // address at all gives nullopt.
  EXPECT_EQ(site_policy::parse_url("mailto:x@y"), (site_policy::ParsedUrl{"mailto:", "", false}));
  EXPECT_EQ(site_policy::parse_url("no scheme"), std::nullopt);
}

TEST(SitePolicy, HostPatterns) {
  struct Case {
    std::string host, pattern;
    bool matches;
  };
  // A star stands for any run of characters, dots included, and may be empty: "ab" meets "a*b*"
  // with both stars empty. "*.example.com" still requires its dot, so the bare domain fails.
  // Without a star the whole host must be equal, and a question mark is an ordinary character.
  // Blank patterns match nothing, while "*" matches even an empty host. A star does not cross a
  // line break, whether newline or U+2028; that literal is split because the following b would
  // otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"a.example.com", "*.example.com", true},   {"example.com", "*.example.com", false},
      {"x.y.example.com", "*.example.com", true}, {"example.com", "*", true},
      {"", "*", true},                            {"example.com", "", false},
      {"example.com", "  ", false},               {"Example.COM", " EXAMPLE.com ", true},
      {"examplexcom", "example.com", false},      {"example.com", "example.co?", false},
      {"example.co?", "example.co?", true},       {"a.b.c", "a*c", true},
      {"abc", "a**c", true},                      {"ab", "a*b*", true},
      {"example.com", "example", false},          {"example.com", "*example.com*", true},
      {"a\nb", "a*b", false},                     {"a\xE2\x80\xA8" "b", "a*b", false},
      {"[::1]", "[::1]", true},                   {"127.0.0.1", "127.0.0.*", true},
      {"xn--bcher-kva.example", "*.example", true}, {"xn--bcher-kva.example", "bücher.example", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(site_policy::host_matches(c.host, c.pattern), c.matches) << c.host << " ~ " << c.pattern;
}

// Every way of writing a host that the browser resolves to the same place meets the same entry:
// the page's host as the URL layer reads it from the address against the entry as written.
TEST(SitePolicy, EntriesMeetEveryNameOfTheirHost) {
  struct Case {
    const char* url;
    const char* entry;
    bool matches;
  };
  const Case cases[] = {
      {"http://localhost./", "localhost", true},
      {"http://LOCALHOST/", "localhost.", true},
      {"http://evil.test./x", "evil.test", true},
      {"http://evil.test%2e/", "evil.test", true},
      {"http://evil%2Etest/", "evil.test", true},
      {"http://[::ffff:127.0.0.1]:8080/", "127.0.0.1", true},
      {"http://127.0.0.1/", "[::ffff:7f00:1]", true},
      {"http://0x7f.1/", "127.0.0.1", true},
      {"http://2130706433./", "127.0.0.1", true},
      {"http://BÜCHER.example/", "bücher.example", true},
      {"http://xn--bcher-kva.example/", "BÜCHER.EXAMPLE.", true},
      {"http://a.evil.test./", "*.evil.test", true},
      {"http://evil.test../", "evil.test", true},  // any number of trailing dots
      {"http://notevil.test/", "evil.test", false},
      {"http://[::1]/", "127.0.0.1", false},
      {"http://[::ffff:127.0.0.2]/", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    const Value url = c.url;
    const auto host = site_policy::host_of(&url);
    // Stops here when no host was read, since the next line dereferences it.
    ASSERT_TRUE(host) << c.url;
    EXPECT_EQ(site_policy::host_matches(*host, c.entry), c.matches) << c.url << " ~ " << c.entry;
  }
  // A deny entry holds against another name of its host, and an approval names the host however
  // it is written.
  const SitePolicy policy{{"*"}, {"localhost", "evil.test", "127.0.0.1"}};
  // The allow list accepts everything, so a demand for approval can only come from the deny list.
  for (const char* page : {"localhost.", "evil.test.", "[::ffff:7f00:1]"}) {
    EXPECT_TRUE(site_policy::needs_approval(Value{{"type", "click"}, {"selector", "a"}}, std::string(page), policy))
        << page;
  }
  // The approval differs from the page host in both case and trailing dot, and it lifts the deny.
  EXPECT_EQ(site_policy::check_action(Value{{"type", "click"}, {"selector", "a"}}, std::string("evil.test."), policy,
                                      {"EVIL.test"}, {}),
            std::nullopt);
}

// Every spelling of a loopback or unspecified address, and names with trailing dots, against
// node's URL (how the host is read) and where a connection to it really goes on this machine
// (tools/gen_host_table.js): a host meets an entry exactly when both lead to one place.
TEST(SitePolicy, OneNameForEveryWayOfWritingAHost) {
  const Value rows = test::load_data_json("browser/hosts.json");
  // A short or empty table would let the loops below pass without checking much.
  ASSERT_GE(rows.size(), 30U);
  // The spelling as written, the host read from it, and the place it leads to. Two rows name the
  // same host exactly when their places are equal.
  struct Row {
    std::string input, host, place;
  };
  std::vector<Row> table;
  for (const auto& row : rows) {
    const std::string input = row["input"];
    // The port must not end up in the host compared below.
    const Value url = "http://" + input + ":1/";
    const auto host = site_policy::host_of(&url);
    ASSERT_TRUE(host) << input;
    EXPECT_EQ(*host, row["hostname"].get<std::string>()) << input;
    // The observed destination wins when it is recorded as text; otherwise the listed place is
    // used.
    const std::string place = row["reaches"].is_string() ? row["reaches"] : row["place"];
    table.push_back({input, *host, place});
  }
  for (const auto& a : table) {
    EXPECT_EQ(site_policy::canonical_host(a.host), site_policy::canonical_host(a.place)) << a.input;
    // Compares every ordered pair, each row with itself included, so false matches are caught as
    // well as missed ones. The left side is a parsed host and the right side the raw spelling, as
    // a policy entry would be written.
    for (const auto& b : table) {
      EXPECT_EQ(site_policy::host_matches(a.host, b.input), a.place == b.place) << a.input << " ~ " << b.input;
    }
  }
  // A deny of the loopback address and name holds against every other spelling of them; the
  // IPv6 loopback address is another host.
  const SitePolicy policy{{"*"}, {"127.0.0.1", "localhost"}};
  const Value click{{"type", "click"}, {"selector", "a"}};
  for (const auto& row : table) {
    // The expectation comes from the place, not the spelling, so newly added rows are judged
    // without further edits.
    const bool denied = row.place == "127.0.0.1" || row.place == "localhost";
    EXPECT_EQ(site_policy::needs_approval(click, row.host, policy).has_value(), denied) << row.input;
    // With no approvals given, the final check must agree with needs_approval on every row.
    EXPECT_EQ(site_policy::check_action(click, row.host, policy, {}, {}).has_value(), denied) << row.input;
  }
}

TEST(SitePolicy, ParsePolicyAndApprovals) {
  // The shape after cleaning: entries trimmed and lower-cased, blank and non-text ones dropped,
  // order kept.
  const SitePolicy wanted{{"a.example", "*.b.example"}, {"bad.example"}};
  // A policy may arrive as a JSON object or as text containing one; the plain string rows here are
  // JSON strings that parse_policy has to read itself. Anything unusable gives an empty policy,
  // which allows no host and so makes clicks and typing need approval. A member that is not a list
  // is ignored. Lower-casing reaches beyond ASCII, but the entry keeps its Unicode form here:
  // "Ä.example" becomes "ä.example", not an xn-- name.
  const std::vector<std::pair<Value, SitePolicy>> cases = {
      {Value::parse(R"({"allow":[" A.example ",5,"","  ","*.B.example"],"deny":["bad.example"]})"), wanted},
      {R"(  {"allow":["a.example","*.b.example"],"deny":["BAD.example"]}  )", wanted},
      {"[]", {}},
      {"", {}},
      {"   ", {}},
      {"{broken", {}},
      {"\"text\"", {}},
      {42, {}},
      {Value::parse(R"({"allow":"a.example","deny":{"x":1}})"), {}},
      {Value::parse(R"({"deny":["Ä.example"]})"), {{}, {"ä.example"}}},
  };
  for (const auto& [value, policy] : cases) EXPECT_EQ(site_policy::parse_policy(&value), policy) << value;
  EXPECT_EQ(site_policy::parse_policy(nullptr), SitePolicy{});
  // Policy text nested far too deep for any request is still read without recursion.
  std::string deep(1'000'000, '[');
  deep += std::string(1'000'000, ']');
  // Kept as a string value so that the deep nesting is met inside parse_policy. The single allow
  // entry is itself a list, not text, so the result is empty.
  const Value deep_text = "{\"allow\":" + deep + "}";
  EXPECT_EQ(site_policy::parse_policy(&deep_text), SitePolicy{});

  // Approved hosts keep their letter case, unlike policy entries; case is ignored when they are
  // compared.
  const Value hosts = Value::parse(R"(["A.example",1,null,"b.example"])");
  EXPECT_EQ(site_policy::parse_approved_hosts(&hosts), (std::vector<std::string>{"A.example", "b.example"}));
  // A bare string is not taken as a list of one.
  const Value not_list = "a.example";
  EXPECT_TRUE(site_policy::parse_approved_hosts(&not_list).empty());

  // An approval is kept whole or dropped whole. The entry for c.example has one bad file name and
  // disappears altogether, because shortening its list would approve a set nobody agreed to. An
  // empty file list is still valid.
  const Value uploads = Value::parse(R"([
    {"host":"A.example","files":["x.txt","d/y.txt"]},
    {"host":"b.example","files":[]},
    {"host":"c.example","files":["x",5]},
    {"host":5,"files":["x"]},
    {"host":"d.example"},
    {"host":"e.example","files":"x"},
    "f.example"
  ])");
  EXPECT_EQ(defs::parse_approved_uploads(&uploads),
            (std::vector<UploadApproval>{{"A.example", {"x.txt", "d/y.txt"}}, {"b.example", {}}}));
  EXPECT_TRUE(defs::parse_approved_uploads(nullptr).empty());
  // A single approval outside a list is not accepted, even when well formed.
  const Value object = Value::parse(R"({"host":"a","files":[]})");
  EXPECT_TRUE(defs::parse_approved_uploads(&object).empty());
}

TEST(SitePolicy, Classes) {
  // Type names are case-sensitive, and whatever is not recognised, including a missing type or an
  // action that is not an object, counts as input, a restricted class, rather than as reading. A
  // dialog is input only when accept is the boolean true; the number 1 leaves it as read.
  const std::vector<std::pair<std::string, ActionClass>> cases = {
      {R"({"type":"goto"})", ActionClass::navigate},         {R"({"type":"click"})", ActionClass::click},
      {R"({"type":"smartClick"})", ActionClass::click},      {R"({"type":"fill"})", ActionClass::input},
      {R"({"type":"smartFill"})", ActionClass::input},       {R"({"type":"press"})", ActionClass::input},
      {R"({"type":"snapshot"})", ActionClass::read},         {R"({"type":"wait"})", ActionClass::read},
      {R"({"type":"waitFor"})", ActionClass::read},          {R"({"type":"screenshot"})", ActionClass::read},
      {R"({"type":"extractText"})", ActionClass::read},      {R"({"type":"extractHtml"})", ActionClass::read},
      {R"({"type":"uploadFile"})", ActionClass::upload},     {R"({"type":"dialog","accept":true})", ActionClass::input},
      {R"({"type":"dialog","accept":1})", ActionClass::read}, {R"({"type":"dialog"})", ActionClass::read},
      {R"({"type":"Click"})", ActionClass::input},           {R"({"type":5})", ActionClass::input},
      {R"({})", ActionClass::input},                         {R"("click")", ActionClass::input},
  };
  for (const auto& [action, cls] : cases) {
    const Value a = Value::parse(action);
    EXPECT_EQ(site_policy::classify(&a), cls) << action;
  }
  EXPECT_EQ(site_policy::classify(nullptr), ActionClass::input);
}

// One row of the verdict table. The action is JSON text, while policy and approvals are JSON
// values where null means not given. No refusal means the action goes ahead, and the kind and host
// fields are then not looked at.
struct Verdict {
  std::string name;
  std::string action;
  std::string page;  // the tab's address, as the page reports it
  Value policy;
  Value approved_hosts;
  Value approved_uploads;
  std::optional<std::string> refusal;
  // The block recorded for a refusal: kind, host ("" for none).
  std::string kind;
  std::string host;
};

// Every verdict of the check, with the text and the block the run context records for it.
TEST(SitePolicy, VerdictsTextsAndBlocks) {
  const std::string long_url = "ftp://example.com/" + std::string(300, 'a');
  // The prefix is 18 characters, so 182 more reach the limit of 200; the ellipsis comes on top of
  // it.
  const std::string long_clip = "ftp://example.com/" + std::string(182, 'a') + "…";
  // The prefix has 11 units and the filler 187, making 198. One emoji takes two UTF-16 units and
  // fits exactly; the second is cut whole, never split.
  const std::string emoji_url = "javascript:" + std::string(187, 'x') + "😀😀";  // the first pair ends at unit 200
  // bad.a.example meets both the allowed wildcard and the deny entry, which shows which of them
  // wins.
  const Value allow_a = Value::parse(R"({"allow":["a.example","*.a.example"],"deny":["bad.a.example"]})");
  const Value none;
  // Approval beats deny, and deny beats allow. Uploads ignore the allow list and host approvals:
  // they need an approval with the same host and the same files in the same order. A goto is
  // judged by its target, not the current page, and even a denied host may be opened without a
  // query. A page without a host is never treated as an empty name, so neither "*" nor an approval
  // for "" lets a click or typing through. A non-text goto address is shown joined by commas, null
  // becoming empty: [1,null,"a"] reads "1,,a".
  const std::vector<Verdict> cases = {
      // Reading is never restricted.
      {"read anywhere", R"({"type":"extractText"})", "http://x.example/", none, none, none, std::nullopt, "", ""},
      {"read on a data page", R"({"type":"snapshot"})", "data:text/html,x", none, none, none, std::nullopt, "", ""},
      {"dialog dismissed", R"({"type":"dialog","accept":false})", "http://x.example/", none, none, none, std::nullopt, "", ""},
      // Clicking and typing.
      {"click off the list", R"({"type":"click"})", "http://X.example:8080/p", none, none, none,
       site_text("x.example", "누르기"), "site_off_list", "x.example"},
      {"click approved in any case", R"({"type":"click"})", "http://x.example:8080/p", none, R"(["X.EXAMPLE"])"_json,
       none, std::nullopt, "", ""},
      {"approval of another port is the same host", R"({"type":"fill"})", "https://x.example:9/", none,
       R"(["x.example"])"_json, none, std::nullopt, "", ""},
      {"approval with a port is not a host", R"({"type":"fill"})", "https://x.example:9/", none,
       R"(["x.example:9"])"_json, none, site_text("x.example", "입력"), "site_off_list", "x.example"},
      {"allowed host", R"({"type":"fill"})", "https://a.example/", allow_a, none, none, std::nullopt, "", ""},
      {"allowed subdomain", R"({"type":"press"})", "https://w.a.example/", allow_a, none, none, std::nullopt, "", ""},
      {"denied beats allowed", R"({"type":"smartClick"})", "https://bad.a.example/", allow_a, none, none,
       site_text("bad.a.example", "누르기"), "site_denied", "bad.a.example"},
      {"denied but approved", R"({"type":"smartClick"})", "https://bad.a.example/", allow_a,
       R"(["bad.a.example"])"_json, none, std::nullopt, "", ""},
      {"dialog accepted is input", R"({"type":"dialog","accept":true})", "http://x.example/", none, none, none,
       site_text("x.example", "입력"), "site_off_list", "x.example"},
      {"unknown type is input", R"({"type":"hover"})", "http://x.example/", none, none, none,
       site_text("x.example", "입력"), "site_off_list", "x.example"},
      {"IDNA page host", R"({"type":"click"})", "https://Bücher.example/", none, none, none,
       site_text("xn--bcher-kva.example", "누르기"), "site_off_list", "xn--bcher-kva.example"},
      {"IDNA allowed in ASCII form", R"({"type":"click"})", "https://bücher.example/",
       R"({"allow":["XN--BCHER-KVA.example"]})"_json, none, none, std::nullopt, "", ""},
      {"IPv4 page", R"({"type":"click"})", "http://127.0.0.1:8000/", none, none, none, site_text("127.0.0.1", "누르기"),
       "site_off_list", "127.0.0.1"},
      {"IPv6 page approved", R"({"type":"click"})", "http://[::1]:8000/", none, R"(["[::1]"])"_json, none,
       std::nullopt, "", ""},
      {"about:blank page", R"({"type":"click"})", "about:blank", none, none, none, site_text("주소 확인 불가", "누르기"),
       "site_off_list", ""},
      {"data page", R"({"type":"fill"})", "data:text/html,<input>", none, R"([""])"_json, none,
       site_text("주소 확인 불가", "입력"), "site_off_list", ""},
      {"file page", R"({"type":"click"})", "file:///tmp/x.html", R"({"allow":["*"]})"_json, none, none,
       site_text("주소 확인 불가", "누르기"), "site_off_list", ""},
      {"allow all", R"({"type":"click"})", "http://x.example/", R"({"allow":["*"]})"_json, none, none, std::nullopt,
       "", ""},
      // Navigation.
      {"goto without query", R"({"type":"goto","url":"https://x.example/a"})", "about:blank", none, none, none,
       std::nullopt, "", ""},
      {"goto with an empty query", R"({"type":"goto","url":"https://x.example/a?"})", "about:blank", none, none, none,
       std::nullopt, "", ""},
      {"goto with a query", R"({"type":"goto","url":"https://X.example:444/a?q=1"})", "about:blank", none, none, none,
       site_text("x.example", "입력"), "site_off_list", "x.example"},
      {"goto with a query, approved", R"({"type":"goto","url":"https://x.example/a?q=1"})", "about:blank", none,
       R"(["x.example"])"_json, none, std::nullopt, "", ""},
      {"goto with a query, allowed", R"({"type":"goto","url":"https://a.example/?q=1"})", "about:blank", allow_a,
       none, none, std::nullopt, "", ""},
      {"goto denied without query", R"({"type":"goto","url":"https://bad.a.example/"})", "about:blank", allow_a,
       none, none, std::nullopt, "", ""},
      {"goto denied with query", R"({"type":"goto","url":"https://bad.a.example/?x=1"})", "about:blank", allow_a,
       none, none, site_text("bad.a.example", "입력"), "site_denied", "bad.a.example"},
      {"goto about:blank", R"({"type":"goto","url":" about:blank "})", "http://x.example/", none, none, none,
       std::nullopt, "", ""},
      {"goto file", R"({"type":"goto","url":"file:///etc/passwd"})", "about:blank", none, none, none,
       url_text("file:///etc/passwd"), "blocked_url", ""},
      {"goto data", R"({"type":"goto","url":"data:text/html,hi"})", "about:blank", none, none, none,
       url_text("data:text/html,hi"), "blocked_url", ""},
      {"goto script", R"j({"type":"goto","url":"javascript:alert(1)"})j", "about:blank", none, none, none,
       url_text("javascript:alert(1)"), "blocked_url", ""},
      {"goto missing url", R"({"type":"goto"})", "about:blank", none, none, none, url_text(""), "blocked_url", ""},
      {"goto url not text", R"({"type":"goto","url":[1,null,"a"]})", "about:blank", none, none, none,
       url_text("1,,a"), "blocked_url", ""},
      {"goto long url", R"({"type":"goto","url":")" + long_url + R"("})", "about:blank", none, none, none,
       url_text(long_clip), "blocked_url", ""},
      {"goto clipped before a pair", R"({"type":"goto","url":")" + emoji_url + R"("})", "about:blank", none, none,
       none, url_text("javascript:" + std::string(187, 'x') + "😀…"), "blocked_url", ""},
      // Uploads.
      {"upload without approval", R"({"type":"uploadFile","files":["a.txt"]})", "https://up.example/", none,
       R"(["up.example"])"_json, none, upload_text("up.example"), "upload_unapproved", "up.example"},
      {"upload approved", R"({"type":"uploadFile","files":["a.txt","b/c.txt"]})", "https://up.example:8443/", none,
       none, R"([{"host":"UP.example","files":["a.txt","b/c.txt"]}])"_json, std::nullopt, "", ""},
      {"upload approved files in another order", R"({"type":"uploadFile","files":["b/c.txt","a.txt"]})",
       "https://up.example/", none, none, R"([{"host":"up.example","files":["a.txt","b/c.txt"]}])"_json,
       upload_text("up.example"), "upload_unapproved", "up.example"},
      {"upload approved for another host", R"({"type":"uploadFile","files":["a.txt"]})", "https://up.example/", none,
       none, R"([{"host":"other.example","files":["a.txt"]}])"_json, upload_text("up.example"), "upload_unapproved",
       "up.example"},
      {"upload on an allowed host still needs approval", R"({"type":"uploadFile","files":["a.txt"]})",
       "https://a.example/", allow_a, none, none, upload_text("a.example"), "upload_unapproved", "a.example"},
      {"upload non-text names skipped", R"({"type":"uploadFile","files":["a.txt",5]})", "https://up.example/", none,
       none, R"([{"host":"up.example","files":["a.txt"]}])"_json, std::nullopt, "", ""},
      {"upload on about:blank", R"({"type":"uploadFile","files":["a.txt"]})", "about:blank", none, none,
       R"([{"host":"","files":["a.txt"]}])"_json, upload_text("주소 확인 불가"), "upload_unapproved", ""},
  };
  for (const auto& c : cases) {
    const Value action = Value::parse(c.action);
    const Value page = c.page;
    const auto page_host = site_policy::host_of(&page);
    // A null policy is passed as a null pointer, whereas absent approvals go in below as JSON
    // null; both must read as empty.
    const SitePolicy policy = site_policy::parse_policy(c.policy.is_null() ? nullptr : &c.policy);
    const auto hosts = site_policy::parse_approved_hosts(&c.approved_hosts);
    const auto uploads = defs::parse_approved_uploads(&c.approved_uploads);
    EXPECT_EQ(site_policy::check_action(action, page_host, policy, hosts, uploads), c.refusal) << c.name;
    // A block describes a refusal, so there is none to build for an allowed action.
    if (!c.refusal) continue;
    // Takes no approvals: it relies on the refusal already decided and uses the policy to tell a
    // denied site from one that is merely off the list.
    const PolicyBlock block = policy_block::policy_block_of(action, page_host, policy);
    EXPECT_EQ(block.kind, c.kind) << c.name;
    EXPECT_EQ(block.host.value_or(""), c.host) << c.name;
    // The line above cannot tell a missing host from an empty one, so presence is checked
    // separately.
    EXPECT_EQ(block.host.has_value(), !c.host.empty()) << c.name;
    EXPECT_EQ(block.action, action.value("type", "unknown")) << c.name;
  }
}

// Records are compared as serialized text, which fixes the key order and requires a missing host
// to appear as null rather than be left out. A user-control block takes its action name from the
// given action, with "unknown" when there is no text type; an upload rejection receives just a
// host and has a fixed action name.
TEST(PolicyBlock, RecordsOfBlocks) {
  const Value click = R"({"type":"click"})"_json;
  const Value numbered = R"({"type":3})"_json;
  EXPECT_EQ(run::policy_block_obj(policy_block::user_control_block(&click)).to_json_string(),
            R"({"kind":"user_control","host":null,"action":"click"})");
  EXPECT_EQ(run::policy_block_obj(policy_block::user_control_block(&numbered)).to_json_string(),
            R"({"kind":"user_control","host":null,"action":"unknown"})");
  EXPECT_EQ(run::policy_block_obj(policy_block::user_control_block(nullptr)).to_json_string(),
            R"({"kind":"user_control","host":null,"action":"unknown"})");
  EXPECT_EQ(run::policy_block_obj(policy_block::upload_rejected_block("up.example")).to_json_string(),
            R"({"kind":"upload_rejected","host":"up.example","action":"uploadFile"})");
  EXPECT_EQ(run::policy_block_obj(policy_block::upload_rejected_block(std::nullopt)).to_json_string(),
            R"({"kind":"upload_rejected","host":null,"action":"uploadFile"})");
  // An empty type is still text, so it is kept as it is instead of becoming "unknown".
  const Value empty_type = R"({"type":""})"_json;
  EXPECT_EQ(policy_block::policy_block_of(empty_type, "x.example", {}).action, "");
}

TEST(Defs, ScreenshotNames) {
  // A leading "/workspace/" and repeated "./" are removed, then slashes, spaces and non-ASCII
  // characters each become an underscore. Replacement counts UTF-16 units: two Korean letters plus
  // an emoji of two units give four underscores. "/workspace" without its final slash is not the
  // prefix, so it becomes "_workspace". If nothing is left, the second column, a number or text,
  // is put into the default name. A number as path is used as text, with no extension added.
  const std::vector<std::tuple<Value, Value, std::string>> cases = {
      {"/workspace/shots/a b.png", 0, "shots_a_b.png"},
      {"./", "0.then.1", "screenshot-0.then.1.png"},
      {"", 3, "screenshot-3.png"},
      {nullptr, 3, "screenshot-3.png"},
      {"././x.png", 1, "x.png"},
      {"/workspace/", 1, "screenshot-1.png"},
      {"/workspace", 1, "_workspace"},
      {"한글😀.png", 1, "____.png"},
      {5, 1, "5"},
      // A name that would be the folder or its parent falls back to the default.
      {".", 4, "screenshot-4.png"},
      {"..", 4, "screenshot-4.png"},
      {"./..", "1.r2.0", "screenshot-1.r2.0.png"},
      {"...", 4, "..."},
  };
  for (const auto& [path, fallback, name] : cases) EXPECT_EQ(defs::screenshot_name(&path, fallback), name) << path;
  // An absent path takes the default name just as an empty or null one does.
  EXPECT_EQ(defs::screenshot_name(nullptr, 7), "screenshot-7.png");
}

}  // namespace
}  // namespace qvn
