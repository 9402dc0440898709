#pragma once
// Starting the real qvn-companion executable in a home folder of its own: its settings file names
// the service address, and the key and the folder to connect come through its environment, as a
// user or a developer gives them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace qvn::test {

struct CompanionSetup {
  std::filesystem::path home;  // created if missing
  std::string server;          // the service address stored in the settings
  std::optional<std::string> apiKey;  // QVN_COMPANION_API_KEY; absent: not set (the keyring's key)
  std::optional<std::filesystem::path> folder;  // QVN_COMPANION_FOLDER
  std::vector<std::string> extraEnv;            // more "NAME=value" entries
  std::optional<std::filesystem::path> executable;  // a copy of the program to run instead of the built one
  std::vector<std::string> rememberedFolders;       // the folders connected at launch with the stored key
};

// The built executable.
std::filesystem::path companion_executable();
// The application's settings file under a home folder.
std::filesystem::path companion_settings_file(const std::filesystem::path& home);

// Writes the settings and starts the companion; its log lines (standard error) and output are
// read through the child's pipe.
ChildProcess start_companion(const CompanionSetup& setup);

}  // namespace qvn::test
