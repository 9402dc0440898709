/*
 * Opens listening Unix sockets and builds the matching python3 command that tries to connect to
 * them.
 */
#include "support/unix_listener.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

namespace qvn::test {

UniqueFd unix_listener(const std::string& name) {
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  EXPECT_LT(name.size(), sizeof a.sun_path) << name;
  // The copy leaves the last byte zero even for a name that is too long.
  std::memcpy(a.sun_path, name.data(), std::min(name.size(), sizeof a.sun_path - 1));
  if (name[0] == '@') a.sun_path[0] = '\0';
  // An abstract name is exactly the bytes counted, so "@ab" binds a zero byte and "ab" with no
  // terminator.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), len), 0) << name;
  EXPECT_EQ(::listen(s.get(), 8), 0);
  return s;
}

std::string unix_connect_command(const std::string& name) {
  const std::string addr = name[0] == '@' ? "'\\0" + name.substr(1) + "'" : "'" + name + "'";
  return "/usr/bin/python3 -c \"import socket; socket.socket(socket.AF_UNIX).connect(" + addr + ")\"";
}

}  // namespace qvn::test
