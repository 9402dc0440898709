/*
 * Checks how a server address and the config document fetched from it become a bridge URL and a
 * web URL. The discovery tests script one fetch outcome into a FakeFetcher, run the discovery
 * coroutine to its end through discover(), and compare the endpoints or the error that come back,
 * so no network is touched. An address that does not parse is an error and stops before the fetch.
 * A failed fetch or a document without usable ports is still a value: both URLs stay at the
 * address's origin and the last member is false.
 */
#include "conn/endpoints.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include "support/data_table.hpp"
#include "support/run_async.hpp"

namespace qvn {
namespace {

namespace asio = boost::asio;

// Answers every fetch with one scripted outcome and remembers the URLs asked for.
class FakeFetcher final : public Fetcher {
 public:
  explicit FakeFetcher(Expected<FetchResponse> outcome) : outcome_(std::move(outcome)) {}
  // The member is copied into the result, not moved, so a second fetch would get the same outcome
  // and show up as a second entry in urls.
  asio::awaitable<Expected<FetchResponse>> get(std::string url) override {
    urls.push_back(std::move(url));
    co_return outcome_;
  }
  std::vector<std::string> urls;

 private:
  Expected<FetchResponse> outcome_;
};

Expected<FetchResponse> reply(std::uint16_t status, std::string body) { return FetchResponse{status, std::move(body)}; }

// Both ports are pasted in as raw JSON text, which lets a case pass 8080.0, null or a list. A port
// meant as a JSON string has to bring its own quotes.
Expected<FetchResponse> ports(const std::string& api, const std::string& web) {
  return reply(200, R"({"success": true, "data": {"apiPort": )" + api + R"(, "webPort": )" + web + "}}");
}

Expected<ServerEndpoints> discover(FakeFetcher& fetcher, std::string address) {
  return test::run_async(endpoints::discover_endpoints(fetcher, std::move(address)));
}

TEST(ServerAddress, OriginMatchesNode) {
  test::for_each_oracle_case("conn/server_address.json", 60, [](const nlohmann::json& c) {
    const auto address = c["args"][0].get<std::string>();
    const auto origin = endpoints::normalize_server_address(address);
    // A rejected address becomes JSON null, so accepted and rejected cases compare with the
    // expected value in the same way.
    const nlohmann::json got = origin ? nlohmann::json(*origin) : nlohmann::json(nullptr);
    EXPECT_EQ(got, c["expect"]) << c.dump();
  });
}

TEST(Discovery, PortsDecideTheUrls) {
  struct Case {
    const char* address;
    Expected<FetchResponse> fetched;
    ServerEndpoints expect;
  };
  // The ports are used when one of them equals the address's effective port: 3000 against 3001 and
  // 3000 matches the web port and gives :3001 and :3000. Against 4000 and 4001 it matches neither,
  // so both URLs stay at the origin, yet the last member is true. It is false in the final row,
  // where -0 is no usable port. 8080.0 counts as 8080, and a port that is the scheme's default is
  // left out of the URL.
  const Case cases[] = {
      {"https://10.0.0.5", ports("443", "8443"), {"https://10.0.0.5", "https://10.0.0.5:8443", true}},
      {"http://10.0.0.5:3000", ports("3001", "3000"), {"http://10.0.0.5:3001", "http://10.0.0.5:3000", true}},
      {"http://10.0.0.5:3000", ports("4000", "4001"), {"http://10.0.0.5:3000", "http://10.0.0.5:3000", true}},
      {"https://10.0.0.5", ports("443", "443"), {"https://10.0.0.5", "https://10.0.0.5", true}},
      // The default port written out counts as the effective port and leaves the origin bare.
      {"https://10.0.0.5:443", ports("8443", "443"), {"https://10.0.0.5:8443", "https://10.0.0.5", true}},
      {"http://10.0.0.5", ports("80", "8080"), {"http://10.0.0.5", "http://10.0.0.5:8080", true}},
      {"http://10.0.0.5", ports("443", "8080"), {"http://10.0.0.5", "http://10.0.0.5", true}},
      {"http://[fd00::5]:3000", ports("3001", "3000"), {"http://[fd00::5]:3001", "http://[fd00::5]:3000", true}},
      {" HTTPS://Bücher.Example:8443/app?x=1#f ", ports("8443", "9443"),
       {"https://xn--bcher-kva.example:8443", "https://xn--bcher-kva.example:9443", true}},
      {"https://10.0.0.5:65535", ports("65535", "8080.0"), {"https://10.0.0.5:65535", "https://10.0.0.5:8080", true}},
      {"https://10.0.0.5:3000", ports("3000.0", "-0"), {"https://10.0.0.5:3000", "https://10.0.0.5:3000", false}},
  };
  for (const auto& c : cases) {
    FakeFetcher fetcher(c.fetched);
    const auto got = discover(fetcher, c.address);
    ASSERT_TRUE(got) << c.address;
    EXPECT_EQ(*got, c.expect) << c.address << " -> " << got->bridge_url << " " << got->web_url;
  }
}

TEST(Discovery, UnusablePortsOrRepliesStayAtTheOrigin) {
  const char* bad_ports[] = {"0", "65536", "1.5", "-80", R"("8080")", "null", "true", "[443]", "1e10"};
  std::vector<Expected<FetchResponse>> outcomes;
  // Each bad value is tried on both sides, paired with 8443, the port of the address used below.
  // The good half would match, so the fallback can come from nothing but the bad half.
  for (const char* p : bad_ports) {
    outcomes.push_back(ports(p, "8443"));
    outcomes.push_back(ports("8443", p));
  }
  // The 404 and 302 replies carry ports that would match, so their status alone rules them out.
  // The other bodies fail by their shape: text after the document, an outer list, ports outside
  // data, or member names in the wrong case.
  const Expected<FetchResponse> replies[] = {
      unexpected(std::string("조회 시간 초과")),
      reply(404, R"({"data": {"apiPort": 443, "webPort": 8443}})"),
      reply(302, R"({"data": {"apiPort": 443, "webPort": 8443}})"),
      reply(200, "not json"),
      reply(200, R"({"data": {"apiPort": 443, "webPort": 8443}} trailing)"),
      reply(200, R"([{"data": {"apiPort": 443, "webPort": 8443}}])"),
      reply(200, R"({"apiPort": 443, "webPort": 8443})"),
      reply(200, R"({"data": [443, 8443]})"),
      reply(200, R"({"data": 443})"),
      reply(200, R"({"data": {"apiport": 443, "webport": 8443}})"),
      reply(200, ""),
  };
  outcomes.insert(outcomes.end(), std::begin(replies), std::end(replies));
  for (const auto& outcome : outcomes) {
    FakeFetcher fetcher(outcome);
    const auto got = discover(fetcher, "https://10.0.0.5:8443/x");
    ASSERT_TRUE(got);
    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(*got, (ServerEndpoints{"https://10.0.0.5:8443", "https://10.0.0.5:8443", false}))
        << (outcome ? outcome->body : outcome.error());
  }
}

TEST(Discovery, DocumentComesFromTheOriginOnce) {
  FakeFetcher fetcher(ports("443", "8443"));
  // The no-break space, the byte-order mark and the newline around the address are trimmed, and
  // user info, path, query and fragment do not reach the fetched URL.
  ASSERT_TRUE(discover(fetcher, "\u00A0\uFEFFhttps://user:pw@10.0.0.5/app?x=1#top\n"));
  EXPECT_EQ(fetcher.urls, std::vector<std::string>{"https://10.0.0.5/api/desktop/config"});
}

TEST(Discovery, BodyEncodingQuirks) {
  // A byte-order mark before the document, and invalid UTF-8 inside one of its strings.
  for (const std::string body : {"\xEF\xBB\xBF{\"data\": {\"apiPort\": 3001, \"webPort\": 3000}}",
                                 "{\"note\": \"\xC3\x28\xFF\", \"data\": {\"apiPort\": 3001, \"webPort\": 3000}}",
                                 " \r\n\t{\"data\": {\"webPort\": 3000, \"apiPort\": 3001}} \n"}) {
    FakeFetcher fetcher(reply(200, body));
    const auto got = discover(fetcher, "http://10.0.0.5:3000");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (ServerEndpoints{"http://10.0.0.5:3001", "http://10.0.0.5:3000", true})) << body;
  }
  // 0xC3 opens a two-byte sequence, but 0x28 is a plain parenthesis and cannot continue it. So
  // 0xC3 alone becomes U+FFFD and the parenthesis stays.
  const auto json = endpoints::body_json("\"\xC3\x28\"");
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "\uFFFD(");
  // One byte-order mark is dropped; a second one, or the first two bytes of one, is not JSON.
  EXPECT_FALSE(endpoints::body_json("\xEF\xBB\xBF\xEF\xBB\xBF{}"));
  EXPECT_FALSE(endpoints::body_json("\xEF\xBB"));
}

TEST(Discovery, InvalidAddressesFetchNothing) {
  for (const char* address : {"ws://10.0.0.5", "wss://10.0.0.5", "ftp://10.0.0.5", "10.0.0.5:3000", "", "  ",
                              " ws://10.0.0.5 ", "https://", "\u0085https://10.0.0.5"}) {
    FakeFetcher fetcher(ports("443", "8443"));
    const auto got = discover(fetcher, address);
    ASSERT_FALSE(got) << address;
    // The message quotes the address as given, with its spaces. U+0085 in front is not trimmed,
    // unlike the no-break space, and makes the address invalid.
    EXPECT_EQ(got.error(), std::string("서버 주소가 올바르지 않습니다: ") + address);
    EXPECT_TRUE(fetcher.urls.empty()) << address;
  }
}

TEST(Discovery, ResolveWithoutConfig) {
  // Without a config the origin serves for both URLs: the host is lowercased, and :80 is dropped
  // as the default port of http.
  const auto got = endpoints::resolve_endpoints(" http://Example.COM:80/x ", nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ServerEndpoints{"http://example.com", "http://example.com", false}));
  const auto bad = endpoints::resolve_endpoints(" nope ", nlohmann::json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "서버 주소가 올바르지 않습니다:  nope ");
}

}  // namespace
}  // namespace qvn
