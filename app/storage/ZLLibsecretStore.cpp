/*
 * Stores, finds and deletes secrets through libsecret's blocking calls and turns their outcomes
 * into ZLSecretStore results. fetch, save and remove each open their own connection and hand on
 * the first result that is not ok, so no state passes between calls. The small holder types at the
 * top release GLib objects, errors, tables and lists on scope exit, which is what makes the many
 * early returns possible. fetch and remove find items by search, while save writes straight into
 * the default collection.
 */
#include "ZLLibsecretStore.h"

#include <libsecret/secret.h>
#include <memory>

namespace {

// Static, so the pointer handed to libsecret stays valid. The entry with a null name ends the
// attribute list.
const SecretSchema* identitySchema()
{
    // DONT_MATCH_NAME: the item is found by its two attributes alone, as
    // other tools (secret-tool) would store it.
    static const SecretSchema schema = {
        "org.zolan.Messenger.Identity",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Gives up one reference; the object itself goes when the last holder lets go.
struct GObjectDeleter
{
    void operator()(gpointer object) const
    {
        if (object) {
            g_object_unref(object);
        }
    }
};
// Takes over the reference a libsecret call returns and adds none, so it must not be given a
// borrowed pointer such as the data of a list entry.
template <typename T> using GPtr = std::unique_ptr<T, GObjectDeleter>;

struct ErrorHolder
{
    // GLib expects the error pointer to be null when a call starts, so use a new holder for each
    // call.
    GError* error = nullptr;
    ~ErrorHolder()
    {
        if (error) {
            g_error_free(error);
        }
    }
    // Returns a copy, which stays valid after the holder has freed the error. A call that failed
    // without setting an error gives the fallback text.
    std::string message() const { return error && error->message ? error->message : "unknown error"; }
};

// The table is made without free functions and stores the pointers it is given, not copies. Both
// strings must therefore outlive it and stay unchanged; callers pass strings that last for the
// whole call.
struct AttributeTable
{
    GHashTable* table;
    AttributeTable(const std::string& service, const std::string& account)
        : table(g_hash_table_new(g_str_hash, g_str_equal))
    {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    }
    ~AttributeTable() { g_hash_table_unref(table); }
};

ZLSecretStore::Result failure(ZLSecretStore::Status status, std::string message)
{
    return { status, std::move(message), std::nullopt };
}

// Tells "no service here" from "the service answered with an error". G_DBUS_ERROR_SERVICE_UNKNOWN
// gives true and is reported as NoService; G_DBUS_ERROR_ACCESS_DENIED gives false and is reported
// as Failed.
bool isServiceMissing(const GError* error)
{
    if (!error) {
        return false;
    }
    if (error->domain == G_DBUS_ERROR) {
        return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER
            || error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_NO_SERVER
            || error->code == G_DBUS_ERROR_FILE_NOT_FOUND || error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED;
    }
    // No session bus at all (no address to connect to).
    return error->domain == G_IO_ERROR;
}

// A fresh connection per call: the service may come and go between start-ups
// of a test, and a cached proxy would hide that.
ZLSecretStore::Result openService(GPtr<SecretService>& service)
{
    ErrorHolder error;
    // OPEN_SESSION sets up the session that secrets are transferred through as part of opening, so
    // a failure there shows up here and not at the first read or write.
    service.reset(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error));
    if (!service) {
        if (isServiceMissing(error.error)) {
            return failure(ZLSecretStore::Status::NoService,
                "no Secret Service is running on the session bus (" + error.message() + ")");
        }
        return failure(ZLSecretStore::Status::Failed, "cannot reach the Secret Service: " + error.message());
    }
    return { ZLSecretStore::Status::Ok, {}, std::nullopt };
}

// The default collection, or why it cannot be used without a prompt.
ZLSecretStore::Result defaultCollection(SecretService* service, GPtr<SecretCollection>& collection)
{
    ErrorHolder error;
    collection.reset(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error.error));
    // A null collection without an error means that the alias points to nothing, so the error and
    // the null pointer are tested apart and get different messages.
    if (error.error) {
        return failure(ZLSecretStore::Status::Failed, "cannot find the default keyring: " + error.message());
    }
    if (!collection) {
        return failure(ZLSecretStore::Status::Failed, "the Secret Service has no default keyring");
    }
    // Creating an item in a locked collection would need a prompt, so the lock is reported before
    // anything is tried.
    if (secret_collection_get_locked(collection.get())) {
        return failure(ZLSecretStore::Status::Locked, "the default keyring is locked; unlock it and start again");
    }
    return { ZLSecretStore::Status::Ok, {}, std::nullopt };
}

// Owns both the list nodes and one reference to each item; items taken from it are borrowed and
// must not be used once the list is gone.
struct ItemList
{
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// Every item with the two attributes, locked or not, without unlocking.
ZLSecretStore::Result search(
    SecretService* service, const std::string& serviceName, const std::string& account, ItemList& list)
{
    AttributeTable attributes(serviceName, account);
    ErrorHolder error;
    // Without SECRET_SEARCH_ALL at most one match would come back. The flags for unlocking and for
    // loading secrets are left out, so fetch has to load the secret itself.
    list.items = secret_service_search_sync(
        service, identitySchema(), attributes.table, SECRET_SEARCH_ALL, nullptr, &error.error);
    // No match is a null list without an error. That counts as Ok here, and the callers test
    // list.items.
    if (error.error) {
        return failure(ZLSecretStore::Status::Failed, "keychain search failed: " + error.message());
    }
    return { ZLSecretStore::Status::Ok, {}, std::nullopt };
}

} // namespace

ZLSecretStore::Result ZLLibsecretStore::fetch(const std::string& serviceName, const std::string& account)
{
    GPtr<SecretService> service;
    if (auto opened = openService(service); !opened.ok()) {
        return opened;
    }
    ItemList list;
    if (auto searched = search(service.get(), serviceName, account, list); !searched.ok()) {
        return searched;
    }
    if (!list.items) {
        // A locked collection may hide the item: that is not "missing".
        GPtr<SecretCollection> collection;
        auto usable = defaultCollection(service.get(), collection);
        // The difference decides what the controller does: NotFound lets it make a new identity,
        // while Locked stops it with the item untouched.
        if (usable.status == Status::Locked) {
            return usable;
        }
        return failure(Status::NotFound, "no keychain item");
    }
    // With several matches the first one is used.
    auto* item = static_cast<SecretItem*>(list.items->data);
    if (secret_item_get_locked(item)) {
        return failure(Status::Locked, "the keychain item is locked; unlock the keyring and start again");
    }
    ErrorHolder error;
    if (!secret_item_load_secret_sync(item, nullptr, &error.error)) {
        return failure(Status::Failed, "cannot read the keychain item: " + error.message());
    }
    // This returns a reference of our own, released below once the bytes have been copied.
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
        // Loaded but nothing came: the service withheld it (locked meanwhile).
        return failure(Status::Locked, "the keychain item could not be read; is the keyring locked?");
    }
    // The length comes from the value, not from a terminator, so zero bytes inside a secret are
    // kept. An empty secret is returned as Ok with an empty string, which the controller treats
    // like a missing item.
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string secret(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    return { Status::Ok, {}, std::move(secret) };
}

ZLSecretStore::Result ZLLibsecretStore::save(
    const std::string& serviceName, const std::string& account, const std::string& label, const std::string& secret)
{
    GPtr<SecretService> service;
    if (auto opened = openService(service); !opened.ok()) {
        return opened;
    }
    GPtr<SecretCollection> collection;
    if (auto usable = defaultCollection(service.get(), collection); !usable.ok()) {
        return usable;
    }
    AttributeTable attributes(serviceName, account);
    // The explicit length matters: a negative one would make libsecret read up to a terminating
    // zero. The value holds its own copy of the secret.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/json");
    ErrorHolder error;
    // REPLACE: the service swaps the item with the same attributes in one
    // step, so a failure leaves the old item as it was.
    GPtr<SecretItem> item(secret_item_create_sync(collection.get(), identitySchema(), attributes.table, label.c_str(),
        value, SECRET_ITEM_CREATE_REPLACE, nullptr, &error.error));
    // The synchronous call has finished with the value, so our reference is dropped before the
    // result is looked at and neither path leaks it.
    secret_value_unref(value);
    if (!item) {
        return failure(Status::Failed, "cannot write the keychain item: " + error.message());
    }
    return { Status::Ok, {}, std::nullopt };
}

ZLSecretStore::Result ZLLibsecretStore::remove(const std::string& serviceName, const std::string& account)
{
    GPtr<SecretService> service;
    if (auto opened = openService(service); !opened.ok()) {
        return opened;
    }
    ItemList list;
    if (auto searched = search(service.get(), serviceName, account, list); !searched.ok()) {
        return searched;
    }
    if (!list.items) {
        return failure(Status::NotFound, "no keychain item");
    }
    // Unlike fetch, this goes through all matches, so no duplicate is left to be found later. It
    // stops at the first locked or failing item: if the second of three is locked, the first is
    // already gone and the third stays.
    for (GList* entry = list.items; entry; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (secret_item_get_locked(item)) {
            return failure(Status::Locked, "the keychain item is locked; unlock the keyring first");
        }
        ErrorHolder error;
        if (!secret_item_delete_sync(item, nullptr, &error.error)) {
            return failure(Status::Failed, "cannot delete the keychain item: " + error.message());
        }
    }
    return { Status::Ok, {}, std::nullopt };
}
