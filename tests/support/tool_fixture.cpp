#include "support/tool_fixture.hpp"

#include <fstream>

namespace qvn::test {

namespace fs = std::filesystem;

void write_script(const fs::path& path, std::string_view body) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the script is flushed and closed before its permissions change.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

ToolEnv tools_on(std::string path, ToolSandbox sandbox, std::string launcher) {
  ToolEnv env;
  // Copies path before the next line moves it.
  env.env = {{"PATH", path}};
  env.path = std::move(path);
  env.sandbox = std::move(sandbox);
  env.launcher = std::move(launcher);
  return env;
}

// exec makes the tool's exit status the launcher's own, and the quoted "$@" keeps arguments with
// spaces whole.
void write_passthrough_launcher(const fs::path& path) { write_script(path, "shift 2\nexec \"$@\""); }

namespace {

std::string first_existing(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    std::error_code ec;
    // A candidate that cannot be checked counts as missing.
    if (fs::exists(c, ec)) return fs::canonical(c, ec).string();
  }
  return {};
}

}  // namespace

std::string tsc_program() {
  return first_existing({"/usr/share/nodejs/typescript/bin/tsc", "/usr/lib/nodejs/typescript/bin/tsc", "/usr/bin/tsc"});
}

std::string system_python() { return first_existing({"/usr/bin/python3"}); }

}  // namespace qvn::test
