/*
 * Collects a shell command's standard output through popen; the unique_ptr calls pclose on return,
 * which also waits for the command to end.
 */
#include "command_output.hpp"

#include <array>
#include <cstdio>
#include <memory>

namespace qvn::test {

std::string command_output(const std::string& command) {
  std::string out;
  const std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  return out;
}

}  // namespace qvn::test
