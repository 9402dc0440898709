// The whole-process side of the code search benchmark: one "grep" request over a folder, its
// match texts printed one a line, as `rg -n` prints its matches.
//
//   qvn_code_nav_search FOLDER PATTERN [--ignore-case]

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/fs/code_nav.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER PATTERN [--ignore-case]\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  const bool ignore_case = argc > 3 && std::string_view(argv[3]) == "--ignore-case";
  const nlohmann::json fields{{"kind", "code_nav"}, {"op", "grep"}, {"pattern", argv[2]}, {"ignoreCase", ignore_case}};
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(12);
  const qvn::code_nav::StopFn stop = [deadline] { return Clock::now() >= deadline; };
  const auto result = qvn::code_nav::run(base, base, qvn::BridgeMsg::from_json(fields), stop);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 2;
  }
  std::string out;
  for (const auto& line : std::get<std::vector<std::string>>(result->found)) {
    out += line;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
