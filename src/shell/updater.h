#pragma once
// The update service client: checks the release manifest, downloads the
// program, verifies its minisign signature and installs it in place, and
// restarts into the installed program.
//
// The manifest (GET <endpoint>, https only, certificates checked):
//
//   {"version": "1.2.0", "notes": "…", "pub_date": "2027-01-05T08:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/qelvo",
//                                   "signature": "<Base64 of the .minisig file>"}}}
//
// A version that is not newer than the running one (semantic versions), a
// missing platform, any transport or format failure: no update.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace qelvo::updater {

inline constexpr const char* kProductName = "Nervalo";
inline constexpr const char* kVersion = QELVO_VERSION;
inline constexpr const char* kDefaultEndpoint = "https://updates.qelvo.studio/api/v1/app/latest";
// Base64 of the release key's minisign public-key file (two lines).
inline constexpr const char* kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDVDOUIxQTBENUJGNDQ4NgpSV1NHUkwvVm9MSE"
    "pSZGJxYW9WM091aTJmb0VSLzMzVjh4MnNQbnMvSDRVb3dycytMamZyRDA0RAo=";

struct Config {
    std::string endpoint;              // https URL of the release manifest
    std::string public_key;            // Base64 of a minisign public-key file
    std::string ca_file;               // tests: the bundle trusted instead of the system's
    std::filesystem::path executable;  // the installed program an update replaces
    std::string current_version = kVersion;
    std::string platform;  // the manifest's key for this machine, "linux-x86_64"
};

// The compiled-in endpoint ($QELVO_UPDATE_URL when set and not empty), the
// compiled-in key, the running executable.
Config default_config();

// Start-up: the settings every later call uses, and the arguments a restart
// passes on. Without it the defaults apply and a restart keeps no arguments.
void configure(Config config, std::vector<std::string> launch_arguments);

struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers
};
// Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH[-pre][+build], nothing else.
std::optional<Version> parse_version(std::string_view text);
// Precedence; build metadata plays no part.
std::strong_ordering compare(const Version& a, const Version& b);

// plugin:updater|check: null, or {rid, currentVersion, version, date, body,
// rawJson}. Never fails: every failure is "no update".
ojson check();

// plugin:updater|download_and_install: empty on success, else why it failed.
// The program on disk is replaced only after the signature verified, by one
// rename of a complete file written beside it.
std::string download_and_install(int64_t rid);

// plugin:process|restart: replaces this process with the installed program
// and the same arguments. Returns only when that fails, with the reason.
std::string restart();

}  // namespace qelvo::updater
