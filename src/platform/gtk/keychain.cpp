// The keychain on the Secret Service through libsecret. Only the service's
// own calls are used, so an item is kept by the keyring daemon or nowhere:
// libsecret's other stores, which write files, are never reached.
#include <libsecret/secret.h>

#include <cerrno>

#include "platform/gtk/gobject_ptr.h"
#include "platform/platform.h"

namespace oz {

namespace {

using HashTablePtr = GOwner<GHashTable, g_hash_table_unref>;
void unref_value(SecretValue* value) { secret_value_unref(value); }
using SecretValuePtr = GOwner<SecretValue, unref_value>;

// The item's schema and its two attributes. The schema is named after the
// service; lookups match the attributes alone.
struct Address {
  // The attributes point into `item`, which outlives the address.
  explicit Address(const KeychainItem& item) {
    schema.name = item.service.c_str();
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    attributes = HashTablePtr::adopt(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                        const_cast<char*>(item.service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                        const_cast<char*>(item.account.c_str()));
  }

  SecretSchema schema{};
  HashTablePtr attributes;
};

Result<GObjectPtr<SecretService>> service() {
  GErrorPtr error;
  auto found = GObjectPtr<SecretService>::adopt(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out()));
  if (!found) return unexpected(error_of("no keyring service answered", error));
  return found;
}

}  // namespace

Result<std::string> keychain_get(const KeychainItem& item) {
  auto secrets = service();
  OZ_RETURN_IF_FAILED(secrets);
  Address address(item);
  GErrorPtr error;
  auto value = SecretValuePtr::adopt(secret_service_lookup_sync(
      secrets->get(), &address.schema, address.attributes.get(), nullptr, error.out()));
  if (error) return unexpected(error_of("the keychain item could not be read", error));
  if (!value) return unexpected("no such keychain item", ENOENT);
  const char* text = secret_value_get_text(value.get());
  if (text == nullptr) return unexpected("the keychain item holds no text");
  return std::string(text);
}

Result<void> keychain_set(const KeychainItem& item, const std::string& secret) {
  auto secrets = service();
  OZ_RETURN_IF_FAILED(secrets);
  Address address(item);
  auto value = SecretValuePtr::adopt(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  const std::string label = item.service + " " + item.account;
  GErrorPtr error;
  if (!secret_service_store_sync(secrets->get(), &address.schema, address.attributes.get(),
                                 SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                 error.out())) {
    return unexpected(error_of("the keychain item could not be written", error));
  }
  return {};
}

Result<void> keychain_delete(const KeychainItem& item) {
  auto secrets = service();
  OZ_RETURN_IF_FAILED(secrets);
  Address address(item);
  GErrorPtr error;
  // False without an error: there was nothing to delete.
  secret_service_clear_sync(secrets->get(), &address.schema, address.attributes.get(), nullptr,
                            error.out());
  if (error) return unexpected(error_of("the keychain item could not be deleted", error));
  return {};
}

}  // namespace oz
