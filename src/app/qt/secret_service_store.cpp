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

}  // namespace

SecretServiceStore::SecretServiceStore(std::string service, std::string account, Match match)
    : service_(std::move(service)), account_(std::move(account)), match_(match) {}



SecretRead SecretServiceStore::read() {
  // A plain lookup reports an item it could not unlock as absent; searching shows locked items,
  // so a locked keyring is a failure (tried again later), never "no key".
  GHashTable* attributes =
      secret_attributes_build(schema(match_), "service", service_.c_str(), "account", account_.c_str(), nullptr);
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(
      nullptr, schema(match_), attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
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
