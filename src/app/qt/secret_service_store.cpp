#include "app/qt/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include "base/utf.hpp"

namespace qvn::app {

namespace {

constexpr SecretSchema make_schema(SecretSchemaFlags flags) {
  return {"com.quorvane.code.ApiKey",
          flags,
          {
              {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
              {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
              {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
          },
          0,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr};
}

// Items carry the schema's name, so only items stored through this schema are found.
const SecretSchema kOwnSchema = make_schema(SECRET_SCHEMA_NONE);
// Items found by their attributes alone.
const SecretSchema kAnySchema = make_schema(SECRET_SCHEMA_DONT_MATCH_NAME);

const SecretSchema* schema(SecretServiceStore::Match match) {
  return match == SecretServiceStore::Match::any_schema ? &kAnySchema : &kOwnSchema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

std::int32_t status_of(const GError* error) {
  if (error == nullptr) return kSecretOk;
  if (error->domain == SECRET_ERROR) {
    return error->code == SECRET_ERROR_IS_LOCKED ? kSecretLocked : kSecretInternal;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return kSecretCancelled;
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR)
    return kSecretUnavailable;
  return kSecretInternal;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

// The stored key, its item unlocked on the way where the service can (a prompt for a locked item).
SecretRead search(const SecretSchema* schema, const std::string& service, const std::string& account) {
  GHashTable* attributes =
      secret_attributes_build(schema, "service", service.c_str(), "account", account.c_str(), nullptr);
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(
      nullptr, schema, attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &raw);
  g_hash_table_unref(attributes);
  const ErrorPtr error(raw);
  const std::unique_ptr<GList, ItemListFree> found(items);
  if (error) return SecretRead::failed(status_of(error.get()));
  if (!found) return SecretRead::not_found();
  SecretItem* item = SECRET_ITEM(found->data);
  if (secret_item_get_locked(item)) return SecretRead::failed(kSecretLocked);
  const std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
  if (!value) return SecretRead::failed(kSecretInternal);
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  std::string secret(data, length);
  if (!utf::is_valid_utf8(secret)) return SecretRead::failed(kSecretOk);
  return SecretRead::found(std::move(secret));
}

// What unlocking the default collection came to.
enum class Unlock { was_open, unlocked, failed };

// Unlocks the default collection when it is locked, through the desktop's prompt (the call waits
// for the user's answer) when `may_prompt`, else not at all. `status` tells a failure:
// kSecretCancelled for a dismissed prompt, kSecretLocked when none may be shown, else the
// service's.
Unlock unlock_default_collection(bool may_prompt, std::int32_t& status) {
  GError* raw = nullptr;
  const GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  if (raw == nullptr) {
    const GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    if (raw == nullptr) {
      if (!collection || !secret_collection_get_locked(collection.get())) return Unlock::was_open;
      if (!may_prompt) {
        status = kSecretLocked;
        return Unlock::failed;
      }
      GList* objects = g_list_append(nullptr, collection.get());
      const gint unlocked = secret_service_unlock_sync(service.get(), objects, nullptr, nullptr, &raw);
      g_list_free(objects);
      if (raw == nullptr && unlocked > 0) return Unlock::unlocked;
    }
  }
  const ErrorPtr error(raw);
  status = error ? status_of(error.get()) : kSecretCancelled;
  return Unlock::failed;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string service, std::string account, Match match, Prompt prompt)
    : service_(std::move(service)), account_(std::move(account)), match_(match), prompt_(prompt) {}

SecretRead SecretServiceStore::read() {
  // A keyring that was not unlocked at login shows none of its items, not even as locked ones, so
  // an empty answer is "no key" only from an unlocked keyring: the default collection, which
  // holds the key, is unlocked first (the desktop asks the user) and the search made again.
  const SecretRead first = search(schema(match_), service_, account_);
  if (first.kind != SecretRead::Kind::not_found) return first;
  std::int32_t status = kSecretOk;
  switch (unlock_default_collection(prompt_ == Prompt::ask && !declined_, status)) {
    case Unlock::was_open:
      return first;
    case Unlock::unlocked:
      return search(schema(match_), service_, account_);
    case Unlock::failed:
      if (status == kSecretCancelled) declined_ = true;
      break;
  }
  return SecretRead::failed(status);
}

std::int32_t SecretServiceStore::write(const std::string& secret) {
  const std::string label = "Quorvane Code API key (" + service_ + ")";
  const std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* raw = nullptr;
  // The service replaces the secret of an item with the same attributes in place.
  const gboolean stored =
      secret_password_store_binary_sync(schema(match_), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw,
                                        "service", service_.c_str(), "account", account_.c_str(), nullptr);
  const ErrorPtr error(raw);
  if (error) return status_of(error.get());
  return stored ? kSecretOk : kSecretInternal;
}

std::int32_t SecretServiceStore::remove() {
  GError* raw = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(match_), nullptr, &raw, "service", service_.c_str(), "account",
                                                      account_.c_str(), nullptr);
  const ErrorPtr error(raw);
  if (error) return status_of(error.get());
  return removed ? kSecretOk : kSecretNotFound;
}

}  // namespace qvn::app
