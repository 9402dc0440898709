#pragma once
// Moving a finished download from the staging folder into the working folder: under a free name
// (the suggested one, else numbered "name (n).ext"), inside the folder scope and outside the
// protected git paths, as a hard link when the two folders share a file system and as a copy
// otherwise. The staged file is removed whatever the outcome. Blocking.

#include <string>
#include <string_view>

#include "browser/downloads.hpp"
#include "core/fs/folder.hpp"
#include "core/fs/git_guard.hpp"

namespace qvn::download_place {

inline constexpr int MAX_NAME_ATTEMPTS = 100;
inline constexpr std::string_view kNotRegular =
    "다운로드 대기 파일이 보통 파일이 아니거나 다른 곳에 연결돼 있어 저장하지 않았습니다";
inline constexpr std::string_view kTooManyNames = "같은 이름의 파일이 너무 많아 저장하지 않았습니다: ";

// The file name a suggested name is saved under: "download" for an empty name, "." or "..", or
// one holding NUL, "/" or "\".
std::string file_name(std::string_view suggested);

// The n-th candidate of a name: the name itself for 0, else "stem (n)ext".
std::string candidate(const std::string& name, int n);

// Places the staged file in `working`, beneath its descriptor: the folder's path is never looked
// up again, so a folder renamed or replaced by a link meanwhile leads the file nowhere else.
PlaceOutcome place_download(const Folder& working, const GitGuard& guard, std::string_view suggested,
                            const std::string& staged);

}  // namespace qvn::download_place
