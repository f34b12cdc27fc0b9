// The two API keys of the interface live in the user's keychain (the Secret
// Service, through libsecret), served to the pages as two shell services on
// the bridge:
//
//   keychain_get {"entry"}           -> the stored text, or null
//   keychain_set {"entry", "value"}  -> null once the keychain holds the value
//                                       (an empty or null value deletes), or
//                                       "memory" (below)
//
// Only the two entries below are reachable.
//
// Where the session has no Secret Service at all (no session bus, or nothing
// on it owns or can start org.freedesktop.secrets), the keys are held in this
// process's memory until it ends, and `keychain_set` answers "memory" so that
// the page can say so. A Secret Service that is there but fails (locked with
// no way to prompt, refused, any error) is an error for the page: nothing is
// stored anywhere then. Every call asks the session afresh, so a keyring that
// is unlocked or started later serves the next call.
//
// The keys never reach a file, local storage or a log.
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libsecret/secret.h>

#include "dispatcher.h"
#include "error.h"
#include "json.h"
#include "shell/bridge.h"

namespace qelvo {

namespace {

constexpr std::array<std::string_view, 2> kEntries{"qelvo_provider_key", "qelvo_tts_api_key"};
constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr int kBusCallTimeoutMs = 5000;

const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        "com.qelvo.studio.ApiKey",
        SECRET_SCHEMA_NONE,
        {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}

// A failure of the Secret Service, with its reason as the service gave it.
struct KeychainFailure {
    std::string reason;
};

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GErrorSlot {
    GError* error = nullptr;
    ~GErrorSlot() { g_clear_error(&error); }
    GError** operator&() { return &error; }
    std::string reason() const {
        return error && error->message && *error->message ? error->message : "未知错误";
    }
};

[[noreturn]] void fail(const GErrorSlot& slot) { throw KeychainFailure{slot.reason()}; }

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

// Whether the session has a Secret Service: a session bus on which the
// service's name is owned, or can be started. Throws KeychainFailure when
// the bus cannot tell.
bool session_has_secret_service() {
    GErrorSlot error;
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return false;  // no session bus: no service either
    // The studio outlives a session bus that goes away.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    if (g_dbus_connection_is_closed(bus.get())) return false;

    std::unique_ptr<GVariant, VariantUnref> owned(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error));
    if (!owned) {
        if (g_dbus_connection_is_closed(bus.get())) return false;
        fail(error);
    }
    gboolean has_owner = FALSE;
    g_variant_get(owned.get(), "(b)", &has_owner);
    if (has_owner) return true;

    std::unique_ptr<GVariant, VariantUnref> names(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
        kBusCallTimeoutMs, nullptr, &error));
    if (!names) {
        if (g_dbus_connection_is_closed(bus.get())) return false;
        fail(error);
    }
    GVariantIter* iter = nullptr;
    g_variant_get(names.get(), "(as)", &iter);
    const gchar* name = nullptr;
    bool activatable = false;
    while (g_variant_iter_loop(iter, "&s", &name))
        if (std::string_view(name) == kSecretsName) activatable = true;
    g_variant_iter_free(iter);
    return activatable;
}

// A connection to the Secret Service of its own, with a session open: no
// state of an earlier call (a session of a keyring daemon that has since
// restarted, say) carries over.
GRef<SecretService> open_service() {
    GErrorSlot error;
    GRef<SecretService> service(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) fail(error);
    return service;
}

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

Attributes attributes_of(const std::string& entry) {
    return Attributes(secret_attributes_build(key_schema(), "entry", entry.c_str(), nullptr));
}

// Matches the entry alone: a keyring that is locked does not match the
// schema name it keeps with each item, so a search by schema would miss the
// locked items and take a locked keyring for an empty one.
const SecretSchema* entry_only_schema() {
    static const SecretSchema schema = {
        "com.qelvo.studio.ApiKey",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}

// The entry's items, after the service has unlocked what it could.
struct Items {
    GList* list = nullptr;
    ~Items() { g_list_free_full(list, g_object_unref); }
};

bool is_ours(SecretItem* item) {
    gchar* name = secret_item_get_schema_name(item);
    const bool ours = name && std::string_view(name) == key_schema()->name;
    g_free(name);
    return ours;
}

// Finds the entry's items; throws KeychainFailure when one stays locked.
// Returns the studio's own among them.
std::vector<SecretItem*> search(SecretService* service, const std::string& entry, bool load_secrets,
                                Items& items) {
    auto flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GErrorSlot error;
    Attributes attributes(
        secret_attributes_build(entry_only_schema(), "entry", entry.c_str(), nullptr));
    items.list = secret_service_search_sync(service, entry_only_schema(), attributes.get(),
                                            static_cast<SecretSearchFlags>(flags), nullptr, &error);
    if (error.error) fail(error);
    std::vector<SecretItem*> ours;
    for (GList* l = items.list; l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        if (secret_item_get_locked(item)) throw KeychainFailure{"钥匙串已锁定，且未能解锁"};
        if (is_ours(item)) ours.push_back(item);
    }
    return ours;
}

std::optional<std::string> keyring_lookup(const std::string& entry) {
    auto service = open_service();
    Items items;
    const auto ours = search(service.get(), entry, true, items);
    if (ours.empty()) return std::nullopt;
    SecretValue* secret = secret_item_get_secret(ours.front());
    if (!secret) throw KeychainFailure{"未能读出密钥"};
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    std::string value(bytes, length);
    secret_value_unref(secret);
    if (value.empty()) return std::nullopt;
    return value;
}

void keyring_store(const std::string& entry, const std::string& value) {
    auto service = open_service();
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    const std::string label = "QELVO 创作工坊: " + entry;
    GErrorSlot error;
    const gboolean stored = secret_service_store_sync(
        service.get(), key_schema(), attributes_of(entry).get(), SECRET_COLLECTION_DEFAULT,
        label.c_str(), secret, nullptr, &error);
    secret_value_unref(secret);
    if (!stored) fail(error);
}

void keyring_remove(const std::string& entry) {
    auto service = open_service();
    Items items;
    for (SecretItem* item : search(service.get(), entry, false, items)) {
        GErrorSlot error;
        if (!secret_item_delete_sync(item, nullptr, &error)) fail(error);
    }
}

class Keychain {
public:
    // The stored text, or nullopt. Throws KeychainFailure.
    std::optional<std::string> get(const std::string& entry) {
        std::lock_guard lock(mutex_);
        if (session_has_secret_service()) return keyring_lookup(entry);
        auto it = memory_.find(entry);
        if (it == memory_.end()) return std::nullopt;
        return it->second;
    }

    // Whether the value went to memory (the session has no Secret Service).
    // Throws KeychainFailure, having stored nothing.
    bool set(const std::string& entry, const std::string& value) {
        std::lock_guard lock(mutex_);
        if (!session_has_secret_service()) {
            if (value.empty())
                memory_.erase(entry);
            else
                memory_[entry] = value;
            return true;
        }
        if (value.empty())
            keyring_remove(entry);
        else
            keyring_store(entry, value);
        // The keychain holds the entry now; an older copy held while there
        // was no service must not come back if the service goes again.
        memory_.erase(entry);
        return false;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> memory_;
};

Keychain& keychain() {
    static Keychain* k = new Keychain;  // touched by bridge threads until exit
    return *k;
}

Outcome reject(std::string text) { return {Outcome::Rejected, dump(json(std::move(text)))}; }

Outcome failed(std::string_view step, const KeychainFailure& failure) {
    return {Outcome::Failed, dump(step_error(step, failure.reason).to_json())};
}

// Parses the arguments and checks the entry; on failure returns the rejection.
std::optional<Outcome> read_args(std::string_view service, std::string_view raw, json& args,
                                 std::string& entry) {
    const std::string name(service);
    args = raw.empty() ? json::object() : json::parse(raw, nullptr, false);
    if (args.is_discarded() || !args.is_object())
        return reject("invalid args for command `" + name +
                      "`: the arguments are not a JSON object");
    auto it = args.find("entry");
    if (it == args.end() || it->is_null()) return reject(missing_key_text(name, "entry"));
    if (!it->is_string()) return reject(invalid_args_text("entry", name, "expected a string"));
    entry = it->get<std::string>();
    for (auto allowed : kEntries)
        if (entry == allowed) return std::nullopt;
    return reject(invalid_args_text("entry", name, "unknown keychain entry"));
}

Outcome keychain_get(std::string_view raw) {
    json args;
    std::string entry;
    if (auto rejected = read_args("keychain_get", raw, args, entry)) return *rejected;
    try {
        auto value = keychain().get(entry);
        return {Outcome::Resolved, value ? dump(json(*value)) : "null"};
    } catch (const KeychainFailure& failure) {
        return failed("读取系统钥匙串", failure);
    }
}

Outcome keychain_set(std::string_view raw) {
    json args;
    std::string entry;
    if (auto rejected = read_args("keychain_set", raw, args, entry)) return *rejected;
    std::string value;
    auto it = args.find("value");
    if (it != args.end() && !it->is_null()) {
        if (!it->is_string())
            return reject(invalid_args_text("value", "keychain_set", "expected a string"));
        value = it->get<std::string>();
    }
    try {
        const bool in_memory = keychain().set(entry, value);
        return {Outcome::Resolved, in_memory ? R"("memory")" : "null"};
    } catch (const KeychainFailure& failure) {
        return failed(value.empty() ? "删除系统钥匙串中的密钥" : "保存密钥到系统钥匙串", failure);
    }
}

const bool registered = register_shell_service("keychain_get", keychain_get) &&
                        register_shell_service("keychain_set", keychain_set);

}  // namespace

}  // namespace qelvo
