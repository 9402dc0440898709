/*
 * Checks how page addresses are built from a base address and a task id, and which schemes count
 * as web addresses.
 */
#include "app/web_pages.hpp"

#include <gtest/gtest.h>

namespace qvn::app {
namespace {

TEST(WebPages, ATaskIdStaysOneValueOfItsPage) {
  EXPECT_EQ(task_page("https://w.example", "abc-123"), "https://w.example/agent-tasks?task=abc-123");
  // Left unescaped, "&" would start a second parameter and "#" would cut the id short.
  EXPECT_EQ(task_page("https://w.example", "../x?y=1&z#f"), "https://w.example/agent-tasks?task=..%2Fx%3Fy%3D1%26z%23f");
  // 한 becomes its three UTF-8 bytes, ED 95 9C.
  EXPECT_EQ(task_page("https://w.example", "a b/한"), "https://w.example/agent-tasks?task=a%20b%2F%ED%95%9C");
  EXPECT_EQ(api_access_page("http://127.0.0.1:5001"), "http://127.0.0.1:5001/api-access");
}

TEST(WebPages, OnlyHttpAndHttpsAreWebAddresses) {
  for (const char* yes : {"http://x", "HTTPS://x.example/a?b", "http://127.0.0.1:5001/api-access"}) EXPECT_TRUE(is_web_address(yes)) << yes;
  // The last entry has an accepted scheme but no host.
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "x-scheme:open", "/relative", "", "http://"})
    EXPECT_FALSE(is_web_address(no)) << no;
}

}  // namespace
}  // namespace qvn::app
