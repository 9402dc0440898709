#pragma once
// Where the Qt tests leave their screenshots: build/<preset>/artefacts.

#include <filesystem>
#include <string>

namespace qvn::test {

inline std::filesystem::path artefact(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(QVN_BIN_DIR).parent_path() / "artefacts";
  std::filesystem::create_directories(dir);
  return dir / name;
}

}  // namespace qvn::test
