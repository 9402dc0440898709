/*
 * Builds a pretend installation, and the archives to update it from, under one root folder. The
 * constructor makes the record and shim folders and sets the first home. After that, install
 * writes to wherever place last pointed, while image works in a scratch folder under the root and
 * leaves the installed copy alone.
 */
#include "installed_copy.hpp"

#include <fstream>
#include <stdexcept>

#include "app/update_script.hpp"
#include "child_process.hpp"

namespace qvn::test {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written before the
  // mode is set.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

InstalledCopy::InstalledCopy(const fs::path& root, const std::string& key)
    : record(root / "record"), shims(root / "shims"), root_(root) {
  fs::create_directories(record);
  write_file(record / "needle", key);
  write_file(shims / "zenity", "#!/bin/bash\nprintf '%s\\n' \"$@\" >>" + app::shell_word((record / "alert").string()) + "\n",
             fs::perms::owner_all);
  place(root / "home");
}

void InstalledCopy::place(const fs::path& at) {
  home = at;
  app = home / ".local/opt/Quorvane Code.app";
  support = home / "Library/Application Support/QuorvaneCompanion";
}

void InstalledCopy::install(const std::string& program) const {
  write_file(app / "bin/qvn-companion", program, fs::perms::owner_all);
  write_file(app / "share/marker", "old");
}

void InstalledCopy::image(const fs::path& out, const std::string& folder, const std::string& program, fs::perms mode,
                          const std::string& payload) const {
  const fs::path src = root_ / "image-src";
  // Cleared first, so a folder or payload from an earlier call cannot slip into this archive.
  fs::remove_all(src);
  write_file(src / folder / "bin/qvn-companion", program, mode);
  write_file(src / folder / "share/marker", "new");
  if (!payload.empty()) write_file(src / folder / "share/payload", payload);
  if (run_program({"tar", "-cf", out.string(), "-C", src.string(), folder}) != 0)
    throw std::runtime_error("tar could not make " + out.string());
}

}  // namespace qvn::test
