/*
 * Pins two string functions over server addresses with tables of typed input and expected answer.
 * One reduces an address to scheme, host and written port or refuses it; the other tells whether
 * an address sends plain http to another machine. Rows share no state, so they can be added or
 * moved freely.
 */
#include "app/server_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvn::app {
namespace {

TEST(ServerAddress, NormalFormKeepsSchemeHostAndWrittenPortOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  HTTPS://127.0.0.1:8443/path?q  ", "https://127.0.0.1:8443"},
      {"  https://10.0.0.5:8443/x  ", "https://10.0.0.5:8443"},
      {"http://[::1]:52416", "http://[::1]:52416"},
      {"http://x:80", "http://x:80"},  // an explicit default port stays
      {"https://user:pw@Svc.Example/a#f", "https://Svc.Example"},  // host as written
      {"http://x:", "http://x"},
      {"\u00a0http://x\n", "http://x"},
      {"ftp://x", std::nullopt},
      {"localhost:52416", std::nullopt},
      {"http://", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://x:99999", std::nullopt},
      {"http://x:8a", std::nullopt},
      {"http://a b", std::nullopt},
      {"http://[::1", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(normalizeServer(input), want) << input;
}

TEST(ServerAddress, PlainRemoteHttpIsHttpToAnotherMachine) {
  // Loopback names match in either case. Text that is no usable address gives false, not an error.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://192.168.0.2:52416", true}, {"HTTP://Example.com", true},    {"http://localhost:52416", false},
      {"http://LOCALHOST", false},        {"http://127.0.0.1:1", false},   {"http://[::1]:52416", false},
      {"https://192.168.0.2", false},     {"not a url", false},            {"http://", false},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(isPlainRemoteHttp(input), want) << input;
}

}  // namespace
}  // namespace qvn::app
