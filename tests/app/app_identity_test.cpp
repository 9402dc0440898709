/*
 * Checks that the support directory and the handoff path inside it are built from the HOME
 * variable.
 */
#include "app/app_identity.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/key_handoff.hpp"

namespace qvn::app {
namespace {

TEST(AppIdentity, SupportFolderAndHandoffPathFollowHome) {
  const char* saved = std::getenv("HOME");
  // Copied before HOME is overwritten, because setenv may invalidate the pointer getenv returned.
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(AppIdentity::support_directory(), "/home/someone/Library/Application Support/QuorvaneCompanion");
  EXPECT_EQ(KeyHandoff::default_path(), "/home/someone/Library/Application Support/QuorvaneCompanion/key-handoff");
  // If HOME was not set before, it is removed again and not left as an empty string.
  if (saved != nullptr) ::setenv("HOME", previous.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
}  // namespace qvn::app
