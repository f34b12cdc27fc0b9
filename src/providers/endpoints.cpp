/*
 * Keeps one process-wide pair of service bases behind a mutex. Readers get a copy, so a later
 * replacement cannot change strings a request is already using.
 */
#include "providers/endpoints.h"

#include <cstdlib>
#include <mutex>

namespace qelvo {
namespace {

// Never freed, so threads still running at exit do not meet a destroyed mutex.
std::mutex& bases_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
ServiceBases& bases() {
    static auto* b = new ServiceBases{kDefaultArkBaseUrl, kDefaultTtsBaseUrl};
    return *b;
}

// All trailing slashes go, since callers append paths that start with one: "x/api//" becomes
// "x/api".
std::string from_env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    std::string out = (value && *value) ? value : fallback;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

ServiceBases service_bases() {
    std::lock_guard lock(bases_mutex());
    return bases();
}

void set_service_bases(ServiceBases b) {
    std::lock_guard lock(bases_mutex());
    bases() = std::move(b);
}

void load_service_bases_from_env() {
    set_service_bases({from_env("QELVO_ARK_BASE_URL", kDefaultArkBaseUrl),
                       from_env("QELVO_TTS_BASE_URL", kDefaultTtsBaseUrl)});
}

}  // namespace qelvo
