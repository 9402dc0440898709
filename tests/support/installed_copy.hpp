#pragma once
// An installed copy of the application in a temporary home, as the updater and its replace script
// find it: the installed folder with its program and a marker, the support folder, a record folder
// where the tests' programs and shims note what happened (holding, as "needle", the key they look
// for in every process), and a zenity shim that appends each alert's arguments to record/alert.

#include <filesystem>
#include <string>

namespace qvn::test {

class InstalledCopy {
 public:
  // Makes `root`/record and `root`/shims and places the home at `root`/home (nothing installed).
  InstalledCopy(const std::filesystem::path& root, const std::string& key);

  // Places the home at `home`: where the installed folder and the support folder are.
  void place(const std::filesystem::path& home);
  // Installs the old version: `program` as bin/qvn-companion and share/marker "old".
  void install(const std::string& program) const;
  // A tar archive at `out` of `folder` holding `program` (with `mode`) as bin/qvn-companion,
  // share/marker "new" and, when given, share/payload.
  void image(const std::filesystem::path& out, const std::string& folder, const std::string& program,
             std::filesystem::perms mode = std::filesystem::perms::owner_all, const std::string& payload = "") const;

  std::filesystem::path home;
  std::filesystem::path app;      // home/.local/opt/Quorvane Code.app
  std::filesystem::path support;  // the application's support folder in home
  std::filesystem::path record;
  std::filesystem::path shims;    // put first on PATH

 private:
  std::filesystem::path root_;
};

// Writes a file (and its folders) with `mode`.
void write_file(const std::filesystem::path& path, const std::string& text,
                std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

}  // namespace qvn::test
