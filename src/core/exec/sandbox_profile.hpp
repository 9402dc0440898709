#pragma once
// The two sandbox profile texts of a connected folder (the exec variant for shell commands, the
// tool variant for developer tools) and the read scope of the tool variant. Pure string and path
// functions: nothing here touches the file system.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/exec/exec_types.hpp"

namespace qvn {

// What a developer tool may read besides the defaults, as gathered from the host.
struct ReadInputs {
  std::vector<std::string> dirs;      // version-manager folders named by the environment
  std::vector<std::string> files;     // configuration files git reads for the repository
  std::optional<std::string> extra;   // the repository's top level when the folder lies below it
  std::string user_dirs_file;         // the desktop's user-dirs.dirs, naming localised user folders
};

// The same after rebasing onto the real home folder, following links and resolving real paths.
struct ToolRead {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  std::optional<std::string> extra;
  // The desktop's own names of the private user folders (for example "~/문서"), kept private
  // beside the English ones.
  std::vector<std::string> user_dirs;
};

struct Profiles {
  std::string exec;
  std::string tool;
  ReadScope scope;
};

}  // namespace qvn

namespace qvn::sandbox_profile {

// Folders (home-relative) the user keeps private; listing and reading them is denied.
inline constexpr std::array<std::string_view, 15> PRIVACY_DIRS = {
    "Desktop", "Documents", "Downloads", "Pictures", "Music", "Movies", "Library/Mobile Documents",
    "Library/CloudStorage", "Library/Photos", "Library/Containers", "Library/Group Containers",
    "Library/Daemon Containers", "Library/Application Support/AddressBook", "Library/Calendars",
    "Library/Reminders"};

// Tool installations and version-manager files developer tools need to read in the home folder.
inline constexpr std::array<std::string_view, 43> TOOL_LOCATIONS = {
    ".gitconfig", ".config/git", ".config/mise", ".config/mise.toml", ".mise.toml", "mise.toml",
    ".mise.local.toml", "mise.local.toml", ".mise", "mise", ".tool-versions", ".nvmrc", ".node-version",
    ".python-version", ".local/share/mise", ".local/state/mise", ".cache/mise", "Library/Caches/mise", ".nvm",
    ".volta", ".fnm", ".local/share/fnm", "Library/Application Support/fnm", ".local/state/fnm_multishells",
    ".asdf", ".asdfrc", ".nodenv", "n", "Library/pnpm", ".pyenv", ".local/share/uv/python", ".rye",
    "miniconda3", "anaconda3", "miniforge3", "mambaforge", "micromamba", "opt/anaconda3", "opt/miniconda3",
    ".conda", "Library/Python", ".local/lib", ".local/bin"};

// The entries of user-dirs.dirs that name the folders PRIVACY_DIRS holds in English.
inline constexpr std::array<std::string_view, 6> kUserDirKeys = {
    "XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "XDG_DOWNLOAD_DIR", "XDG_PICTURES_DIR", "XDG_MUSIC_DIR", "XDG_VIDEOS_DIR"};

inline constexpr std::array<std::string_view, 4> TEMP_DIRS = {"/private/tmp", "/private/var/folders", "/tmp",
                                                              "/var/folders"};

// Home-relative caches commands may write.
inline constexpr std::array<std::string_view, 9> HOME_CACHES = {
    ".npm", ".cache", "Library/Caches", ".cargo", ".gradle", ".m2", ".yarn", ".pnpm-store", "go/pkg"};

// The support folder is among them: it holds the browser's profile (cookies, stored pages), its
// staging folders, the device id and the key hand-off.
inline constexpr std::array<std::string_view, 8> SECRET_DIRS = {
    ".ssh", ".aws", ".gnupg", ".kube", ".docker", ".config/gcloud", "Library/Keychains",
    "Library/Application Support/QuorvaneCompanion"};

inline constexpr std::array<std::string_view, 24> CREDENTIAL_FILES = {
    ".npmrc", ".yarnrc.yml", ".netrc", ".git-credentials", ".config/git/credentials", ".config/gh",
    ".config/hub", ".config/glab-cli", ".pypirc", ".cargo/credentials", ".cargo/credentials.toml",
    ".gem/credentials", ".m2/settings.xml", ".gradle/gradle.properties", ".composer/auth.json",
    ".config/composer/auth.json", ".config/op", ".terraform.d", ".azure", ".vault-token", ".pgpass", ".my.cnf",
    ".boto", ".s3cfg"};

// Version files of the folders between the connected folder and the home folder, in this order.
inline constexpr std::array<std::string_view, 12> VERSION_FILES = {
    "mise.toml", ".mise.toml", "mise.local.toml", ".mise.local.toml", ".config/mise.toml", ".config/mise",
    ".mise", "mise", ".tool-versions", ".nvmrc", ".node-version", ".python-version"};

// The tool variant's re-allowed reads: folders with everything below them, and single files.
struct ToolAllow {
  std::vector<std::string> subpaths;
  std::vector<std::string> literals;
};

// A double-quoted profile string: backslashes doubled, double quotes escaped, nothing else.
std::string sbq(std::string_view path);
// "(subpath Q)" for every table entry joined onto the home folder, separated by one blank.
std::string sb_sub(std::string_view home, std::span<const std::string_view> table);
// The normalised path without trailing "/" ("/" when nothing is left).
std::string literal_path(std::string_view path);
// True when a equals b or lies below it, compared on their literal paths (byte-exact).
bool within(std::string_view a, std::string_view b);
// Whether p may be re-opened for reading: never the home folder, a folder above it or a privacy
// folder; in strict mode also nothing outside the home folder or inside a privacy folder.
bool read_guard(std::string_view home, std::string_view p, bool lenient);
// The strict guard used when gathering the tool variant's extra folders and files.
bool guarded_extra(std::string_view home, std::string_view p);
// The paths that pass the strict guard, first occurrences only, in input order.
std::vector<std::string> dedupe(std::string_view home, const std::vector<std::string>& paths);
ToolAllow tool_allow(std::string_view root, std::string_view home, const ToolRead& read);
// Paths readable again in both variants: the folder, its trusted git folders, the extra root.
std::vector<std::string> reopen(std::string_view root, const std::optional<GitPaths>& trusted, std::string_view home,
                                const std::optional<std::string>& extra);
// The line denying writes to a git folder's hooks, configuration and structural entries.
std::optional<std::string> git_deny_line(const GitPaths& g);
// Whether a link at p may be followed while gathering tool folders: never inside the folder, a
// trusted git folder or a writable area.
bool link_followable(std::string_view home, std::string_view root, const std::vector<std::string>& dirs,
                     std::string_view p);
ReadScope tool_read_scope(std::string_view root, const std::optional<GitPaths>& trusted, std::string_view home,
                          const ToolRead& read);
// Whether the tool variant lets p be read.
bool reachable(const ReadScope& scope, std::string_view p);

// The private user folders a user-dirs.dirs text names ("$HOME/..." joined onto home, or
// absolute), in the order written; the home folder itself, folders above it and the English
// names already kept private are left out.
std::vector<std::string> parse_user_dirs(std::string_view text, std::string_view home);

// One profile text; home is the real home folder, `tool` selects the tool variant.
std::string build_sandbox_profile_with(std::string_view root, const std::optional<GitPaths>& trusted,
                                       const std::vector<GitPaths>& protected_dirs, std::string_view home, bool tool,
                                       const ToolRead& read);

}  // namespace qvn::sandbox_profile
