/*
 * Checks how a request address is put together. parse_base accepts or refuses the server address
 * and trims its trailing slashes; build_url then joins that base with the path, path values and
 * query of a Prepared. Results are compared as serialised URLs or as exact error values, so
 * normalisation, percent-encoding and messages are all pinned.
 */
#include "api/endpoints.hpp"

#include <gtest/gtest.h>

#include "api/client.hpp"

namespace qvn {
namespace {

// On failure an empty Url is returned after the failure is recorded, so the remaining rows still
// run.
Url base(std::string_view text) {
  auto b = endpoints::parse_base(text);
  EXPECT_TRUE(b) << text;
  return b ? *b : Url{};
}

TEST(ApiBase, AcceptedAddressesLoseTrailingSlashes) {
  // A bare host keeps one slash because an http URL cannot have an empty path; a longer path loses
  // all its trailing ones. The parser also drops the default port 443, lower-cases the scheme and
  // turns the host into its ASCII form.
  const std::pair<const char*, const char*> cases[] = {
      {"https://tasks.example.com", "https://tasks.example.com/"},
      {"https://tasks.example.com/", "https://tasks.example.com/"},
      {"https://tasks.example.com///", "https://tasks.example.com/"},
      {"http://127.0.0.1:8080/svc/", "http://127.0.0.1:8080/svc"},
      {"http://h/svc//", "http://h/svc"},
      {"https://h:443/a/b/", "https://h/a/b"},
      {"HTTPS://Bücher.Example/", "https://xn--bcher-kva.example/"},
      {"http://[::1]:9000", "http://[::1]:9000/"},
      // The URL parser's own trimming of C0 controls and spaces applies, nothing more.
      {"  https://h/x \n", "https://h/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base(in).href(), out) << in;
}

TEST(ApiBase, RefusedAddresses) {
  // An empty query or fragment is refused as well: the bare ? or # is enough. The no-break space
  // is not among the characters the parser trims, so that address has no valid scheme.
  const char* cases[] = {
      "", "tasks.example.com", "ftp://h/", "ws://h/", "file:///tmp", "http://", "https://u@h/",
      "https://u:p@h/", "https://:p@h/", "https://h/?", "https://h/?a=1", "https://h/#", "https://h/#top",
      "\u00A0https://h/", "mailto:x@y",
  };
  for (const char* text : cases) {
    const auto r = endpoints::parse_base(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), ApiError::invalid_input("서버 주소가 올바르지 않습니다")) << text;
  }
}

TEST(ApiUrl, TaskRequestsUnderTheBasePath) {
  // A failure is turned into text, so a mismatch prints the error message beside the expected
  // address.
  const auto href = [](std::string_view b, const Prepared& p) {
    auto u = endpoints::build_url(base(b), p);
    return u ? u->href() : "error: " + u.error().text();
  };
  const auto list = client::req_list_tasks(std::nullopt, std::nullopt);
  EXPECT_EQ(href("https://h", list), "https://h/api/agent-tasks?executor=local");
  EXPECT_EQ(href("https://h/svc/", list), "https://h/svc/api/agent-tasks?executor=local");
  EXPECT_EQ(href("http://h:8080/a/b//", client::req_get_task("t-1")), "http://h:8080/a/b/api/agent-tasks/t-1");
  // Query values use form encoding, where a space becomes +. In a path value it becomes %20, as
  // the next test shows.
  EXPECT_EQ(href("https://h", client::req_list_tasks("dev 1", "a&b=c/é")),
            "https://h/api/agent-tasks?executor=local&deviceId=dev+1&status=a%26b%3Dc%2F%C3%A9");
}

TEST(ApiUrl, PathValuesStayOneSegment) {
  // The percent sign must itself be encoded: URL parsers treat %2e as a dot segment and would drop
  // it. The backslash is encoded because they read it as a slash in http addresses.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b", "a%2Fb"},
      {"a\\b", "a%5Cb"},
      {"%2e", "%252e"},
      {"...", "..."},
      {"a b\"#<>?`{}", "a%20b%22%23%3C%3E%3F%60%7B%7D"},
      {"한", "%ED%95%9C"},
      {"\x01\x7F", "%01%7F"},
      {"a:b@c;d=e&f+g$h,i!j'k(l)m*n~o|p[q]r^s", "a:b@c;d=e&f+g$h,i!j'k(l)m*n~o|p[q]r^s"},
  };
  const Url b = base("https://h/");
  for (const auto& [value, encoded] : cases) {
    const auto u = endpoints::build_url(b, client::req_get_task(value));
    ASSERT_TRUE(u) << value;
    EXPECT_EQ(u->pathname(), std::string("/api/agent-tasks/") + encoded);
    // The three segments are api, agent-tasks and the value.
    EXPECT_EQ(u->path_segments().size(), 3u) << value;
  }
}

TEST(ApiUrl, RefusedPathValues) {
  const Url b = base("https://h/");
  // Encoding could not rescue the dots, since their percent forms count as dot segments too.
  for (const char* value : {"", ".", ".."}) {
    const auto u = endpoints::build_url(b, client::req_get_task(value));
    ASSERT_FALSE(u) << value;
    EXPECT_EQ(u.error(), ApiError::invalid_input("경로 값이 올바르지 않습니다"));
  }
  // Entry 9 takes two values, entry 3 none.
  Prepared decision(9);
  decision.param("a1");
  const auto few = endpoints::build_url(b, decision);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error(), ApiError::invalid_input("경로 값이 모자랍니다"));
  // param appends, so the same object now holds both values, and they fill the path in the order
  // they were added.
  decision.param("approve");
  const auto two = endpoints::build_url(b, decision);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->pathname(), "/api/agent-tasks/approvals/a1/approve");

  Prepared list = client::req_list_tasks(std::nullopt, std::nullopt);
  list.param("x");
  const auto many = endpoints::build_url(b, list);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), ApiError::invalid_input("경로 값이 너무 많습니다"));
}

}  // namespace
}  // namespace qvn
