/*
 * Takes a release from its manifest to an installed program folder and a fresh process, in steps
 * that a caller makes one at a time. check() fetches the manifest, compares versions and files the
 * archive's address and signature under a new rid in the process-wide State;
 * download_and_install() looks that rid up, so it needs an earlier check() that found an update.
 * These two and restart() each work on their own copy of the Config, taken under the State's
 * mutex, and hold no lock while they use the network. If nothing was configured, the first use
 * stores default_config().
 */
#include "shell/updater.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "providers/http.h"
#include "services/jobs.h"
#include "shell/minisign.h"
#include "util/duration_text.h"
#include "util/file.h"

namespace qelvo::updater {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kMaxManifest = 1 << 20;

// Settled when the program is compiled, by its target architecture. The text must equal a key
// under the manifest's "platforms", or check() finds no entry and reports no update.
const char* platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

struct Release {
    std::string version;
    std::string archive;    // its address
    // Already decoded from the manifest's Base64; it is parsed and verified only at download time.
    std::string signature;  // the .minisig file's text
};

// Process-wide: touched by bridge threads until exit, never destroyed.
struct State {
    // Guards all the members below.
    std::mutex mutex;
    std::optional<Config> config;
    std::vector<std::string> arguments;
    // By rid. An entry stays after download_and_install() has copied it, so the same rid can be
    // tried again after a failure.
    std::map<int64_t, Release> pending;
    int64_t next_rid = 1;
};

State& state() {
    static State* s = new State;
    return *s;
}

// Returns a copy, so a later configure() does not change settings in the middle of a call. The
// defaults read the environment and /proc, which is done outside the lock; two threads may
// therefore both build them, and the second test keeps whichever Config was stored first,
// including one from configure().
Config current_config() {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.config) return *s.config;
    }
    Config fresh = default_config();
    std::lock_guard lock(s.mutex);
    if (!s.config) s.config = std::move(fresh);
    return *s.config;
}

// Takes the whole text or nothing: "0" and "10" pass, while "", "01", "-1" and "1x" fail, as does
// 18446744073709551616, one more than 64 bits hold.
bool parse_number(std::string_view text, uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool valid_identifier(std::string_view s) {
    return !s.empty() &&
           s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
               std::string_view::npos;
}

// Empty parts are kept, so that the callers' checks can refuse them: "1..2" gives "1", "" and "2",
// and an empty text gives one empty part. The views point into the caller's text and live no
// longer than it does.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

// Null when the member is missing or not a string. The result points into `object`, which must
// outlive it.
const std::string* text_member(const json& object, const char* key) {
    const json* v = http::member(object, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The settings that the manifest and archive requests share; the caller adds on_body. Status 200
// is the one answer whose body either of them uses.
http::Request https_get(const Config& config, std::string url, std::chrono::milliseconds timeout) {
    http::Request r;
    r.url = std::move(url);
    r.timeout = timeout;
    r.stall_window = config.stall_window;
    r.stall_rate = kMinRate;
    r.https_only = true;
    r.follow_redirects = true;
    r.ca_file = config.ca_file;
    r.want_body = [](long status) { return status == 200; };
    return r;
}

// Nothing of this process (the bridge's socket above all) may stay open in
// the program that replaces it.
void close_on_exec_all() {
#ifdef SYS_close_range
    // Marks every descriptor from 3 up instead of closing it, so this program still has them if
    // the exec fails. An error, such as a kernel without the call or the flag, leads to the loop
    // below.
    if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
    std::error_code ec;
    // Setting the flag leaves the descriptor that this very listing reads from usable. A name that
    // is not a number leaves fd at -1 and is passed over, as are the three standard streams.
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        int fd = -1;
        const std::string name = it->path().filename().string();
        std::from_chars(name.data(), name.data() + name.size(), fd);
        if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

}  // namespace

Config default_config() {
    Config c;
    const char* env = std::getenv("QELVO_UPDATE_URL");
    c.endpoint = env && *env ? env : kDefaultEndpoint;
    c.public_key = kPublicKey;
    std::error_code ec;
    // If the link cannot be read, program_folder stays empty, and download_and_install() and
    // restart() both refuse to go on.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) c.program_folder = program_folder::link_of(self);
    c.platform = platform_key();
    return c;
}

// Calls already under way keep the Config they copied, and the rids handed out so far stay valid.
void configure(Config config, std::vector<std::string> launch_arguments) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.config = std::move(config);
    s.arguments = std::move(launch_arguments);
}

std::string running_version() { return current_config().current_version; }

std::optional<Version> parse_version(std::string_view text) {
    // Build metadata is cut off first because it may itself contain a '-': in "1.2.0+a-b" the dash
    // must not start a pre-release. "1.2.0-rc.1+x-5" leaves the identifiers "rc" and "1" and the
    // core "1.2.0".
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split_dots(text.substr(plus + 1)))
            if (!valid_identifier(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version v;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split_dots(text.substr(dash + 1))) {
            // Numeric identifiers may not start with a zero, which compare() relies on when it
            // ranks them by length. Build identifiers have no such rule: "+001" is accepted.
            if (!valid_identifier(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
                return std::nullopt;
            v.prerelease.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    const auto core = split_dots(text);
    if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
        !parse_number(core[2], v.patch))
        return std::nullopt;
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        c != 0)
        return c;
    // A pre-release ranks below its release.
    if (a.prerelease.empty() != b.prerelease.empty())
        return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // The first identifier that differs decides.
    for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
        const std::string& x = a.prerelease[i];
        const std::string& y = b.prerelease[i];
        const bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Numbers are compared as text, so none is too long to handle: "9" is shorter than
            // "10" and ranks below it, though plain text order would say the opposite. At equal
            // length, text order is numeric order.
            if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros
            if (auto c = x <=> y; c != 0) return c;
        } else if (xn != yn) {
            // A number ranks below a word: 1.0.0-1 comes before 1.0.0-alpha.
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    // With all shared identifiers equal, the longer list ranks higher: alpha comes before alpha.1.
    // Two releases without a pre-release have 0 and 0 here and are equal.
    return a.prerelease.size() <=> b.prerelease.size();
}

ojson check() {
    try {
        const Config config = current_config();
        // With position 0, rfind looks at the start alone. An endpoint of another scheme ends
        // here, before any request is made.
        if (config.endpoint.rfind("https://", 0) != 0) return nullptr;
        // A manifest is a few hundred bytes; the service's answer is not
        // held beyond a size no manifest reaches.
        std::string body;
        http::Request request = https_get(config, config.endpoint, 30s);
        request.on_body = [&body](std::string_view piece) {
            // Compared with the room left, which cannot wrap because body never exceeds the limit.
            // A piece that fills it exactly is still taken.
            if (piece.size() > kMaxManifest - body.size()) return false;
            body.append(piece);
            return true;
        };
        const auto response = http::perform(request);
        if (response.status != 200 || !response.body_complete) return nullptr;
        // The `false` turns off exceptions: malformed text gives a discarded value, which is not
        // an object and so fails the next test.
        const json manifest = json::parse(body, nullptr, false);
        if (!manifest.is_object()) return nullptr;

        const std::string* version = text_member(manifest, "version");
        const auto offered = version ? parse_version(*version) : std::nullopt;
        const auto current = parse_version(config.current_version);
        // An equal version is no update either, and neither is one that differs in build metadata
        // alone, such as 1.2.0+b against 1.2.0.
        if (!offered || !current || compare(*offered, *current) <= 0) return nullptr;

        const json* platforms = http::member(manifest, "platforms");
        const json* entry = platforms ? http::member(*platforms, config.platform.c_str()) : nullptr;
        const std::string* archive = entry ? text_member(*entry, "archive") : nullptr;
        const std::string* signature = entry ? text_member(*entry, "signature") : nullptr;
        if (!archive || !signature) return nullptr;
        auto signature_file = minisign::base64_decode(*signature);
        if (!signature_file) return nullptr;

        const std::string* notes = text_member(manifest, "notes");
        const std::string* date = text_member(manifest, "pub_date");
        int64_t rid = 0;
        {
            auto& s = state();
            std::lock_guard lock(s.mutex);
            // Each check that finds an update gets a rid of its own, even for the same version,
            // and earlier ones stay valid.
            rid = s.next_rid++;
            s.pending[rid] = Release{*version, *archive, std::move(*signature_file)};
        }
        ojson update;
        update["rid"] = rid;
        update["currentVersion"] = config.current_version;
        update["version"] = *version;
        // A missing date is passed on as null, but missing notes as an empty text.
        update["date"] = date ? ojson(*date) : ojson(nullptr);
        update["body"] = notes ? *notes : "";
        update["rawJson"] = to_ordered(manifest);
        return update;
    } catch (...) {
        return nullptr;
    }
}

std::string download_and_install(int64_t rid) {
    Release release;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        auto it = s.pending.find(rid);
        if (it == s.pending.end()) return "no pending update with rid " + std::to_string(rid);
        // Copied so that the mutex is free during a download that may take hours.
        release = it->second;
    }
    const Config config = current_config();
    // Whatever can be refused without the archive is refused here, before any of it is fetched.
    const auto key = minisign::parse_public_key(config.public_key);
    if (!key) return "the update key is malformed";
    if (config.program_folder.empty()) return "this studio does not run from an installed folder";
    const auto signature = minisign::parse_signature(*key, release.signature);
    if (!signature) return "the signature does not verify: it is malformed or of another key";
    // A legacy signature covers the archive itself, which would have to be
    // held whole to be checked.
    if (!signature->prehashed)
        return "the signature does not verify: it is in minisign's legacy form, which releases "
               "may not use";

    // The step that program_folder::install() is given to fill `fd`. An empty result means the
    // archive is stored and verified; any other text is the reason it failed.
    const auto download = [&](int fd) -> std::string {
        minisign::Prehash hash;
        uint64_t received = 0;
        bool over_cap = false;
        std::string write_error;
        http::Request request = https_get(config, release.archive, kDownloadTimeout);
        request.on_body = [&](std::string_view piece) {
            // `received` never exceeds the cap, so the subtraction cannot wrap. With a cap of 100
            // and 90 received, a piece of 10 is taken and one of 11 is refused.
            if (piece.size() > config.download_cap - received) {
                over_cap = true;
                return false;
            }
            received += piece.size();
            // The hash takes the same pieces, in the same order, as the file does, so the
            // signature check below speaks for what was written.
            hash.update(piece);
            int error = 0;
            if (write_all(fd, piece, error) < piece.size()) {
                write_error = std::strerror(error);
                return false;
            }
            return true;
        };
        const auto response = http::perform(request);
        // Causes noted by on_body are reported ahead of those read from the response, since they
        // say more exactly what went wrong.
        if (over_cap)
            return "the download is larger than " + program_folder::cap_text(config.download_cap) +
                   ", more than a release may be";
        if (!write_error.empty()) return "cannot store the download: " + write_error;
        if (response.stalled)
            return "the download stalled: less than 1 KiB/s over " +
                   duration_text(config.stall_window);
        if (!response.has_head()) return "the download failed";
        if (response.status != 200)
            return "the download answered " + std::to_string(response.status);
        if (!response.body_complete) return "the download is incomplete";
        // Comes last because the digest means something only once the whole body has been hashed.
        if (!minisign::verify_prehashed(*key, *signature, hash.digest()))
            return "the signature does not verify";
        return {};
    };
    return program_folder::install(config.program_folder, release.version, download,
                                   config.install_hooks);
}

std::string restart() {
    const Config config = current_config();
    std::vector<std::string> arguments;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        arguments = s.arguments;
    }
    if (config.program_folder.empty())
        return "restart failed: this studio does not run from an installed folder";
    // The launcher as installed, never this process's own file: that is the
    // window program, and of the version that was current when it started.
    const fs::path launcher = config.program_folder / program_folder::kLauncher;
    // Only the program name is replaced; the other arguments pass on unchanged. Without
    // configure() the list is empty, and the launcher becomes its one element.
    if (arguments.empty())
        arguments.push_back(launcher.string());
    else
        arguments[0] = launcher.string();
    // These pointers refer to the strings in `arguments`, which must not change from here until
    // the exec.
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The new program knows nothing of this one's jobs: they stop first, so
    // no ffmpeg of theirs outlives them (should the exec fail, this program
    // goes on without starting jobs).
    jobs::shut_down();
    // A successful exec discards the stdio buffers, so output still waiting in them would be lost.
    std::fflush(nullptr);
    close_on_exec_all();
    ::execv(launcher.c_str(), argv.data());
    // Reached only on failure, since a successful execv does not return.
    return std::string("restart failed: ") + std::strerror(errno);
}

}  // namespace qelvo::updater
