/*
 * Prepares a home folder and starts the companion in it. start_companion writes the settings
 * before the spawn, so that they are in place when the program looks for them, and the environment
 * points HOME and the XDG folders into that home.
 */
#include "companion_run.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

namespace qvn::test {

std::filesystem::path companion_executable() { return std::filesystem::path(QVN_BIN_DIR) / "qvn-companion"; }

std::filesystem::path companion_settings_file(const std::filesystem::path& home) {
  return home / ".config" / "Quorvane" / "com.quorvane.code.json";
}

ChildProcess start_companion(const CompanionSetup& setup) {
  const auto settings = companion_settings_file(setup.home);
  std::filesystem::create_directories(settings.parent_path());
  nlohmann::json values{{"server", setup.server}};
  if (!setup.rememberedFolders.empty()) values["lastFolders"] = setup.rememberedFolders;
  // The temporary stream closes at the end of this statement, so the file is fully written before
  // the child starts.
  std::ofstream(settings) << values.dump(2);
  std::vector<std::string> env{"HOME=" + setup.home.string(),
                               "XDG_CONFIG_HOME=" + (setup.home / ".config").string(),
                               "XDG_DATA_HOME=" + (setup.home / ".local/share").string(),
                               "XDG_CACHE_HOME=" + (setup.home / ".cache").string()};
  if (setup.apiKey) env.push_back("QVN_COMPANION_API_KEY=" + *setup.apiKey);
  if (setup.folder) env.push_back("QVN_COMPANION_FOLDER=" + setup.folder->string());
  env.insert(env.end(), setup.extraEnv.begin(), setup.extraEnv.end());
  // ChildProcess cannot be copied or moved; returning it as a temporary builds it directly in the
  // caller's object.
  return ChildProcess({setup.executable.value_or(companion_executable()).string()}, env, true);
}

}  // namespace qvn::test
