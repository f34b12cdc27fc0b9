// The two API keys of the interface live in the user's keychain (the Secret
// Service, through libsecret), served to the pages as two shell services on
// the bridge:
//
//   keychain_get {"entry"}           -> the stored text, or null
//   keychain_set {"entry", "value"}  -> null; an empty or null value deletes
//
// Only the two entries below are reachable. Where no secret service answers
// (a bare server, a test run), the keys are held in this process's memory
// only: never in a file, local storage or a log.
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <libsecret/secret.h>

#include "dispatcher.h"
#include "json.h"
#include "shell/bridge.h"

namespace qelvo {

namespace {

constexpr std::array<std::string_view, 2> kEntries{"qelvo_provider_key", "qelvo_tts_api_key"};

const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        "com.qelvo.studio.ApiKey",
        SECRET_SCHEMA_NONE,
        {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}

class Keychain {
public:
    std::optional<std::string> get(const std::string& entry) {
        std::lock_guard lock(mutex_);
        if (!in_memory_) {
            GError* error = nullptr;
            gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &error, "entry",
                                                        entry.c_str(), nullptr);
            if (!error) {
                if (!secret) return std::nullopt;
                std::string value(secret);
                secret_password_free(secret);
                return value;
            }
            fall_back(error);
        }
        auto it = memory_.find(entry);
        if (it == memory_.end()) return std::nullopt;
        return it->second;
    }

    void set(const std::string& entry, const std::string& value) {
        std::lock_guard lock(mutex_);
        if (!in_memory_) {
            GError* error = nullptr;
            if (value.empty()) {
                secret_password_clear_sync(key_schema(), nullptr, &error, "entry", entry.c_str(),
                                           nullptr);
            } else {
                const std::string label = "QELVO 创作工坊: " + entry;
                secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           value.c_str(), nullptr, &error, "entry", entry.c_str(),
                                           nullptr);
            }
            if (!error) return;
            fall_back(error);
        }
        if (value.empty())
            memory_.erase(entry);
        else
            memory_[entry] = value;
    }

private:
    // Once the secret service has failed, the process keeps to memory, so
    // that reads and writes never disagree about where a key is.
    void fall_back(GError* error) {
        g_error_free(error);
        in_memory_ = true;
    }

    std::mutex mutex_;
    bool in_memory_ = false;
    std::map<std::string, std::string> memory_;
};

Keychain& keychain() {
    static Keychain* k = new Keychain;  // touched by bridge threads until exit
    return *k;
}

Outcome reject(std::string text) { return {Outcome::Rejected, dump(json(std::move(text)))}; }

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
    auto value = keychain().get(entry);
    return {Outcome::Resolved, value ? dump(json(*value)) : "null"};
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
    keychain().set(entry, value);
    return {Outcome::Resolved, "null"};
}

const bool registered = register_shell_service("keychain_get", keychain_get) &&
                        register_shell_service("keychain_set", keychain_set);

}  // namespace

}  // namespace qelvo
