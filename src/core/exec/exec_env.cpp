#include "core/exec/exec_env.hpp"

#include <algorithm>

namespace qvn::exec_env {

namespace {

constexpr std::array<std::string_view, 10> kPosixNames = {
    "HOME", "USER", "TERM", "LANG", "SHELL", "TMPDIR", "LOGNAME", "LANGUAGE", "COLORTERM", "TZ",
};

// Lower case already, for comparison with lower-cased names.
constexpr std::array<std::string_view, 18> kWindowsNames = {
    "systemroot",   "windir",       "systemdrive", "comspec",      "pathext",           "temp",
    "tmp",          "userprofile",  "username",    "homedrive",    "homepath",          "appdata",
    "localappdata", "programdata",  "programfiles", "programfiles(x86)", "number_of_processors", "os",
};

template <typename Names>
bool listed(const Names& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool kept(std::string_view name, std::uint8_t platform, std::span<const std::string_view> extras) {
  if (platform == kPlatformWindows) return listed(kWindowsNames, ascii_lower(name));
  return listed(kPosixNames, name) || (name.size() >= 3 && name.starts_with("LC_")) || listed(extras, name);
}

}  // namespace

// The Windows names are ASCII, and the only non-ASCII letter whose lower case is ASCII is the
// Kelvin sign (to "k", which none of them holds), so ASCII lower-casing decides the same.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::map<std::string, std::string> build_exec_env(const EnvPairs& pairs, std::string_view path,
                                                  std::uint8_t platform,
                                                  std::span<const std::string_view> extras) {
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : pairs) {
    if (kept(name, platform, extras)) env[name] = value;
  }
  env["PATH"] = std::string(path);
  return env;
}

}  // namespace qvn::exec_env
