// qvn-update-swap: exchanges two paths in one step, for the update script. Both must exist on one
// file system; afterwards each name holds what the other held, and no moment passes in which
// either name is missing, so a kill at any point leaves an installed program. The script's shell
// has no tool for this (coreutils' mv cannot exchange on Debian 12, python3 need not be there).
//
//   qvn-update-swap PATH_A PATH_B     exit 0 on success, 1 with the reason on standard error
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    ::fputs("usage: qvn-update-swap PATH_A PATH_B\n", stderr);
    return 2;
  }
  if (::renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
    ::fprintf(stderr, "qvn-update-swap: %s <-> %s: %s\n", argv[1], argv[2], std::strerror(errno));
    return 1;
  }
  return 0;
}
