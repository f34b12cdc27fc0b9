#pragma once
// The update service client: checks the release manifest, downloads the
// release archive, verifies its minisign signature, installs it as the new
// program folder (program_folder.h), and restarts through the launcher.
//
// The manifest (GET <endpoint>, https only, certificates checked):
//
//   {"version": "1.2.0", "notes": "…", "pub_date": "2027-01-05T08:00:00Z",
//    "platforms": {"linux-x86_64": {
//        "archive": "https://…/qelvo-1.2.0-linux-x86_64.tar.gz",
//        "signature": "<Base64 of the archive's .minisig file>"}}}
//
// A version that is not newer than the running one (semantic versions), a
// missing platform, any transport or format failure: no update. (Studios
// from before release archives read a "url" there and would put what it
// names in place of their own program: they see no update.)

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "shell/program_folder.h"

namespace qelvo::updater {

inline constexpr const char* kProductName = "Nervalo";
inline constexpr const char* kVersion = QELVO_VERSION;
inline constexpr const char* kDefaultEndpoint = "https://updates.qelvo.studio/api/v1/app/latest";
// Base64 of the release key's minisign public-key file (two lines).
inline constexpr const char* kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDVDOUIxQTBENUJGNDQ4NgpSV1NHUkwvVm9MSE"
    "pSZGJxYW9WM091aTJmb0VSLzMzVjh4MnNQbnMvSDRVb3dycytMamZyRDA0RAo=";

// What a release archive may weigh at most.
inline constexpr uint64_t kMaxDownload = uint64_t{1} << 30;
// The manifest and the download are given up when they move less than
// kMinRate bytes a second over kStallWindow; a download that keeps above it
// may take up to kDownloadTimeout.
inline constexpr uint64_t kMinRate = 1024;
inline constexpr std::chrono::milliseconds kStallWindow{30'000};
inline constexpr std::chrono::hours kDownloadTimeout{6};

struct Config {
    std::string endpoint;    // https URL of the release manifest
    std::string public_key;  // Base64 of a minisign public-key file
    std::string ca_file;     // tests: the bundle trusted instead of the system's
    // The installed program folder's link (program_folder.h) that an update
    // switches and a restart starts from; empty outside an install.
    std::filesystem::path program_folder;
    std::string current_version = kVersion;
    std::string platform;  // the manifest's key for this machine, "linux-x86_64"
    program_folder::InstallHooks install_hooks;
    // The largest release archive taken; a larger download is refused.
    uint64_t download_cap = kMaxDownload;
    // Tests only: a shorter window than kStallWindow.
    std::chrono::milliseconds stall_window = kStallWindow;
};

// The compiled-in endpoint ($QELVO_UPDATE_URL when set and not empty), the
// compiled-in key, the program folder this program runs from.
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

// The version of the running program, as configured.
std::string running_version();

// plugin:updater|check: null, or {rid, currentVersion, version, date, body,
// rawJson}. Never fails: every failure is "no update".
ojson check();

// plugin:updater|download_and_install: empty on success, else why it failed.
// The archive goes to a file in the install's hidden folder as it arrives,
// up to download_cap, and is hashed on the way: nothing else is written
// before its signature (pre-hashed only) verified; the program folder is
// then switched whole or not at all.
std::string download_and_install(int64_t rid);

// plugin:process|restart: replaces this process with the installed launcher
// (`<program folder>/qelvo`, whatever version the folder now holds) and the
// same arguments. Returns only when that fails, with the reason.
std::string restart();

}  // namespace qelvo::updater
