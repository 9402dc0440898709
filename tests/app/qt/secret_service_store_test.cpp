/*
 * Exercises the libsecret-backed store against a live keyring and cross-checks what it wrote with
 * the separate secret-tool program. The fixture needs the keyring password in the environment and
 * first clears two service names, because items in the keyring outlive a test. One test locks the
 * default collection behind the store's back, then unlocks it, to see that a failure is reported
 * and not remembered. The last test needs no keyring: it starts this same program again with an
 * unusable bus address and judges it by its exit status.
 */
#include "app/qt/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/keychain.hpp"
#include "support/command_output.hpp"

namespace qvn::app {
namespace {

// Reads from outside the store, so a mistake shared by the store's save and read would still show.
// The service name goes between single quotes in a shell command and so must contain none. A
// missing item gives the empty string.
std::string lookup_with_secret_tool(const std::string& service) {
  return test::command_output("secret-tool lookup service '" + service + "' account api-key 2>/dev/null");
}


// The default collection of the session's keyring.
struct DefaultCollection {
  // Both stay null when the service or the collection cannot be reached, so callers check
  // collection before using the methods. Each non-null pointer owns one reference, which the
  // destructor gives back.
  SecretService* service = nullptr;
  SecretCollection* collection = nullptr;
  DefaultCollection() {
    service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    if (service != nullptr)
      collection = secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, nullptr);
  }
  ~DefaultCollection() {
    if (collection != nullptr) g_object_unref(collection);
    if (service != nullptr) g_object_unref(service);
  }

  bool lock() const {
    GList* objects = g_list_append(nullptr, collection);
    // The call returns how many objects it locked, so with a one-element list 1 means success.
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr);
    g_list_free(objects);
    return locked == 1;
  }

  // Unlocks with the keyring's password through gnome-keyring's own interface (no prompt).
  bool unlock_with_password(const std::string& password) const {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    // A secret is passed within a session, so one is opened first. The plain algorithm needs no
    // key exchange, hence the empty input.
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    bool ok = false;
    if (opened != nullptr) {
      const gchar* session = nullptr;
      GVariant* unused = nullptr;
      // The & makes session point into the reply, so opened must live until the secret has been
      // built from it. The variant is a new reference and is released separately.
      g_variant_get(opened, "(v&o)", &unused, &session);
      GVariant* secret = g_variant_new(
          "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
      GVariant* unlocked = g_dbus_connection_call_sync(
          bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
          "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
          g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)), secret), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      ok = unlocked != nullptr;
      if (unlocked != nullptr) g_variant_unref(unlocked);
      g_variant_unref(unused);
      g_variant_unref(opened);
    }
    g_object_unref(bus);
    return ok;
  }
};

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here returns before the keyring is touched and keeps the test body from running, so
    // the bodies can rely on the variable being set.
    if (std::getenv("QVN_TEST_KEYRING_PASSWORD") == nullptr)
      GTEST_SKIP() << "needs the private desktop session of tests/support/desktop-session";
    store.remove();
    other.remove();
  }
  SecretServiceStore store{"com.quorvane.code.test", "api-key"};
  SecretServiceStore other{"com.quorvane.companion", "api-key"};
};

TEST_F(SecretServiceStoreTest, StoresReadsReplacesAndDeletesOneItem) {
  EXPECT_EQ(store.read(), SecretRead::not_found());
  EXPECT_TRUE(store.save("first-key"));
  EXPECT_EQ(store.read(), SecretRead::found("first-key"));
  EXPECT_EQ(lookup_with_secret_tool("com.quorvane.code.test"), "first-key");

  EXPECT_TRUE(store.save("second-key"));
  EXPECT_EQ(store.read(), SecretRead::found("second-key"));
  EXPECT_EQ(lookup_with_secret_tool("com.quorvane.code.test"), "second-key");
  // Each item found is headed by a line with its object path in brackets, and grep counts those
  // lines. Two saves under one service and account must therefore give 1.
  EXPECT_EQ(test::command_output("secret-tool search --all service com.quorvane.code.test 2>&1 | grep -c '^\\[/'"), "1\n")
      << "the key was replaced, not stored twice";

  // Saving an empty key deletes the item. A second empty save still succeeds, while remove() tells
  // the caller that nothing was there.
  EXPECT_TRUE(store.save(""));
  EXPECT_EQ(store.read(), SecretRead::not_found());
  EXPECT_EQ(lookup_with_secret_tool("com.quorvane.code.test"), "");
  EXPECT_TRUE(store.save("")) << "deleting what is not there is fine";
  EXPECT_EQ(store.remove(), kSecretNotFound);
}

TEST_F(SecretServiceStoreTest, ItemsOfOtherServicesAreSeparate) {
  ASSERT_TRUE(store.save("ours"));
  ASSERT_TRUE(other.save("theirs"));
  EXPECT_EQ(store.read(), SecretRead::found("ours"));
  EXPECT_EQ(other.read(), SecretRead::found("theirs"));
  EXPECT_TRUE(other.save(""));
  EXPECT_EQ(store.read(), SecretRead::found("ours"));
}

TEST_F(SecretServiceStoreTest, KeychainOverTheLiveStore) {
  Keychain keychain(store);
  EXPECT_EQ(keychain.load(), std::nullopt);
  EXPECT_TRUE(keychain.save("live-key"));
  EXPECT_EQ(lookup_with_secret_tool("com.quorvane.code.test"), "live-key");
  Keychain next_process(store);
  EXPECT_EQ(next_process.load(), "live-key");
}

TEST_F(SecretServiceStoreTest, AFailedStoreKeepsTheOldKeyAndAFailedReadIsNoKeyButTriedAgain) {
  ASSERT_TRUE(store.save("old-key"));
  DefaultCollection keyring;
  ASSERT_NE(keyring.collection, nullptr);
  ASSERT_TRUE(keyring.lock());

  // Locked and no prompt can be shown: the store fails and says so.
  EXPECT_EQ(store.write("new-key"), kSecretLocked);
  EXPECT_FALSE(store.save("new-key"));
  const SecretRead locked = store.read();
  EXPECT_EQ(locked, SecretRead::failed(kSecretLocked));
  // The same Keychain is asked while locked and again after the unlock; a new one for the second
  // load would prove nothing about caching.
  Keychain keychain(store);
  EXPECT_EQ(keychain.load(), std::nullopt);

  ASSERT_TRUE(keyring.unlock_with_password(std::getenv("QVN_TEST_KEYRING_PASSWORD")));
  EXPECT_EQ(keychain.load(), "old-key") << "the failed read was not cached";
  EXPECT_EQ(lookup_with_secret_tool("com.quorvane.code.test"), "old-key");
}

// Without a reachable Secret Service the store fails with kSecretUnavailable. libsecret keeps one
// connection per process, so this runs in a fresh copy of the test program with a dead bus.
TEST(SecretServiceStoreWithoutService, FailsAsUnavailable) {
  // The variable tells the two roles apart: without it the test starts the child and stops there,
  // with it the checks below run. It also keeps the child from starting another child.
  if (std::getenv("QVN_TEST_DEAD_BUS") == nullptr) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const int rc = std::system(("QVN_TEST_DEAD_BUS=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus '" + self +
                                "' --gtest_filter=SecretServiceStoreWithoutService.* >/dev/null 2>&1")
                                   .c_str());
    // The status is 0 only if the child exits with 0, so a failed expectation there fails this
    // test too, although its output is discarded.
    EXPECT_EQ(rc, 0);
    return;
  }
  SecretServiceStore store{"com.quorvane.code.test", "api-key"};
  EXPECT_EQ(store.read(), SecretRead::failed(kSecretUnavailable));
  EXPECT_EQ(store.write("key"), kSecretUnavailable);
  EXPECT_FALSE(store.save("key"));
  EXPECT_EQ(store.remove(), kSecretUnavailable);
  Keychain keychain(store);
  EXPECT_EQ(keychain.load(), std::nullopt);
}

}  // namespace
}  // namespace qvn::app
