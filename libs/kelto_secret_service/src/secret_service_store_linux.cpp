#include <libsecret/secret.h>

#include <mutex>
#include <string>

#include "kelto_core/result.hpp"
#include "kelto_secret_service/secret_service_store.hpp"

namespace kelto::secret_service {

namespace {

using platform::SecretItemError;
using platform::SecretItemResult;

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "dev.kelto.desktop.SecretItem",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &kSchema;
}

// Owners of the library's objects.
struct Unref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

struct ErrorOwner {
  GError* error = nullptr;
  ~ErrorOwner() {
    if (error != nullptr) g_error_free(error);
  }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct Attributes {
  GHashTable* table = nullptr;
  Attributes(const std::string& service, const std::string& account)
      : table(secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr)) {}
  ~Attributes() {
    if (table != nullptr) g_hash_table_unref(table);
  }
};

// What a failed call means. A locked collection the user was not asked
// about, or a prompt the user dismissed, is a refusal; the rest is the
// store not answering.
SecretItemError failure(const GError* error) {
  if (error == nullptr) return SecretItemError::unavailable;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return SecretItemError::access_denied;
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) return SecretItemError::access_denied;
  return SecretItemError::unavailable;
}

class SecretServiceStore final : public platform::SecretItemStore {
 public:
  SecretItemResult<SecretString> read(std::string_view service, std::string_view account) override {
    return read_item(service, account, true);
  }
  SecretItemResult<SecretString> read_without_interaction(std::string_view service,
                                                          std::string_view account) override {
    return read_item(service, account, false);
  }

  SecretItemResult<void> write(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    auto* connection = KELTO_TRY(connect());
    const std::string s(service);
    const std::string a(account);
    Attributes attributes(s, a);
    std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"), &secret_value_unref);
    const std::string label = "KELTO " + a + " (" + s + ")";
    ErrorOwner error;
    if (!secret_service_store_sync(connection, schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.get(), nullptr, &error.error)) {
      return std::unexpected(failure(error.error));
    }
    return {};
  }

  SecretItemResult<void> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto* connection = KELTO_TRY(connect());
    Attributes attributes{std::string(service), std::string(account)};
    ErrorOwner error;
    // False without an error: nothing matched, which counts as removed.
    if (!secret_service_clear_sync(connection, schema(), attributes.table, nullptr, &error.error) &&
        error.error != nullptr) {
      return std::unexpected(failure(error.error));
    }
    return {};
  }

  SecretItemResult<bool> exists_without_secret(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto* connection = KELTO_TRY(connect());
    ItemList found;
    KELTO_TRY_STATUS(search(connection, service, account, found));
    return found.items != nullptr;
  }

  bool reachable() override {
    std::lock_guard lock(mutex_);
    return connect().has_value();
  }

 private:
  // The first operation connects; a failed connection is tried again by
  // the next one (the daemon may be starting).
  SecretItemResult<::SecretService*> connect() {
    if (service_) return service_.get();
    ErrorOwner error;
    ::SecretService* opened =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    if (opened == nullptr) return std::unexpected(SecretItemError::unavailable);
    service_.reset(opened);
    return service_.get();
  }

  static SecretItemResult<void> search(::SecretService* connection, std::string_view service,
                                       std::string_view account, ItemList& found) {
    Attributes attributes{std::string(service), std::string(account)};
    ErrorOwner error;
    found.items = secret_service_search_sync(connection, schema(), attributes.table, SECRET_SEARCH_ALL, nullptr,
                                             &error.error);
    if (error.error != nullptr) return std::unexpected(failure(error.error));
    return {};
  }

  SecretItemResult<SecretString> read_item(std::string_view service, std::string_view account, bool interactive) {
    std::lock_guard lock(mutex_);
    auto* connection = KELTO_TRY(connect());
    ItemList found;
    KELTO_TRY_STATUS(search(connection, service, account, found));
    if (found.items == nullptr) return std::unexpected(SecretItemError::missing);
    auto* item = static_cast<SecretItem*>(found.items->data);
    if (secret_item_get_locked(item)) {
      if (!interactive) return std::unexpected(SecretItemError::access_denied);
      GList one{item, nullptr, nullptr};
      ErrorOwner error;
      (void)secret_service_unlock_sync(connection, &one, nullptr, nullptr, &error.error);
      if (error.error != nullptr) return std::unexpected(failure(error.error));
      // Still locked: the prompt was dismissed.
      if (secret_item_get_locked(item)) return std::unexpected(SecretItemError::access_denied);
    }
    ErrorOwner error;
    if (!secret_item_load_secret_sync(item, nullptr, &error.error)) return std::unexpected(failure(error.error));
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) return std::unexpected(SecretItemError::missing);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string copy(bytes, length);
    // The library's copy is freed by the library; ours is wiped by SecretString.
    secret_value_unref(value);
    return SecretString::take(copy);
  }

  std::mutex mutex_;
  Ref<::SecretService> service_;
};

}  // namespace

bool available_in_build() { return true; }

std::shared_ptr<platform::SecretItemStore> open_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace kelto::secret_service
