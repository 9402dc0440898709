#pragma once
// Plainly dangerous commands (privilege escalation, piping downloads into a shell, mass deletion
// of the home or root folder, reading keys and credential files, fork bombs, disk destruction,
// and their Windows counterparts) that the exec route refuses without asking anyone. Every rule
// is applied to every command whatever the platform. Commands are also tested after stripping
// simple disguises: line continuations, terminal escapes, control characters, `$IFS` and empty
// quote pairs.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qvn {

class Regex;

// One rule: an ECMAScript pattern, its flags ("" or "i") and the label shown in the refusal.
struct DenyRule {
  std::string_view pattern;
  std::string_view flags;
  std::string_view label;
};

}  // namespace qvn

namespace qvn::denylist {

// Rules 1 to 9 aim at POSIX shells, 10 to 18 at Windows shells.
inline constexpr std::array<DenyRule, 18> RULES = {{
    {R"re((^|[;&|(]|\s)sudo\s)re", "", "권한 상승(sudo)"},
    {R"re((^|[;&|(]|\s)doas\s)re", "", "권한 상승(doas)"},
    {R"re((curl|wget)\s[^|]*\|\s*(sh|bash|zsh)\b)re", "", "원격 스크립트 직접 실행(pipe-to-shell)"},
    {R"re(\|\s*(sh|bash|zsh)\b)re", "", "파이프-투-셸 실행"},
    {R"re(\brm\s+-\w*\s+(\/|~|\$HOME|\$\{HOME\})(\s|$))re", "", "홈/루트 대량 삭제"},
    {R"re(\.ssh(\/|\b))re", "", "SSH 키 디렉토리 접근"},
    {R"re(id_rsa|id_ed25519|\.aws\/credentials|\.config\/gcloud)re", "", "자격증명 파일 접근"},
    {R"re(:\s*\(\s*\)\s*\{)re", "", "fork bomb"},
    {R"re(\bdd\s+if=|\bmkfs\b|>\s*\/dev\/(disk|sd|rdisk))re", "", "디스크 파괴 연산"},
    {R"re(\b(rd|rmdir)\s+(\/s\b[^&|]*\s)?(\/q\s+)?(\/s\s+)?["']?([a-z]:\\?|%(systemdrive|userprofile|homepath)%\\?)["']?(\s|$))re",
     "i", "드라이브·홈 대량 삭제(rd)"},
    {R"re(\bdel\s+[^&|]*\/s\b[^&|]*["']?([a-z]:\\\*?|%(systemdrive|userprofile)%\\?\*?)["']?(\s|$))re", "i",
     "드라이브·홈 대량 삭제(del)"},
    {R"re(\bremove-item\b[^;|]*-recurse\b[^;|]*\s["']?([a-z]:\\?|\$env:(userprofile|systemdrive)\\?|~\\?)["']?(\s|$))re",
     "i", "드라이브·홈 대량 삭제(Remove-Item)"},
    {R"re(\bformat(\.com)?\s+[a-z]:)re", "i", "디스크 포맷"},
    {R"re(\b(diskpart|bcdedit|cipher\s+\/w)\b)re", "i", "디스크·부팅 설정 변경"},
    {R"re(\breg(\.exe)?\s+(delete|add)\s+["']?hk(lm|ey_local_machine)\b)re", "i", "시스템 레지스트리 변경"},
    {R"re(\b(runas|start-process\b[^;|]*-verb\s+runas)\b)re", "i", "권한 상승(runas)"},
    {R"re(\b(iwr|irm|invoke-webrequest|invoke-restmethod|curl|wget)\b[^|;]*\|\s*(iex|invoke-expression)\b)re", "i",
     "원격 스크립트 직접 실행(iex)"},
    {R"re(\\\.ssh\\|\\\.aws\\credentials|\bntds\.dit\b|\\config\\sam\b)re", "i", "자격증명 파일 접근"},
}};

// A normalisation step: every match of the pattern is replaced by `replacement`.
struct Rewrite {
  std::string_view name;
  std::string_view pattern;
  std::string_view replacement;
};

// Applied in this order, each to the result of the one before.
inline constexpr std::array<Rewrite, 5> REWRITES = {{
    {"LINE_CONTINUATION_RE", R"re(\\\r?\n)re", ""},
    {"ANSI_CSI_RE", R"re(\x1b\[[0-9;?]*[ -/]*[@-~])re", ""},
    {"CONTROL_CHARS_RE", R"re([\x00-\x08\x0b\x0c\x0e-\x1f\x7f])re", ""},
    {"IFS_RE", R"re(\$\{IFS\b[^}]*\}|\$IFS\b)re", " "},
    {"EMPTY_QUOTES_RE", R"re(''|"")re", ""},
}};

// The text with the disguises above removed.
std::string normalize_for_denylist(std::string_view command);

// The label of the first rule that matches the raw command; only when none does and the
// normalised text differs, the label of the first rule that matches the normalised text.
std::optional<std::string> match_denylist(std::string_view command);

// The text with every non-overlapping match, searched from left to right, replaced by the
// replacement taken literally (no "$" substitutions). An empty match keeps the code unit after
// it and the search moves on by one.
std::string replace_all(const Regex& pattern, std::string_view text, std::string_view replacement);

}  // namespace qvn::denylist
