#pragma once
// Escape tests hold as root and as an ordinary user. CI runs as root, so a test can run selected
// tests of its own program again as the unprivileged user nobody (65534).

#include <optional>
#include <string>
#include <string_view>

namespace qvn::test {

// The unprivileged user and its group.
inline constexpr unsigned kNobody = 65534;

struct Rerun {
  int status = -1;     // exit code, -1 when it did not exit normally
  std::string output;  // standard output and error together
};

// Runs this test program as uid/gid 65534 with `--gtest_filter=filter`, HOME and TMPDIR pointing
// at /tmp; nothing when the caller is not root (it already is unprivileged then).
std::optional<Rerun> rerun_unprivileged(std::string_view filter);

// Whether this process runs as root.
bool is_root();

}  // namespace qvn::test
