/*
 * Pins down the decisions made before an update is offered: which of two version strings is newer,
 * whether a release description may be used, and whether an address counts as a secure origin.
 * Each test walks a table and prints the failing entry. Comparing versions is lenient about odd
 * input, while accepting a release is strict, so a string that isNewer can read may still be
 * refused by decide.
 */
#include "app/update_choice.hpp"

#include <gtest/gtest.h>

namespace qvn::app {
namespace {

using Json = nlohmann::json;
using Kind = UpdateChoice::Kind;

TEST(UpdateChoice, IsNewerComparesPiecesAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Pieces compare as numbers, so 1.10 beats 1.9. Missing pieces count as 0, which makes 1.2 and
  // 1.2.0 equal, and so do pieces that are no number or do not fit 64 bits: the twenty nines are
  // not newer than 1. Empty pieces are skipped: "1..2" reads as 1.2 and beats 1.1.
  const Case cases[] = {
      {"1.10", "1.9", true},        {"1.9", "1.10", false},     {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},      {"2", "1.9.9", true},       {"1.0.1", "1.0-beta", true},
      {"1.0", "1.0", false},        {"1..2", "1.1", true},      {".1", "0.0", true},
      {"+2", "1", true},            {"+-2", "0", false},        {"-1", "0", false},
      {"0.0.0", "", false},         {"1", "", true},            {"99999999999999999999", "1", false},
      {"9223372036854775807", "9223372036854775806", true},     {"1.a", "1.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdateChoice::isNewer(c.a, c.b), c.newer) << c.a << " than " << c.b;
}

TEST(UpdateChoice, DecideAcceptsOnlyAWholeValidRelease) {
  const std::string sha(64, 'a');
  // The parameters are Json rather than strings so that a case can put in a wrong type, such as
  // the number 13 as version.
  const auto release = [&](Json version, Json file, Json digest) {
    return Json{{"linux-x86_64", {{"version", version}, {"file", file}, {"sha256", digest}}}};
  };
  struct Case {
    const char* name;
    Json payload;
    UpdateChoice expect;
  };
  // An empty `{}` expects the default choice, which is what malformed input gives; a valid release
  // that is not newer gives upToDate instead. Fields must match as a whole, so a trailing line
  // feed is refused, and "+1.3" is refused although isNewer accepts a sign.
  const Case cases[] = {
      {"newer", release("1.3.0", "Quorvane-Code-1.3.0.tar.gz", sha),
       {Kind::available, "1.3.0", "Quorvane-Code-1.3.0.tar.gz", sha}},
      {"plain tar", release("1.3.0", "Quorvane-Code-1.3.0-linux-x86_64.tar", sha),
       {Kind::available, "1.3.0", "Quorvane-Code-1.3.0-linux-x86_64.tar", sha}},
      {"xz", release("1.3.0", "Quorvane-Code-1.3.0.tar.xz", sha), {Kind::available, "1.3.0", "Quorvane-Code-1.3.0.tar.xz", sha}},
      {"uppercase digest kept", release("2", "Quorvane-Code-2.tar.gz", std::string(64, 'F')),
       {Kind::available, "2", "Quorvane-Code-2.tar.gz", std::string(64, 'F')}},
      {"a disk image", release("1.3", "Quorvane-Code-1.3.dmg", sha), {}},
      {"other compression", release("1.3", "Quorvane-Code-1.3.tar.zip", sha), {}},
      {"only another platform's entry",
       Json{{"macos", {{"version", "9"}, {"file", "Quorvane-Code-9.tar.gz"}, {"sha256", sha}}}}, {}},
      {"same", release("1.2.0", "Quorvane-Code-1.2.0.tar.gz", sha), {Kind::upToDate}},
      {"older", release("1.1", "Quorvane-Code-1.1.tar.gz", sha), {Kind::upToDate}},
      {"folder part", release("1.3", "x/Quorvane-Code-1.3.tar.gz", sha), {}},
      {"slash inside", release("1.3", "Quorvane-Code-a/../b.tar.gz", sha), {}},
      {"no .tar", release("1.3", "Quorvane-Code-1.3.gz", sha), {}},
      {"nothing between", release("1.3", "Quorvane-Code-.tar.gz", sha), {}},
      {"63 digits", release("1.3", "Quorvane-Code-1.3.tar.gz", std::string(63, 'a')), {}},
      {"not hex", release("1.3", "Quorvane-Code-1.3.tar.gz", std::string(63, 'a') + "g"), {}},
      {"line feed after version", release("1.3\n", "Quorvane-Code-1.3.tar.gz", sha), {}},
      {"line feed after file", release("1.3", "Quorvane-Code-1.3.tar.gz\n", sha), {}},
      {"line feed after digest", release("1.3", "Quorvane-Code-1.3.tar.gz", sha + "\n"), {}},
      {"version shape", release("1.3.", "Quorvane-Code-1.3.tar.gz", sha), {}},
      {"version sign", release("+1.3", "Quorvane-Code-1.3.tar.gz", sha), {}},
      {"number version", release(13, "Quorvane-Code-1.3.tar.gz", sha), {}},
      {"missing member", Json{{"linux-x86_64", {{"version", "1.3"}, {"file", "Quorvane-Code-1.3.tar.gz"}}}}, {}},
      {"entry not an object", Json{{"linux-x86_64", "1.3"}}, {}},
      {"no entry", Json{{"linux", {}}}, {}},
      {"payload not an object", Json::array(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdateChoice::decide(&c.payload, "1.2.0"), c.expect) << c.name;
  // A null pointer stands for having no payload and gives the same default choice as a malformed
  // one.
  EXPECT_EQ(UpdateChoice::decide(nullptr, "1.2.0"), UpdateChoice{});
}

TEST(UpdateChoice, SecureOrigins) {
  const std::pair<const char*, bool> cases[] = {
      {"https://updates.example.com", true}, {"https://10.0.0.5:8443/x", true}, {"http://localhost", true},
      {"http://localhost:3000", true},       {"http://LOCALHOST:3000", true},    {"http://127.0.0.1:8080", true},
      {"ws://127.0.0.1", true},              {"http://example.com", false},      {"http://127.0.0.2", false},
      {"http://[::1]:80", false},            {"file:///etc/passwd", false},      {"not a url", false},
      {"", false},                           {"HTTPS://example.com", true},
  };
  for (const auto& [address, secure] : cases) EXPECT_EQ(isSecureOrigin(address), secure) << address;
}

}  // namespace
}  // namespace qvn::app
