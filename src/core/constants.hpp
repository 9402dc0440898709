#pragma once
// Fixed values and texts of the tool core: the refusals dispatch answers itself, the labels of its
// gated steps, its default limits and the code-navigation time budget.

#include <cstdint>
#include <string>
#include <string_view>

namespace qvn::constants {

// Limits a core starts with until the host stores its own.
inline constexpr std::uint64_t kDefaultFsMs = 15000;
inline constexpr std::uint64_t kDefaultCodeNavMs = 15000;
inline constexpr std::uint64_t kDefaultDiagMs = 15000;

// Permits of a folder's two gates.
inline constexpr std::size_t kGeneralGatePermits = 4;
inline constexpr std::size_t kCodeNavGatePermits = 2;

inline constexpr std::string_view kBadFieldPrefix = "요청 필드 형식이 올바르지 않습니다: ";
inline constexpr std::string_view kUnsupportedPrefix = "지원하지 않는 kind: ";
inline constexpr std::string_view kNoExecHost = "exec 호스트가 설정되지 않았습니다";
inline constexpr std::string_view kExecRefused = "사용자가 명령 실행을 거부했습니다";
inline constexpr std::int32_t kExecRefusedCode = 126;
inline constexpr std::string_view kNoCommand = "실행할 명령이 없습니다";
// Followed by the label of the deny-list rule that matched.
inline constexpr std::string_view kDeniedPrefix = "위험 명령으로 차단됨: ";
// The byte cap of each output stream of an exec command.
inline constexpr std::uint64_t kExecMaxOutput = 1048576;
inline constexpr std::string_view kNoBrowser =
    "이 디바이스는 브라우저를 쓸 수 없습니다(전용 프로필 미설정 또는 Chrome 없음)";
inline constexpr std::string_view kRootNotUtf8 =
    "연결 폴더의 실제 경로가 UTF-8이 아니어서 연결할 수 없습니다: ";

// Label of the gated check of a request's `folder`.
inline constexpr std::string_view kFolderCheckLabel = "실행 폴더 확인";

// Why a command was stopped before it ended by itself.
enum class StopKind : std::uint8_t { Time, Cap };

// The notice appended to a stopped command's standard error. The time notice names the limit in
// whole seconds, rounded up and at least 1; the cap notice always names 1 MB.
std::string exec_stop_notice(StopKind kind, std::uint64_t timeout_ms);

// The code-navigation budget: the smaller of four fifths of the file-system timeout and the
// code-navigation limit. The multiplication saturates, so a huge file-system timeout still gives
// a budget instead of wrapping around to a small one.
std::uint64_t code_nav_budget_ms(std::uint64_t code_nav_ms, std::uint64_t fs_ms);

}  // namespace qvn::constants
