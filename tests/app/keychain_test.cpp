/*
 * Pins down two layers of key storage: the store's save(), which turns an empty key into a delete,
 * and the Keychain, which caches the store's answer. The in-memory store can be told to fail
 * reads, writes or removes with a given code until nullopt lifts it, and its call counts reveal
 * whether an answer came from the cache. The cache either knows a key, knows that there is none,
 * or knows nothing; a failed read or save leaves it knowing nothing, so the next load asks the
 * store.
 */
#include "app/keychain.hpp"

#include <gtest/gtest.h>

namespace qvn::app {
namespace {

TEST(SecretStoreSave, EmptyKeyDeletesAndAnswersWhetherNothingIsStoredAfterwards) {
  MemorySecretStore store;
  store.set_stored("old");
  EXPECT_TRUE(store.save(""));
  EXPECT_EQ(store.read(), SecretRead::not_found());
  EXPECT_TRUE(store.save("")) << "no item is fine";
  // The key is put back so that the failing remove has something to leave behind; deleting when
  // nothing is stored counts as success.
  store.set_stored("old");
  store.fail_removes(kSecretLocked);
  EXPECT_FALSE(store.save("")) << "a key that is still stored is not reported as deleted";
}

TEST(SecretStoreSave, AFailedSaveKeepsTheOldKey) {
  MemorySecretStore store;
  store.set_stored("old");
  store.fail_writes(kSecretUnavailable);
  EXPECT_FALSE(store.save("new"));
  EXPECT_EQ(store.stored(), "old");
  store.fail_writes(std::nullopt);
  EXPECT_TRUE(store.save("new"));
  EXPECT_EQ(store.stored(), "new");
}

TEST(Keychain, ReadsTheStoreOnceThenServesTheCache) {
  MemorySecretStore store;
  store.set_stored("k1");
  Keychain keychain(store);
  EXPECT_EQ(keychain.load(), "k1");
  // The store changes behind the keychain, which goes on answering k1: after a successful load it
  // does not notice changes made elsewhere.
  store.set_stored("changed by another process");
  EXPECT_EQ(keychain.load(), "k1");
  EXPECT_EQ(store.reads(), 1);
}

TEST(Keychain, NoStoredKeyIsCachedToo) {
  MemorySecretStore store;
  Keychain keychain(store);
  EXPECT_EQ(keychain.load(), std::nullopt);
  // If only keys that were found got cached, this second load would raise the read count to 2.
  EXPECT_EQ(keychain.load(), std::nullopt);
  EXPECT_EQ(store.reads(), 1);
}

TEST(Keychain, AFailedReadIsTriedAgainAtTheNextLoad) {
  MemorySecretStore store;
  store.set_stored("k1");
  store.fail_reads(kSecretLocked);
  Keychain keychain(store);
  EXPECT_EQ(keychain.load(), std::nullopt);
  store.fail_reads(std::nullopt);  // e.g. the keyring was unlocked meanwhile
  EXPECT_EQ(keychain.load(), "k1");
  EXPECT_EQ(keychain.load(), "k1");
  // One failed read and one good one; the third load came from the cache.
  EXPECT_EQ(store.reads(), 2);
}

TEST(Keychain, AFailedReadIsKnownAsSuchUntilTheCacheHoldsAnAnswer) {
  MemorySecretStore store;
  store.fail_reads(kSecretCancelled);  // the unlock prompt was dismissed
  Keychain keychain(store);
  EXPECT_EQ(keychain.read_failure(), std::nullopt) << "nothing read yet";
  EXPECT_EQ(keychain.load(), std::nullopt);
  EXPECT_EQ(keychain.read_failure(), kSecretCancelled) << "the key is unknown, not absent";
  EXPECT_FALSE(keychain.loaded());

  store.fail_reads(std::nullopt);
  // load() gives the same nullopt as before, so callers need read_failure() and loaded() to tell
  // an unknown key from an absent one.
  EXPECT_EQ(keychain.load(), std::nullopt);
  EXPECT_EQ(keychain.read_failure(), std::nullopt) << "an unlocked keyring without the key: no key";
  EXPECT_TRUE(keychain.loaded());

  // A second keychain starts with an empty cache, and reads keep failing, so only save() can
  // settle its answer.
  Keychain saving(store);
  store.fail_reads(kSecretLocked);
  EXPECT_EQ(saving.load(), std::nullopt);
  EXPECT_TRUE(saving.save("typed"));
  EXPECT_EQ(saving.read_failure(), std::nullopt) << "a key saved is known";
}

TEST(Keychain, SaveUpdatesTheCacheAndAFailedSaveMakesTheNextLoadReadTheStore) {
  MemorySecretStore store;
  store.set_stored("old");
  Keychain keychain(store);
  EXPECT_TRUE(keychain.save("new"));
  EXPECT_EQ(keychain.load(), "new");
  EXPECT_EQ(store.reads(), 0);

  store.fail_writes(kSecretLocked);
  EXPECT_FALSE(keychain.save("newer"));
  EXPECT_EQ(keychain.load(), "new") << "the store kept the previous key and the cache reads it again";
  // The failed save dropped the cached answer, which costs one read: the count goes from 0 to 1.
  EXPECT_EQ(store.reads(), 1);
}

TEST(Keychain, SavingTheEmptyKeyForgetsIt) {
  MemorySecretStore store;
  store.set_stored("old");
  Keychain keychain(store);
  EXPECT_TRUE(keychain.save(""));
  EXPECT_EQ(keychain.load(), std::nullopt);
  EXPECT_EQ(store.stored(), std::nullopt);
}

TEST(Keychain, RememberSetsTheCacheWithoutTouchingTheStore) {
  MemorySecretStore store;
  store.set_stored("stored");
  Keychain keychain(store);
  keychain.remember("handed over");
  // Cache and store now hold different keys, and load() follows the cache.
  EXPECT_EQ(keychain.load(), "handed over");
  EXPECT_EQ(store.stored(), "stored");
  EXPECT_EQ(store.reads(), 0);
  EXPECT_EQ(store.writes(), 0);
}

}  // namespace
}  // namespace qvn::app
