// The updater: minisign verification, version order, the check and the
// install of a release archive as the program folder, against a local HTTPS
// update service with a test authority, and the restart through the
// installed launcher.
#include "shell/updater.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/fake_update.h"
#include "gzip_member.h"
#include "process.h"
#include "processes.h"
#include "providers/http.h"
#include "shell/minisign.h"
#include "shell/program_folder.h"
#include "support.h"
#include "util/file.h"

extern char** environ;

namespace qelvo {
namespace {

namespace fs = std::filesystem;
using fakes::FakeUpdateServer;
using fakes::TestSigningKey;

std::string manifest(const std::string& version, const std::string& url, const std::string& minisig,
                     const char* url_key = "archive") {
    json m = {{"version", version},
              {"notes", "修复了若干问题\n新增导出"},
              {"pub_date", "2027-01-05T08:00:00Z"},
              {"platforms",
               {{updater::default_config().platform,
                 {{url_key, url}, {"signature", fakes::base64(minisig)}}}}}};
    return m.dump();
}

// A stand-in for one of the studio's programs: it tells its version as they do.
std::string program_text(const std::string& version) {
    return "#!/bin/sh\n[ \"$1\" = --version ] && echo 'qelvo " + version + "'\n";
}

void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

// A program folder of `version` as an install holds it.
void make_program_folder(const fs::path& folder, const std::string& version,
                         const std::string& ffmpeg = "/usr/bin/ffmpeg") {
    fs::create_directories(folder);
    write_file(folder / "qelvo", program_text(version), fs::perms(0755));
    write_file(folder / "qelvo-window", program_text(version), fs::perms(0755));
    write_file(folder / "qelvo-imaging.so", "imaging module " + version);
    fs::create_symlink(ffmpeg, folder / "ffmpeg");
}

// An installed `lib` of version 1.0.0 whose window program is the window's
// bridge, the program that installs updates.
void install_bridge_folder(const fs::path& lib) {
    make_program_folder(lib / "qelvo-1.0.0", "1.0.0");
    fs::copy_file(QELVO_WINDOW_BRIDGE_BINARY, lib / "qelvo-1.0.0" / "qelvo-window",
                  fs::copy_options::overwrite_existing);
    fs::create_directory_symlink("qelvo-1.0.0", lib / "qelvo");
    write_file(lib / ".qelvo-lock", "");  // as `cmake --install` leaves it
}

// A release archive of the folder's content, made as the README says
// (`tar -C <folder> -czf <archive> .`), with any further options.
std::string tar_gz(const fs::path& folder, const std::vector<std::string>& options = {}) {
    const fs::path archive = folder.parent_path() / (folder.filename().string() + ".tar.gz");
    std::vector<std::string> argv = {"tar", "-C", folder.string(), "-czf", archive.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(".");
    const auto made = run_process(argv);
    if (made.exit_code != 0) throw std::runtime_error("tar failed: " + made.stderr_text);
    return read_file(archive);
}

// Everything below `root`: each path with its kind, and a link's target or a
// file's mode and content (of a program copied in, its size).
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string path = it->path().lexically_relative(root).string();
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            out[path] = "link " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            out[path] = "folder";
        } else {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(status.permissions()));
            const auto size = fs::file_size(it->path());
            out[path] = "file " + std::string(mode) + " " +
                        (size > 65536 ? std::to_string(size) + " bytes" : read_file(it->path()));
        }
    }
    return out;
}

// What `lib` holds after `release` became its current program folder `name`:
// the lock that installs take, and the update's lasting mark of the folder.
std::map<std::string, std::string> installed_tree(const std::map<std::string, std::string>& release,
                                                  const std::string& name) {
    std::map<std::string, std::string> out = {{".qelvo-lock", "file 644 "},
                                              {".qelvo-made-" + name.substr(6), "file 644 "},
                                              {"qelvo", "link " + name},
                                              {name, "folder"}};
    for (const auto& [path, what] : release) out[name + "/" + path] = what;
    return out;
}

// A gzip tar archive written entry by entry, for what `tar` will not write:
// each entry's name and link target travel in a pax header, which may hold
// any byte, NUL included.
class PaxTar {
public:
    PaxTar& file(const std::string& path, const std::string& content, unsigned mode = 0644) {
        header(path, '0', content.size(), mode, "");
        body(content);
        return *this;
    }
    PaxTar& folder(const std::string& path) {
        header(path, '5', 0, 0755, "");
        return *this;
    }
    PaxTar& link(const std::string& path, const std::string& target) {
        header(path, '2', 0, 0777, target);
        return *this;
    }
    // The programs and module of a release of `version`.
    PaxTar& release(const std::string& version) {
        file("qelvo", program_text(version), 0755);
        file("qelvo-window", program_text(version), 0755);
        return file("qelvo-imaging.so", "imaging module " + version);
    }
    // A file whose header announces `size` bytes; the archive ends after
    // the first `sent` of them.
    std::string cut_after(const std::string& path, uint64_t size, size_t sent) {
        header(path, '0', size, 0644, "");
        out_.append(sent, '\0');
        return compressed();
    }
    // The archive, ended and compressed; then `trailing` zeros after the end
    // blocks, and the whole cut into `members` gzip members.
    std::string gz(uint64_t trailing = 0, size_t members = 1) {
        out_.append(2 * 512 + trailing, '\0');
        std::string out;
        const size_t step = out_.size() / members;
        for (size_t i = 0; i < members; ++i)
            out += test::gzip_member(
                out_.substr(i * step, i + 1 == members ? std::string::npos : step));
        return out;
    }
    // What the archive inflates to, once it is made.
    uint64_t inflated() const { return out_.size(); }

private:
    static std::string pax_record(const std::string& key, const std::string& value) {
        const std::string rest = " " + key + "=" + value + "\n";
        size_t length = rest.size() + 1;
        while (std::to_string(length).size() + rest.size() != length) ++length;
        return std::to_string(length) + rest;
    }
    void body(const std::string& bytes) {
        out_ += bytes;
        out_.append((512 - bytes.size() % 512) % 512, '\0');
    }
    void raw_header(const std::string& name, char type, uint64_t size, unsigned mode) {
        char h[512] = {};
        std::snprintf(h, 100, "%s", name.c_str());
        std::snprintf(h + 100, 8, "%07o", mode);
        std::snprintf(h + 108, 8, "%07o", 0u);
        std::snprintf(h + 116, 8, "%07o", 0u);
        std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
        std::snprintf(h + 136, 12, "%011o", 0u);
        h[156] = type;
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        out_.append(h, sizeof h);
    }
    void header(const std::string& path, char type, uint64_t size, unsigned mode,
                const std::string& target) {
        std::string records = pax_record("path", path);
        if (type == '2') records += pax_record("linkpath", target);
        raw_header("PaxHeaders/entry", 'x', records.size(), 0644);
        body(records);
        raw_header("entry", type, size, mode);
    }
    std::string compressed() { return test::gzip_member(out_); }

    std::string out_;
};

using test::status_kb;

TEST(Minisign, VerifiesBothFormsAndRefusesEveryAlteration) {
    TestSigningKey key, other;
    const std::string message = "the new program\n";
    const auto pk = minisign::parse_public_key(key.public_key_base64());
    ASSERT_TRUE(pk);
    ASSERT_TRUE(minisign::parse_public_key(key.public_key_file()));

    const std::string good = key.sign(message);
    std::string altered_comment = good;
    altered_comment.replace(altered_comment.find("timestamp"), 9, "Timestamp");
    struct Case {
        const char* what;
        std::string signature;
        std::string message;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"pre-hashed", good, message, true},
        {"legacy", key.sign(message, true), message, true},
        {"other message", good, message + "!", false},
        {"truncated message", good, message.substr(0, 5), false},
        {"foreign key", other.sign(message), message, false},
        {"altered trusted comment", altered_comment, message, false},
        {"no global signature", good.substr(0, good.rfind("trusted comment")), message, false},
        {"empty", "", message, false},
        {"not base64", "untrusted comment: x\n!!!\ntrusted comment: y\n!!!\n", message, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(minisign::verify(*pk, c.signature, c.message), c.valid) << c.what;
}

TEST(Minisign, ReadsTheCompiledInKeyAndSignaturesOfTheMinisignTool) {
    const std::string compiled_in = updater::kPublicKey;
    EXPECT_EQ(compiled_in.size(), 152u);
    EXPECT_TRUE(minisign::parse_public_key(compiled_in));
    EXPECT_FALSE(minisign::parse_public_key(compiled_in.substr(0, 100)));
    EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nRWQ=\n"));

    // The release procedure signs with the minisign program: its files verify.
    test::TempDir dir;
    const fs::path pub = dir.path() / "k.pub", sec = dir.path() / "k.key",
                   file = dir.path() / "qelvo", sig = dir.path() / "qelvo.minisig";
    std::ofstream(file) << "release bytes";
    auto gen = run_process({"minisign", "-G", "-W", "-p", pub, "-s", sec});
    ASSERT_EQ(gen.exit_code, 0) << gen.stderr_text;
    auto sign =
        run_process({"minisign", "-S", "-s", sec, "-m", file, "-x", sig, "-t", "qelvo 1.1.0"});
    ASSERT_EQ(sign.exit_code, 0) << sign.stderr_text;
    const auto key = minisign::parse_public_key(read_file(pub));
    ASSERT_TRUE(key);
    EXPECT_TRUE(minisign::verify(*key, read_file(sig), "release bytes"));
    EXPECT_FALSE(minisign::verify(*key, read_file(sig), "release bytez"));
}

TEST(Updater, ComparesSemanticVersions) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of a <=> b
    };
    const std::vector<Case> cases = {
        {"1.0.1", "1.0.0", 1},
        {"1.0.0", "1.0.0", 0},
        {"0.9.9", "1.0.0", -1},
        {"1.10.0", "1.9.0", 1},
        {"2.0.0", "1.99.99", 1},
        {"1.0.0-beta", "1.0.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0-beta.11", 1},
        {"1.0.0+build.5", "1.0.0", 0},
        {"1.1.0-rc.1", "1.0.0", 1},
    };
    for (const auto& c : cases) {
        auto a = updater::parse_version(c.a), b = updater::parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        const auto order = updater::compare(*a, *b);
        EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
    }
    for (const char* bad : {"", "1", "1.0", "v1.0.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01",
                            "1.a.0", "1.0.0-al_pha", " 1.0.0", "99999999999999999999.0.0"})
        EXPECT_FALSE(updater::parse_version(bad)) << bad;
}

// The lock on `lib` held by another process as an update (F_OFD_SETLK) or
// `cmake --install` (F_SETLK: its file(LOCK) takes a record lock, which this
// process would drop at the first close of any descriptor of the file).
class InstallLock {
public:
    InstallLock(const fs::path& lib, int command) {
        int ready[2], go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        const std::string lock = (lib / ".qelvo-lock").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            const char held = fd >= 0 && ::fcntl(fd, command, &whole) == 0 ? '1' : '0';
            if (::write(ready[1], &held, 1) != 1) ::_exit(1);
            char end;
            while (::read(go[0], &end, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        release_ = go[1];
        char held = '0';
        if (pid_ < 0 || ::read(ready[0], &held, 1) != 1 || held != '1')
            ADD_FAILURE() << "cannot lock " << lock;
        ::close(ready[0]);
    }
    ~InstallLock() {
        ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// Whether another process could take the lock on `lib` now, as an update
// in another studio would: nullopt when it cannot tell.
std::optional<bool> lock_free_elsewhere(const fs::path& lib) {
    const std::string lock = (lib / ".qelvo-lock").string();
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &whole) == 0) ::_exit(0);
        ::_exit(fd >= 0 && (errno == EAGAIN || errno == EACCES) ? 1 : 2);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) > 1)
        return std::nullopt;
    return WEXITSTATUS(status) == 0;
}

// `qelvo invoke ping_db` as a studio starts, with at most `open_files` open
// files; empty when it answered.
std::string start_studio(const fs::path& link, const fs::path& data, int open_files = 1024) {
    const auto r =
        run_process({"prlimit", "--nofile=" + std::to_string(open_files), (link / "qelvo").string(),
                     "invoke", "ping_db", "--data-dir", data.string()},
                    {.capture_stdout = true});
    if (r.exit_code == 0 && r.stdout_text == "1\n") return {};
    return "exit " + std::to_string(r.exit_code) + ": " + r.stdout_text + r.stderr_text;
}

// A chain of `depth` folders below `top` (made as it is deep, one level open
// at a time), a file at its end.
void make_deep_tree(const fs::path& top, int depth) {
    fs::create_directories(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && fd >= 0; ++level) {
        ::mkdirat(fd, "d", 0755);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0) << "cannot make " << top;
    const int file = ::openat(fd, "end", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(fd);
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        lib_ = dir_.path() / "prefix" / "lib";
        link_ = lib_ / "qelvo";
        make_program_folder(lib_ / "qelvo-1.0.0", "1.0.0", kMachineFfmpeg);
        fs::create_directory_symlink("qelvo-1.0.0", link_);
        write_file(lib_ / ".qelvo-lock", "");  // as `cmake --install` leaves it
        release_folder_ = dir_.path() / "release";
        make_program_folder(release_folder_, "1.2.0");
        release_ = tar_gz(release_folder_);
        use(server_.endpoint(), server_.ca_file());
        server_.set_artifact(release_);
    }

    void use(std::string endpoint, fs::path ca, std::string key = "",
             uint64_t download_cap = updater::kMaxDownload,
             uint64_t unpacked_cap = program_folder::kMaxUnpacked) {
        updater::Config c = updater::default_config();
        c.endpoint = std::move(endpoint);
        c.ca_file = ca.string();
        c.public_key = key.empty() ? key_.public_key_base64() : key;
        c.program_folder = link_;
        c.download_cap = download_cap;
        c.install_hooks.unpacked_cap = unpacked_cap;
        c.stall_window = stall_window_;
        updater::configure(c, {});
    }
    void use_caps(uint64_t download_cap, uint64_t unpacked_cap) {
        use(server_.endpoint(), server_.ca_file(), "", download_cap, unpacked_cap);
    }

    // check() with the manifest offering `version`, signed as given.
    ojson offer(const std::string& version, const std::string& minisig, std::string url = "") {
        server_.set_manifest(
            manifest(version, url.empty() ? server_.artifact_url() : url, minisig));
        return updater::check();
    }

    // Offers `archive`, signed by the release key, and installs it: empty, or why not.
    std::string install(const std::string& archive, const std::string& version = "1.2.0") {
        server_.set_artifact(archive);
        const ojson update = offer(version, key_.sign(archive));
        if (!update.is_object()) return "no update offered";
        return updater::download_and_install(update["rid"].get<int64_t>());
    }

    // The release folder changed by `change`, archived with `options`.
    std::string release_with(const std::function<void(const fs::path&)>& change,
                             const std::vector<std::string>& options = {}) {
        const fs::path folder = dir_.path() / ("variant-" + std::to_string(variants_++));
        fs::copy(release_folder_, folder,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        change(folder);
        return tar_gz(folder, options);
    }

    // The release as this machine gets it: its side-car names the machine's FFmpeg.
    std::map<std::string, std::string> release_as_installed() {
        auto release = tree(release_folder_);
        release["ffmpeg"] = "link " + std::string(kMachineFfmpeg);
        return release;
    }

    // `lib` as SetUp made it: version 1.0.0 installed.
    void reset_lib() {
        fs::remove_all(lib_);
        make_program_folder(lib_ / "qelvo-1.0.0", "1.0.0", kMachineFfmpeg);
        fs::create_directory_symlink("qelvo-1.0.0", link_);
        write_file(lib_ / ".qelvo-lock", "");
    }

    static constexpr const char* kMachineFfmpeg = "/opt/this-machine/bin/ffmpeg";
    std::chrono::milliseconds stall_window_ = updater::kStallWindow;
    test::TempDir dir_;
    FakeUpdateServer server_{dir_.path() / "pki"};
    TestSigningKey key_;
    fs::path lib_, link_, release_folder_;
    std::string release_;
    int variants_ = 0;
};

TEST_F(UpdaterTest, OffersOnlyNewerReleases) {
    const ojson update = offer("1.2.0", key_.sign(release_));
    ASSERT_TRUE(update.is_object()) << update.dump();
    EXPECT_TRUE(update["rid"].is_number_integer());
    EXPECT_EQ(update["currentVersion"], "1.0.0");
    EXPECT_EQ(update["version"], "1.2.0");
    EXPECT_EQ(update["date"], "2027-01-05T08:00:00Z");
    EXPECT_EQ(update["body"], "修复了若干问题\n新增导出");
    EXPECT_EQ(update["rawJson"]["version"], "1.2.0");
    std::vector<std::string> keys;
    for (auto& [k, v] : update.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body",
                                              "rawJson"}));

    for (const char* version : {"1.0.0", "0.9.0", "1.0.0-rc.1", "1.0.0+rebuild", "garbage"})
        EXPECT_TRUE(offer(version, key_.sign(release_)).is_null()) << version;

    // A manifest of the form studios read before release archives (a "url" to
    // put in place of their program) offers nothing.
    server_.set_manifest(manifest("1.2.0", server_.artifact_url(), key_.sign(release_), "url"));
    EXPECT_TRUE(updater::check().is_null());

    // A release without notes or date still counts; one for another platform does not.
    server_.set_manifest(json{{"version", "1.1.0"},
                              {"platforms",
                               {{updater::default_config().platform,
                                 {{"archive", server_.artifact_url()},
                                  {"signature", fakes::base64(key_.sign(release_))}}}}}}
                             .dump());
    const ojson bare = updater::check();
    ASSERT_TRUE(bare.is_object());
    EXPECT_EQ(bare["body"], "");
    EXPECT_TRUE(bare["date"].is_null());
    server_.set_manifest(
        json{{"version", "1.1.0"}, {"platforms", {{"windows-x86_64", {}}}}}.dump());
    EXPECT_TRUE(updater::check().is_null());
    server_.set_manifest("{not json");
    EXPECT_TRUE(updater::check().is_null());
    server_.set_manifest("", 204);
    EXPECT_TRUE(updater::check().is_null());
}

TEST_F(UpdaterTest, AFailingCheckIsNoUpdate) {
    server_.set_manifest(manifest("1.2.0", server_.artifact_url(), key_.sign(release_)));
    ASSERT_TRUE(updater::check().is_object());
    struct Case {
        const char* what;
        std::string endpoint;
        fs::path ca;
    };
    const std::string http_endpoint = "http" + server_.endpoint().substr(5);
    const std::vector<Case> cases = {
        {"plain http", http_endpoint, server_.ca_file()},
        {"certificate of an untrusted authority", server_.endpoint(), server_.foreign_ca_file()},
        {"the system's store only", server_.endpoint(), ""},
        {"host name not in the certificate",
         "https://localhost:" + server_.origin().substr(server_.origin().rfind(':') + 1) +
             "/api/v1/app/latest",
         server_.ca_file()},
        {"unreachable", "https://127.0.0.1:9/api/v1/app/latest", server_.ca_file()},
    };
    for (const auto& c : cases) {
        use(c.endpoint, c.ca);
        EXPECT_TRUE(updater::check().is_null()) << c.what;
    }
}

TEST_F(UpdaterTest, AReleaseBecomesTheProgramFolderWhole) {
    ASSERT_EQ(install(release_), "");
    // The link names the new folder, which holds the release and this
    // machine's side-car; the old folder is gone and nothing is left beside.
    EXPECT_EQ(tree(lib_), installed_tree(release_as_installed(), "qelvo-1.2.0"));
    EXPECT_EQ(program_folder::link_of(lib_ / "qelvo-1.2.0" / "qelvo-window"), link_);
    EXPECT_NE(updater::download_and_install(12345), "");
}

TEST_F(UpdaterTest, ABadReleaseLeavesTheStudioAsItWas) {
    TestSigningKey stranger;
    const std::string cut = release_.substr(0, release_.size() / 2);
    const fs::path outside = dir_.path() / "prefix" / "escaped";
    auto with_file = [](const char* name) {
        return [name](const fs::path& f) { write_file(f / name, "payload"); };
    };
    struct Case {
        const char* what;
        std::string archive;
        std::string minisig;  // empty: signed by the release key
        const char* reason;   // a part of the reason given
        std::string url = "";
        bool cut_download = false;
    };
    // Names and link targets with a NUL byte: the system calls would see
    // only what comes before it (three "..": out of the prefix, into dir_).
    const std::string up3("..\0/..\0/..\0/", 12);
    auto pax = [&] { return PaxTar(); };
    // Names past the caps: 65 levels, and 1,025 bytes in 6 levels or in one
    // made long by "./".
    auto levels = [](int n) {
        std::string path;
        for (int i = 1; i < n; ++i) path += "d/";
        return path;
    };
    std::string long_name;
    for (int i = 0; i < 5; ++i) long_name += std::string(199, 'n') + "/";
    long_name += std::string(1025 - long_name.size(), 'f');
    std::string dotted_name;
    while (dotted_name.size() < 1020) dotted_name += "./";
    dotted_name += "extra";
    const std::vector<Case> cases = {
        {"legacy signature", release_, key_.sign(release_, true), "legacy"},
        {"signature of other bytes", release_, key_.sign(release_ + "tampered"), "signature"},
        {"signature by a foreign key", release_, stranger.sign(release_), "signature"},
        {"download cut short", release_, "", "incomplete", "", true},
        {"redirect to plain http", release_, "", "download",
         server_.origin() + "/redirect-to-http"},
        {"plain http archive", release_, "", "download", "http" + server_.artifact_url().substr(5)},
        {"signed archive cut short", cut, key_.sign(cut), "cut short"},
        {"signed bytes that are no archive", "#!/bin/sh\n", "", "not gzip"},
        {"entry leading out with ../",
         release_with(with_file("escaped"), {"--transform", "s,^\\./escaped$,../escaped,"}), "",
         "leads out"},
        {"absolute entry",
         release_with(with_file("escaped"),
                      {"-P", "--transform", "s,^\\./escaped$," + outside.string() + ","}),
         "", "absolute"},
        {"link out of the folder",
         release_with([](const fs::path& f) { fs::create_symlink("../escaped", f / "data"); }), "",
         "links out"},
        {"absolute link",
         release_with([](const fs::path& f) { fs::create_directory_symlink("/etc", f / "etc"); }),
         "", "links out"},
        {"hard link", release_with([](const fs::path& f) {
             fs::create_hard_link(f / "qelvo", f / "qelvo-again");
         }),
         "", "hard link"},
        {"fifo", release_with([](const fs::path& f) { ::mkfifo((f / "pipe").c_str(), 0644); }), "",
         "kind"},
        {"no window program",
         release_with([](const fs::path& f) { fs::remove(f / "qelvo-window"); }), "",
         "no qelvo-window"},
        {"no imaging module",
         release_with([](const fs::path& f) { fs::remove(f / "qelvo-imaging.so"); }), "",
         "no qelvo-imaging.so"},
        {"window program of another version", release_with([](const fs::path& f) {
             write_file(f / "qelvo-window", program_text("1.1.0"), fs::perms(0755));
         }),
         "", "not version 1.2.0"},
        {"launcher that does not run", release_with([](const fs::path& f) {
             write_file(f / "qelvo", "not a program", fs::perms(0755));
         }),
         "", "does not start"},
        {"NUL in a file's and a folder's name",
         pax()
             .file(up3 + "escaped", "payload")
             .folder(up3 + "escaped-folder/")
             .release("1.2.0")
             .gz(),
         "", "NUL"},
        {"NUL in a link target", pax().release("1.2.0").link("up", std::string("..\0", 3)).gz(), "",
         "NUL"},
        {"an entry escaping before a later refusal",
         pax().release("1.2.0").file(up3 + "escaped", "payload").file("../late", "x").gz(), "",
         "NUL"},
        {"a later refusal after the folder was filled",
         pax().release("1.2.0").folder("sub/").file("sub/data", "x").file("../late", "x").gz(), "",
         "leads out"},
        {"a file 65 levels deep", pax().release("1.2.0").file(levels(65) + "f", "x").gz(), "",
         "deeper than 64 levels"},
        {"a folder 65 levels deep", pax().release("1.2.0").folder(levels(65) + "f/").gz(), "",
         "deeper than 64 levels"},
        {"a link 65 levels deep", pax().release("1.2.0").link(levels(65) + "f", "x").gz(), "",
         "deeper than 64 levels"},
        {"a deep folder after the folder was filled",
         pax().release("1.2.0").folder(levels(64)).folder(levels(65) + "f/").gz(), "",
         "deeper than 64 levels"},
        {"a deep entry under the side-car's name",
         pax().release("1.2.0").file("ffmpeg/" + levels(65) + "f", "x").gz(), "",
         "deeper than 64 levels"},
        {"a name of 1,025 bytes", pax().release("1.2.0").file(long_name, "x").gz(), "",
         "longer than 1024 bytes"},
        {"a shallow name made long", pax().release("1.2.0").file(dotted_name, "x").gz(), "",
         "longer than 1024 bytes"},
    };
    const auto before = tree(dir_.path() / "prefix");
    const auto beside_prefix = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto beside_before = beside_prefix();
    for (const auto& c : cases) {
        server_.set_cut_artifact(c.cut_download);
        server_.set_artifact(c.archive);
        const ojson update =
            offer("1.2.0", c.minisig.empty() ? key_.sign(c.archive) : c.minisig, c.url);
        ASSERT_TRUE(update.is_object()) << c.what;
        const std::string failure = updater::download_and_install(update["rid"].get<int64_t>());
        EXPECT_NE(failure.find(c.reason), std::string::npos) << c.what << ": " << failure;
        EXPECT_EQ(tree(dir_.path() / "prefix"), before) << c.what;
        EXPECT_EQ(beside_prefix(), beside_before) << c.what;
    }
    // The same studio then takes a good release.
    server_.set_cut_artifact(false);
    EXPECT_EQ(install(release_), "");
    EXPECT_EQ(tree(lib_), installed_tree(release_as_installed(), "qelvo-1.2.0"));
}

TEST_F(UpdaterTest, AnInstallFromBeforeVersionedFoldersGetsItsLinkInOneStep) {
    // The programs in a real folder where the link belongs.
    fs::remove(link_);
    fs::rename(lib_ / "qelvo-1.0.0", link_);
    ASSERT_EQ(program_folder::link_of(link_ / "qelvo-window"), link_);
    ASSERT_EQ(install(release_), "");
    EXPECT_EQ(tree(lib_), installed_tree(release_as_installed(), "qelvo-1.2.0"));
}

TEST_F(UpdaterTest, FindsTheProgramFolderOnlyOfTheCurrentInstall) {
    make_program_folder(lib_ / "qelvo-0.9.0", "0.9.0");
    make_program_folder(dir_.path() / "build", "1.0.0");
    struct Case {
        fs::path program;
        fs::path link;
    };
    const std::vector<Case> cases = {
        {lib_ / "qelvo-1.0.0" / "qelvo-window", link_},
        {lib_ / "qelvo-1.0.0" / "qelvo", link_},
        {lib_ / "qelvo-0.9.0" / "qelvo-window", {}},  // no longer current
        {dir_.path() / "build" / "qelvo", {}},        // not installed
    };
    for (const auto& c : cases) EXPECT_EQ(program_folder::link_of(c.program), c.link) << c.program;
}

TEST_F(UpdaterTest, OnlyWhatAnUpdateLeftGoesFirstAndNothingElse) {
    auto leave_leftovers = [&] {
        make_program_folder(lib_ / ".qelvo-new-1.2.0-Ab12Cd", "1.2.0");  // being unpacked
        fs::create_directory_symlink("qelvo-1.2.0", lib_ / ".qelvo-link-0a1b2c3d4e5f");
        fs::create_directories(lib_ / "qelvo-1.2.0");  // named, never switched to
        write_file(lib_ / "qelvo-1.2.0" / "qelvo", "half a program");
        write_file(lib_ / ".qelvo-retired-1.2.0", "");
        make_program_folder(lib_ / "qelvo-0.9.0", "0.9.0");  // switched from, not yet removed
        write_file(lib_ / ".qelvo-retired-0.9.0", "");
        fs::create_directories(lib_ / ".qelvo-old-0a1b2c3d4e5f" / "half");  // half removed
        write_file(lib_ / ".qelvo-retired-0.8.0", "");  // its folder already gone
        write_file(lib_ / ".qelvo-retired-1.0.0", "");  // marked, but the switch never came
    };
    // Not an update's: they stay. Among them versioned folders nobody marked
    // (another installer may be copying one) and an installer's own link.
    fs::create_directories(lib_ / "qelvo-notes");
    fs::create_directories(lib_ / "qelvo-1.0.0.bak");
    make_program_folder(lib_ / "qelvo-1.1.0", "1.1.0");
    fs::create_directory_symlink("qelvo-1.1.0", lib_ / ".qelvo-link-install");
    write_file(lib_ / "libother.so", "another library");
    const auto with_foreign = tree(lib_);
    leave_leftovers();
    const auto with_leftovers = tree(lib_);
    {
        // An install in progress holds the lock: a start leaves it all be.
        InstallLock install_runs(lib_, F_OFD_SETLK);
        program_folder::clean_leftovers(link_);
        EXPECT_EQ(tree(lib_), with_leftovers);
    }
    {
        // A studio still runs from the folder it was switched away from: that
        // folder and its mark stay until it ends.
        const int held = ::open((lib_ / "qelvo-0.9.0").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(::flock(held, LOCK_SH), 0);
        program_folder::clean_leftovers(link_);
        auto expected = with_foreign;
        for (const auto& [path, what] : with_leftovers)
            if (path.starts_with("qelvo-0.9.0") || path == ".qelvo-retired-0.9.0")
                expected[path] = what;
        EXPECT_EQ(tree(lib_), expected);
        ::close(held);
    }
    program_folder::clean_leftovers(link_);
    EXPECT_EQ(tree(lib_), with_foreign);

    // An install clears them before it starts, whatever they hold.
    leave_leftovers();
    ASSERT_EQ(install(release_), "");
    auto expected = installed_tree(release_as_installed(), "qelvo-1.2.0");
    for (const auto& [path, what] : with_foreign)
        if (!path.starts_with("qelvo")) expected[path] = what;
    expected["qelvo-notes"] = expected["qelvo-1.0.0.bak"] = "folder";
    for (const auto& [path, what] : with_foreign)
        if (path.starts_with("qelvo-1.1.0")) expected[path] = what;
    EXPECT_EQ(tree(lib_), expected);
}

TEST_F(UpdaterTest, TheOldFolderGoesOnceNoStudioRunsFromIt) {
    const auto before = tree(lib_);
    // A studio running from the current folder, as the one installing does.
    const int held = ::open((lib_ / "qelvo-1.0.0").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    ASSERT_EQ(install(release_), "");
    const auto installed = installed_tree(release_as_installed(), "qelvo-1.2.0");
    auto with_old = installed;
    for (const auto& [path, what] : before)
        if (path.starts_with("qelvo-1.0.0")) with_old[path] = what;
    with_old[".qelvo-retired-1.0.0"] = "file 644 ";
    EXPECT_EQ(tree(lib_), with_old);
    program_folder::clean_leftovers(link_);  // a start while it still runs
    EXPECT_EQ(tree(lib_), with_old);
    ::close(held);
    program_folder::clean_leftovers(link_);  // the first start after it ended
    EXPECT_EQ(tree(lib_), installed);
}

TEST_F(UpdaterTest, AVersionedFolderTheUpdateDidNotMakeIsNeverTaken) {
    // Another installer is copying this version's folder, or has only just
    // made it (an empty folder, which a plain rename would replace).
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty" : "being filled");
        fs::remove_all(lib_ / "qelvo-1.2.0");
        fs::create_directories(lib_ / "qelvo-1.2.0");
        if (!empty) write_file(lib_ / "qelvo-1.2.0" / "qelvo", "the first file copied");
        const auto before = tree(lib_);
        const std::string failure = install(release_);
        EXPECT_NE(failure.find("qelvo-1.2.0 is there already"), std::string::npos) << failure;
        EXPECT_EQ(tree(lib_), before);
        program_folder::clean_leftovers(link_);
        EXPECT_EQ(tree(lib_), before);
    }
}

TEST_F(UpdaterTest, NamesAtTheCapsInstall) {
    // 64 levels in 1,024 bytes, no part longer than a file name may be.
    std::string deepest;
    for (int i = 0; i < 60; ++i) deepest += "d/";
    for (int i = 0; i < 3; ++i) deepest += std::string(250, 'n') + "/";
    const std::string longest(1024 - deepest.size(), 'f');
    ASSERT_EQ(install(PaxTar().release("1.2.0").file(deepest + longest, "x").gz()), "");
    EXPECT_TRUE(fs::is_regular_file(link_ / (deepest + longest)));
}

// The layout an update leaves (its mark of the old folder still there, or a
// folder of an update killed once it was named) while `cmake --install`
// copies that version's folder, as the installer's own step runs: under its
// lock, a start removes nothing. Nor does it while a studio built before the
// lock file installs an update under the flock it takes on `lib` itself.
TEST_F(UpdaterTest, AStartRemovesNothingWhileAnotherInstallRuns) {
    ASSERT_EQ(install(release_), "");
    fs::copy_file(QELVO_BINARY, lib_ / "qelvo-1.2.0" / "qelvo",
                  fs::copy_options::overwrite_existing);
    write_file(lib_ / ".qelvo-retired-1.0.0", "");
    write_file(lib_ / ".qelvo-made-1.0.0", "");
    fs::create_directories(lib_ / "qelvo-1.0.0");
    write_file(lib_ / "qelvo-1.0.0" / "qelvo", "partial");
    fs::create_directories(lib_ / ".qelvo-new-1.3.0-Ab12Cd");
    write_file(lib_ / ".qelvo-new-1.3.0-Ab12Cd" / ".part", "downloading");
    const auto copying = tree(lib_);
    {
        SCOPED_TRACE("cmake --install");
        InstallLock cmake(lib_, F_SETLK);
        EXPECT_EQ(start_studio(link_, dir_.path() / "data"), "");
        EXPECT_EQ(tree(lib_), copying);
    }
    {
        SCOPED_TRACE("an update of an older studio");
        const int held = ::open(lib_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        EXPECT_EQ(start_studio(link_, dir_.path() / "data"), "");
        EXPECT_EQ(tree(lib_), copying);
        ::close(held);
    }
    // Once both have ended, a start removes what the update left.
    EXPECT_EQ(start_studio(link_, dir_.path() / "data"), "");
    EXPECT_FALSE(fs::exists(lib_ / ".qelvo-new-1.3.0-Ab12Cd"));
}

// The lock an install holds on `lib` is its open file's, not its process's:
// when the same studio opens and closes that file again (a bare open, or a
// start's clean-up trying the lock), the install still holds it.
TEST_F(UpdaterTest, TheInstallsLockOutlastsAnotherCloseOfItsFile) {
    std::vector<std::optional<bool>> free;
    program_folder::InstallHooks hooks;
    hooks.step = [&](std::string_view step) {
        if (step != "marked") return;
        free.push_back(lock_free_elsewhere(lib_));
        ::close(::open((lib_ / ".qelvo-lock").c_str(), O_RDONLY | O_CLOEXEC));
        free.push_back(lock_free_elsewhere(lib_));
        program_folder::clean_leftovers(link_);
        free.push_back(lock_free_elsewhere(lib_));
    };
    const auto download = [&](int fd) {
        int error = 0;
        return write_all(fd, release_, error) == release_.size() ? std::string()
                                                                 : std::strerror(error);
    };
    EXPECT_EQ(program_folder::install(link_, "1.2.0", download, hooks), "");
    EXPECT_EQ(free, (std::vector<std::optional<bool>>{false, false, false}))
        << "held, after a close, after a clean-up: taken by another process where true";
    EXPECT_EQ(lock_free_elsewhere(lib_), true) << "the install ended holding the lock";
    EXPECT_EQ(tree(lib_), installed_tree(release_as_installed(), "qelvo-1.2.0"));
}

// Update, downgrade with `cmake --install`, update again: the folder the
// update made is its own to remove, once no studio runs from it.
TEST_F(UpdaterTest, AVersionTheUpdateMadeInstallsAgainAfterADowngrade) {
    ASSERT_EQ(install(release_), "");
    {
        // `cmake --install` of 1.0.0: its folder copied and linked under its lock.
        InstallLock cmake(lib_, F_SETLK);
        make_program_folder(lib_ / "qelvo-1.0.0", "1.0.0", kMachineFfmpeg);
        fs::create_directory_symlink("qelvo-1.0.0", lib_ / ".qelvo-link-install");
        fs::rename(lib_ / ".qelvo-link-install", link_);
    }
    const auto downgraded = tree(lib_);
    {
        // A studio started from 1.2.0 before the downgrade still runs.
        const int held = ::open((lib_ / "qelvo-1.2.0").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(::flock(held, LOCK_SH), 0);
        const std::string failure = install(release_);
        EXPECT_NE(failure.find("qelvo-1.2.0 is there already from an earlier update, and a studio "
                               "still runs from it"),
                  std::string::npos)
            << failure;
        EXPECT_EQ(tree(lib_), downgraded);
        ::close(held);
    }
    // Then a start removes the folder the update made, not the installer's.
    program_folder::clean_leftovers(link_);
    auto expected = downgraded;
    std::erase_if(expected, [](const auto& entry) {
        return entry.first.starts_with("qelvo-1.2.0") || entry.first == ".qelvo-made-1.2.0";
    });
    EXPECT_EQ(tree(lib_), expected);
    EXPECT_EQ(install(release_), "");
    EXPECT_EQ(tree(lib_), installed_tree(release_as_installed(), "qelvo-1.2.0"));
}

// What a removal (30,000 levels) or an install (5,000) left nested deeper
// than a start may open files goes at the next start, which has only 64.
TEST_F(UpdaterTest, ADeepLeftoverGoesAtTheNextStartWithFewFilesOpen) {
    fs::copy_file(QELVO_BINARY, lib_ / "qelvo-1.0.0" / "qelvo",
                  fs::copy_options::overwrite_existing);
    const auto before = tree(lib_);
    const std::vector<std::pair<fs::path, int>> leftovers = {
        {lib_ / ".qelvo-old-0a1b2c3d4e5f", 30000}, {lib_ / ".qelvo-new-1.2.0-Ab12Cd", 5000}};
    for (const auto& [leftover, depth] : leftovers) make_deep_tree(leftover, depth);
    EXPECT_EQ(start_studio(link_, dir_.path() / "data", 64), "");
    for (const auto& [leftover, depth] : leftovers) {
        struct stat st {};
        ASSERT_NE(::lstat(leftover.c_str(), &st), 0) << leftover << " stays";
    }
    EXPECT_EQ(tree(lib_), before);
}

// The removal walks a few levels at a time and moves deeper folders up: a
// tree of branches at every depth goes whole, and what its links name stays.
TEST(RemoveTree, TakesEveryBranchAtAnyDepthAndNothingItsLinksName) {
    test::TempDir dir;
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "kept");
    write_file(outside / "kept" / "file", "kept");
    const fs::path top = dir.path() / "doomed";
    fs::path level = top;
    for (int depth = 0; depth < 40; ++depth) {
        for (int branch = 0; branch < 3; ++branch) {
            fs::create_directories(level / ("b" + std::to_string(branch)) / "leaf");
            write_file(level / ("b" + std::to_string(branch)) / "leaf" / "f", "x");
        }
        write_file(level / "file", "x");
        fs::create_directory_symlink(outside / "kept", level / "to-folder");
        fs::create_symlink(outside / "kept" / "file", level / "to-file");
        ::mkfifo((level / "pipe").c_str(), 0644);
        level /= "d";
    }
    fs::create_directories(level);
    struct Case {
        const char* what;
        fs::path path;
    };
    fs::create_symlink(outside / "kept", dir.path() / "a-link");
    write_file(dir.path() / "a-file", "x");
    const std::vector<Case> cases = {{"a tree 40 levels deep", top},
                                     {"a link to a folder", dir.path() / "a-link"},
                                     {"a file", dir.path() / "a-file"},
                                     {"nothing", dir.path() / "missing"}};
    for (const auto& c : cases) {
        EXPECT_TRUE(remove_tree(c.path)) << c.what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.path))) << c.what;
    }
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"kept", "folder"},
                                                                 {"kept/file", "file 644 kept"}}));
}

// What cannot be removed (here a folder the remover may not write into, with
// all it holds) ends the removal once a walk takes nothing more: the call
// returns, having removed all else. Without that end, such a leftover would
// hold every start.
TEST(RemoveTree, EndsWhenWhatIsLeftCannotBeRemoved) {
    using namespace std::chrono;
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to remove as another user a tree with a folder that user "
                        "cannot empty";
    constexpr uid_t kNobody = 65534;
    test::TempDir dir;
    // The remover's own folder, reached through its working folder (the
    // temporary folder above may be closed to it).
    const fs::path own = dir.path() / "own";
    const fs::path top = own / "doomed";
    for (const char* branch : {"a/b/c", "d", "shut/inner"}) fs::create_directories(top / branch);
    for (const char* file : {"a/b/c/f", "a/g", "d/h", "i", "shut/j", "shut/inner/k"})
        write_file(top / file, "x");
    for (auto it = fs::recursive_directory_iterator(own); it != fs::recursive_directory_iterator();
         ++it)
        ASSERT_EQ(::lchown(it->path().c_str(), kNobody, kNobody), 0) << it->path();
    ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
    // Root's, and closed to writing.
    ASSERT_EQ(::chown((top / "shut").c_str(), 0, 0), 0);
    fs::permissions(top / "shut", fs::perms(0555));

    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(own.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
            ::setuid(kNobody) != 0)
            ::_exit(3);
        ::_exit(remove_tree("doomed") ? 1 : 0);
    }
    ASSERT_GT(child, 0);
    if (!test::await_ended(child, seconds(60))) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        FAIL() << "the removal did not end";
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 3) << "cannot become the other user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the removal tells it removed all";
    EXPECT_EQ(tree(top), (std::map<std::string, std::string>{{"shut", "folder"},
                                                             {"shut/inner", "folder"},
                                                             {"shut/inner/k", "file 644 x"},
                                                             {"shut/j", "file 644 x"}}));
}

TEST_F(UpdaterTest, AVersionAnotherStartInstalledIsNotInstalledAgain) {
    make_program_folder(lib_ / "qelvo-1.2.0", "1.2.0");
    fs::create_directory_symlink("qelvo-1.2.0", lib_ / "next");
    fs::rename(lib_ / "next", link_);
    fs::remove_all(lib_ / "qelvo-1.0.0");
    const auto before = tree(lib_);
    EXPECT_EQ(install(release_with(
                  [](const fs::path& f) { write_file(f / "qelvo-imaging.so", "another build"); })),
              "");
    EXPECT_EQ(tree(lib_), before);
}

TEST_F(UpdaterTest, TheDownloadAndWhatItUnpacksToAreCapped) {
    // The release as tar_gz makes it: "./" (free), three files of
    // 4 KiB + their content each, and the side-car link (left out).
    uint64_t unpacked = 0;
    for (const char* name : {"qelvo", "qelvo-window", "qelvo-imaging.so"})
        unpacked += 4096 + fs::file_size(release_folder_ / name);
    const auto before = tree(dir_.path() / "prefix");
    struct Case {
        const char* what;
        uint64_t download_cap, unpacked_cap;
        std::string archive;
        bool endless = false;
        const char* reason = "";  // empty: installed
    };
    const std::vector<Case> cases = {
        {"a download one byte over its cap", release_.size() - 1, unpacked, release_, false,
         "larger than"},
        {"a download that never ends", 4 << 20, unpacked, release_, true, "larger than 4 MiB"},
        {"unpacking one byte over its cap", release_.size(), unpacked - 1, release_, false,
         "unpacks to more than"},
        {"a small archive of a large file", 1 << 20, 2 << 20, release_with([](const fs::path& f) {
             write_file(f / "data", std::string(3 << 20, '\0'));
         }),
         false, "unpacks to more than 2 MiB"},
        {"a file announced beyond the real cap", updater::kMaxDownload,
         program_folder::kMaxUnpacked,
         PaxTar().release("1.2.0").cut_after("data", uint64_t{3} << 30, 1 << 20), false,
         "unpacks to more than 2 GiB"},
        {"both caps just met", release_.size(), unpacked, release_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        use_caps(c.download_cap, c.unpacked_cap);
        server_.set_endless_artifact(c.endless);
        const std::string failure = install(c.archive);
        if (*c.reason == '\0') {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(tree(lib_), installed_tree(release_as_installed(), "qelvo-1.2.0"));
        } else {
            EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
            EXPECT_EQ(tree(dir_.path() / "prefix"), before);
        }
    }
    EXPECT_EQ(program_folder::cap_text(updater::kMaxDownload), "1 GiB");
    EXPECT_EQ(program_folder::cap_text(program_folder::kMaxUnpacked), "2 GiB");
}

// Inflating is work whether or not what it yields is kept: the content of
// entries an install leaves out, zeros after the end blocks and a gzip
// member after the archive's each count against the unpack cap. And a
// release compressed in several members is one archive.
TEST_F(UpdaterTest, EveryInflatedByteCountsAgainstTheUnpackCap) {
    const std::string megabyte(1 << 20, '\0');
    struct Made {
        std::string archive;
        uint64_t inflated;
        // Whether the cap can be set at what it inflates to: not for a small
        // release, whose files' 4 KiB each count for more.
        bool at_inflated = true;
    };
    auto pax = [&] { return PaxTar(); };
    const std::vector<std::pair<const char*, std::function<Made()>>> archives = {
        {"the side-car's content, which is left out",
         [&] {
             auto t = pax();
             t.release("1.2.0").folder("ffmpeg/").file("ffmpeg/ffmpeg", megabyte, 0755);
             std::string gz = t.gz();
             return Made{gz, t.inflated()};
         }},
        {"zeros after the end blocks",
         [&] {
             auto t = pax();
             std::string gz = t.release("1.2.0").gz(megabyte.size());
             return Made{gz, t.inflated()};
         }},
        {"a member of zeros after the archive's",
         [&] {
             auto t = pax();
             std::string gz = t.release("1.2.0").gz() + test::gzip_member(megabyte);
             return Made{gz, t.inflated() + megabyte.size()};
         }},
        {"the release in three members",
         [&] {
             auto t = pax();
             std::string gz = t.release("1.2.0").gz(0, 3);
             return Made{gz, t.inflated(), false};
         }},
    };
    for (const auto& [what, make] : archives) {
        SCOPED_TRACE(what);
        const Made made = make();
        std::vector<uint64_t> caps = {program_folder::kMaxUnpacked};
        if (made.at_inflated) caps = {made.inflated - 1, made.inflated};
        for (const uint64_t cap : caps) {
            SCOPED_TRACE("cap " + std::to_string(cap) + " of " + std::to_string(made.inflated));
            reset_lib();
            const auto before = tree(dir_.path() / "prefix");
            use_caps(updater::kMaxDownload, cap);
            const std::string failure = install(made.archive);
            if (cap < made.inflated) {
                EXPECT_NE(failure.find("unpacks to more than " + program_folder::cap_text(cap)),
                          std::string::npos)
                    << failure;
                EXPECT_EQ(tree(dir_.path() / "prefix"), before);
            } else {
                EXPECT_EQ(failure, "");
                EXPECT_EQ(tree(lib_), installed_tree(release_as_installed(), "qelvo-1.2.0"));
            }
        }
    }
}

// A TCP listener that takes connections into its backlog and never says a
// word, not even the TLS handshake's.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { close(); }
    // Resets the connections it holds.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// A download that stops, drips or never answers is given up once a whole
// stall window passed with less than 1 KiB/s, with a message that says so;
// without the rule it would hold the install, and the lock on `lib`, for as
// long as the total time-out.
TEST_F(UpdaterTest, AStalledDownloadIsGivenUpAfterItsWindow) {
    using namespace std::chrono_literals;
    stall_window_ = 2s;
    use(server_.endpoint(), server_.ca_file());
    const auto before = tree(dir_.path() / "prefix");
    SilentListener silent;
    struct Case {
        const char* what;
        FakeUpdateServer::Hold hold = FakeUpdateServer::Hold::None;
        size_t piece = 0;
        std::string url = "";
    };
    const std::vector<Case> cases = {
        {"a server that stops mid-body", FakeUpdateServer::Hold::HalfBody},
        {"a server that drips a byte a second", FakeUpdateServer::Hold::None, 1},
        {"a server that never answers", FakeUpdateServer::Hold::Head},
        {"a server that never ends its handshake", FakeUpdateServer::Hold::None, 0,
         "https://127.0.0.1:" + std::to_string(silent.port()) + "/files/qelvo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.set_artifact_hold(c.hold);
        server_.set_artifact_pace(c.piece, 1s);
        const ojson update = offer("1.2.0", key_.sign(release_), c.url);
        ASSERT_TRUE(update.is_object());
        const auto start = std::chrono::steady_clock::now();
        auto installing = std::async(std::launch::async, [&] {
            return updater::download_and_install(update["rid"].get<int64_t>());
        });
        // Only a hang passes this bound; whatever happens, the call then ends.
        const bool given_up = installing.wait_for(stall_window_ + 60s) == std::future_status::ready;
        server_.release_held();
        if (!c.url.empty()) silent.close();
        const std::string failure = installing.get();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(given_up) << "still downloading after the window and a minute";
        EXPECT_EQ(failure, "the download stalled: less than 1 KiB/s over 2 s");
        EXPECT_GE(took, stall_window_) << "given up before a whole window passed";
        EXPECT_EQ(tree(dir_.path() / "prefix"), before);
        server_.set_artifact_hold(FakeUpdateServer::Hold::None);
    }
}

// A download slower than the old total allowed, but steadily above the
// stall rate, goes on for longer than a window and installs: no fixed total
// cuts it short (one a thousandth as long as before still leaves it room).
TEST_F(UpdaterTest, ASlowButSteadyDownloadIsNotCutOff) {
    using namespace std::chrono_literals;
    stall_window_ = 2s;
    use(server_.endpoint(), server_.ca_file());
    // 40 KiB that do not compress, sent 1 KiB every 100 ms: about 4 s at
    // ten times the stall rate.
    std::string noise(40 << 10, '\0');
    uint64_t x = 88172645463325252u;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    const std::string archive =
        release_with([&](const fs::path& f) { write_file(f / "data", noise); });
    ASSERT_GT(archive.size(), noise.size());
    server_.set_artifact(archive);
    server_.set_artifact_pace(1 << 10, 100ms);
    const ojson update = offer("1.2.0", key_.sign(archive));
    ASSERT_TRUE(update.is_object());
    struct Scale {
        Scale() { http::set_timeout_scale(0.001); }
        ~Scale() { http::set_timeout_scale(1.0); }
    } scale;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(updater::download_and_install(update["rid"].get<int64_t>()), "");
    EXPECT_GT(std::chrono::steady_clock::now() - start, stall_window_);
    ASSERT_EQ(fs::read_symlink(link_), "qelvo-1.2.0");
    EXPECT_EQ(read_file(lib_ / "qelvo-1.2.0" / "data"), noise);
}

TEST_F(UpdaterTest, TheSideCarIsAlwaysThisMachinesFfmpeg) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> ffmpeg;  // puts the archive's ffmpeg in place
        bool installed_has_none = false;
    };
    const std::vector<Case> cases = {
        {"a plain file",
         [](const fs::path& f) { write_file(f / "ffmpeg", "#!/bin/sh\n", fs::perms(0755)); }},
        {"a link elsewhere",
         [](const fs::path& f) { fs::create_symlink("/usr/bin/true", f / "ffmpeg"); }},
        {"a folder",
         [](const fs::path& f) {
             fs::create_directory(f / "ffmpeg");
             write_file(f / "ffmpeg" / "ffmpeg", "#!/bin/sh\n", fs::perms(0755));
         }},
        {"a plain file, where the installed folder has no side-car",
         [](const fs::path& f) { write_file(f / "ffmpeg", "#!/bin/sh\n", fs::perms(0755)); }, true},
    };
    int minor = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string version = "1." + std::to_string(++minor) + ".0";
        if (c.installed_has_none) fs::remove(link_ / "ffmpeg");
        const fs::path folder = dir_.path() / ("side-car-" + std::to_string(minor));
        make_program_folder(folder, version);
        fs::remove(folder / "ffmpeg");
        c.ffmpeg(folder);
        ASSERT_EQ(install(tar_gz(folder), version), "");
        auto expected = tree(folder);
        for (auto it = expected.begin(); it != expected.end();)
            it = it->first.starts_with("ffmpeg") ? expected.erase(it) : std::next(it);
        if (!c.installed_has_none) expected["ffmpeg"] = "link " + std::string(kMachineFfmpeg);
        EXPECT_EQ(tree(lib_), installed_tree(expected, "qelvo-" + version));
    }
}

TEST_F(UpdaterTest, TheVersionCheckLeavesNothingRunning) {
    // The window program answers, leaving a child that holds its output.
    const fs::path child_pid = dir_.path() / "child.pid";
    const std::string archive = release_with([&](const fs::path& f) {
        write_file(f / "qelvo-window",
                   "#!/bin/sh\n[ \"$1\" = --version ] || exit 1\n"
                   "sleep 600 &\necho $! > '" +
                       child_pid.string() + "'\necho 'qelvo 1.2.0'\n",
                   fs::perms(0755));
    });
    const std::string failure = install(archive);
    const pid_t child = std::stoi(read_file(child_pid));
    ASSERT_GT(child, 1);
    EXPECT_TRUE(test::await_ended(child, std::chrono::seconds(60)))
        << "the version check's child still runs";
    if (!test::process_ended(child)) ::kill(child, SIGKILL);
    // Its answer stands: the release installs.
    EXPECT_EQ(failure, "");
}

// Starts a program with its standard output on a pipe; returns its pid and
// the first line it prints.
std::pair<pid_t, std::string> start_reading_first_line(const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    return {pid, line};
}

// A program of an installed folder holds it while it runs, and one that
// starts while its folder is being removed refuses to run from it.
TEST(ProgramFolderHold, ARunningProgramHoldsItsFolderAndNoneStartsFromOneGoing) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "lib" / "qelvo-1.0.0";
    fs::create_directories(folder);
    fs::copy_file(QELVO_WINDOW_BRIDGE_BINARY, folder / "qelvo-window");
    const std::vector<std::string> args = {(folder / "qelvo-window").string(), "--data-dir",
                                           (dir.path() / "data").string()};
    auto try_remove = [&] {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        ::close(fd);
        return -1;
    };

    auto [pid, ready] = start_reading_first_line(args);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(ready.rfind("QELVO_READY ", 0), 0u) << ready;
    EXPECT_EQ(try_remove(), -1) << "the folder of a running program can be taken";
    ::kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);

    // Its removal begins (the lock taken, the folder renamed) as the
    // program starts, in either order.
    const int removing = try_remove();
    ASSERT_GE(removing, 0) << "a program that ended still holds its folder";
    const fs::path err = dir.path() / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t late = -1;
    ASSERT_EQ(posix_spawn(&late, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    fs::rename(folder, dir.path() / "lib" / ".qelvo-old-0a1b2c3d4e5f");
    ::close(removing);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(late, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::kill(late, SIGKILL) == 0) {
        waitpid(late, &status, 0);
        FAIL() << "a program started from a folder being removed";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(read_file(err).find("was removed as it started"), std::string::npos)
        << read_file(err);
}

// A hold passed on that is not of the program's own folder is refused, and
// neither it nor its lock reaches what the program starts: here the window
// program the launcher becomes (the same process, past an exec). The hold of
// another folder goes as the program starts: a launcher that serves, and so
// runs on, no longer holds it.
TEST(ProgramFolderHold, ARefusedHoldIsNotPassedOn) {
    using namespace std::chrono;
    test::TempDir dir;
    const fs::path folder = dir.path() / "lib" / "qelvo-1.0.0";
    fs::create_directories(folder);
    fs::copy_file(QELVO_BINARY, folder / "qelvo");
    struct Case {
        const char* label;
        fs::path passed;
        bool closed_at_once;  // else only past the exec: a file may be the program's own
    };
    const std::vector<Case> cases = {
        {"another folder", dir.path() / "lib" / "qelvo-0.9.0", true},
        {"a file", dir.path() / "lib" / "notes", false},
    };
    fs::create_directories(cases[0].passed);
    write_file(cases[1].passed, "not a folder");
    for (const auto& c : cases) {
        const std::string passed = c.passed.string();
        write_file(folder / "qelvo-window",
                   "#!/bin/sh\nls -l /proc/$$/fd\n"
                   "if flock -n -x '" +
                       passed +
                       "' true; then echo 'lock: free'; "
                       "else echo 'lock: held'; fi\n",
                   fs::perms(0755));
        // Descriptor 9 on it, under a shared lock, handed over by the variable.
        const std::string handing_over = "exec 9<'" + passed + "' && flock -s 9 && " +
                                         "QELVO_FOLDER_HOLD=9 exec '" +
                                         (folder / "qelvo").string() + "'";
        if (c.closed_at_once) {
            auto [pid, ready] = start_reading_first_line(
                {"/bin/sh", "-c",
                 handing_over + " serve --data-dir '" + (dir.path() / "data").string() + "'"});
            ASSERT_GT(pid, 0) << c.label;
            EXPECT_EQ(ready.rfind("QELVO_READY ", 0), 0u) << c.label << ": " << ready;
            std::string open_files;
            std::error_code ec;
            for (const auto& fd :
                 fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
                open_files += fs::read_symlink(fd.path(), ec).string() + "\n";
            EXPECT_EQ(open_files.find(passed + "\n"), std::string::npos)
                << c.label << ": the serving launcher has it open:\n"
                << open_files;
            const int probe = ::open(passed.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0)
                << c.label << ": the serving launcher holds its lock";
            ::close(probe);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::stop_source give_up;
        ProcessResult r;
        const bool returned = test::returns_within(
            seconds(60),
            [&] {
                r = run_process({"sh", "-c", handing_over}, {.capture_stderr = true,
                                                             .capture_stdout = true,
                                                             .stop = give_up.get_token(),
                                                             .own_group = true});
            },
            [&] { give_up.request_stop(); });
        EXPECT_TRUE(returned) << c.label;
        EXPECT_EQ(r.exit_code, 0) << c.label << ": " << r.stderr_text;
        EXPECT_EQ(r.stdout_text.find("-> " + passed), std::string::npos)
            << c.label << ": the window program has it open:\n"
            << r.stdout_text;
        EXPECT_NE(r.stdout_text.find("lock: free"), std::string::npos)
            << c.label << ": its lock is still held:\n"
            << r.stdout_text;
    }
}

// The real restart: the window's bridge, as the window program of an
// installed folder, installs a release and restarts: the launcher of the new
// folder runs with the same arguments.
TEST(UpdaterRestart, RestartRunsTheInstalledLauncherWithTheSameArguments) {
    test::TempDir dir;
    FakeUpdateServer server(dir.path() / "pki");
    TestSigningKey key;
    const fs::path lib = dir.path() / "lib";
    install_bridge_folder(lib);
    const fs::path release = dir.path() / "release", marker = dir.path() / "restarted";
    make_program_folder(release, "1.0.1");
    write_file(release / "qelvo",
               "#!/bin/sh\n[ \"$1\" = --version ] && echo 'qelvo 1.0.1' && exit\n"
               "printf '%s\\n' \"$0\" \"$@\" > '" +
                   marker.string() + "'\n",
               fs::perms(0755));
    const std::string archive = tar_gz(release);
    server.set_artifact(archive);
    server.set_manifest(manifest("1.0.1", server.artifact_url(), key.sign(archive)));

    const std::vector<std::string> args = {(lib / "qelvo-1.0.0" / "qelvo-window").string(),
                                           "--data-dir",
                                           (dir.path() / "data").string(),
                                           "--update-url",
                                           server.endpoint(),
                                           "--update-ca",
                                           server.ca_file().string(),
                                           "--update-key",
                                           key.public_key_base64()};
    auto [pid, ready] = start_reading_first_line(args);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(ready.rfind("QELVO_READY http://127.0.0.1:", 0), 0u) << ready;
    const std::string url = ready.substr(12);
    const int port = std::stoi(url.substr(17, url.find('/', 17) - 17));
    const std::string token = url.substr(url.find("token=") + 6, 32);
    const std::string secret = url.substr(url.find("shell=") + 6);
    httplib::Client client("127.0.0.1", port);
    const httplib::Headers headers = {
        {"Cookie", "qelvo_token=" + token + "; qelvo_shell=" + secret}};
    auto call = [&](const std::string& encoded, const std::string& body) {
        return client.Post(("/ipc/" + encoded).c_str(), headers, body, "application/json");
    };

    auto check = call("plugin%3Aupdater%7Ccheck", "{}");
    ASSERT_TRUE(check);
    ASSERT_EQ(check->status, 200) << check->body;
    const auto rid = json::parse(check->body)["rid"];
    auto install = call("plugin%3Aupdater%7Cdownload_and_install",
                        json{{"rid", rid}, {"onEvent", "__CHANNEL__:7"}}.dump());
    ASSERT_TRUE(install);
    EXPECT_EQ(install->status, 200) << install->body;
    EXPECT_EQ(install->body, "null");
    EXPECT_EQ(fs::read_symlink(lib / "qelvo"), "qelvo-1.0.1");

    auto restart = call("plugin%3Aprocess%7Crestart", "{}");
    EXPECT_FALSE(restart) << "restart answered " << restart->status << " " << restart->body;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string expected = (lib / "qelvo" / "qelvo").string() + "\n";
    for (size_t i = 1; i < args.size(); ++i) expected += args[i] + "\n";
    EXPECT_EQ(read_file(marker), expected);
}

// A server that never ends its manifest or its download, against the
// window's bridge as the window program of an installed folder: the check
// finds no update, the download is refused at the cap, nothing is left, and
// the bridge's memory stays near what it was.
TEST(UpdaterDownload, EndlessAnswersAreRefusedInBoundedMemory) {
    test::TempDir dir;
    FakeUpdateServer server(dir.path() / "pki");
    TestSigningKey key;
    const fs::path lib = dir.path() / "lib";
    install_bridge_folder(lib);
    const auto before = tree(lib);
    server.set_manifest(manifest("1.0.1", server.artifact_url(), key.sign("anything")));

    // The cap is far above what the bridge may grow by: a download held in
    // memory would pass that bound long before it.
    constexpr long kCapMiB = 256, kGrowthMiB = 64;
    // Under AddressSanitizer freed memory is held back (up to 256 MiB) and
    // would count as the bridge's own; no other build reads this.
    const char* asan = std::getenv("ASAN_OPTIONS");
    test::ScopedEnv no_quarantine("ASAN_OPTIONS",
                                  std::string(asan ? asan : "") + ":quarantine_size_mb=0");
    const auto [started_pid, ready] = start_reading_first_line(
        {(lib / "qelvo-1.0.0" / "qelvo-window").string(), "--data-dir",
         (dir.path() / "data").string(), "--update-url", server.endpoint(), "--update-ca",
         server.ca_file().string(), "--update-key", key.public_key_base64(),
         "--update-download-cap", std::to_string(kCapMiB << 20)});
    const pid_t pid = started_pid;  // (a lambda cannot capture a binding)
    ASSERT_GT(pid, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    ASSERT_EQ(ready.rfind("QELVO_READY http://127.0.0.1:", 0), 0u) << ready;
    const std::string url = ready.substr(12);
    const int port = std::stoi(url.substr(17, url.find('/', 17) - 17));
    const std::string token = url.substr(url.find("token=") + 6, 32);
    const std::string secret = url.substr(url.find("shell=") + 6);
    const httplib::Headers headers = {
        {"Cookie", "qelvo_token=" + token + "; qelvo_shell=" + secret}};
    const long idle_kb = status_kb(pid, "VmRSS");
    ASSERT_GT(idle_kb, 0);
    const long limit_kb = idle_kb + kGrowthMiB * 1024;
    long peak_kb = 0;
    // A call, with the bridge's peak memory watched while it runs; one that
    // passes the bound is ended with the bridge.
    auto call = [&](const std::string& encoded, const std::string& body) {
        std::optional<httplib::Result> result;
        std::atomic<bool> answered{false};
        std::thread calling([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(std::chrono::minutes(5));
            result.emplace(
                client.Post(("/ipc/" + encoded).c_str(), headers, body, "application/json"));
            answered = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        while (!answered && std::chrono::steady_clock::now() < deadline && peak_kb <= limit_kb) {
            peak_kb = std::max(peak_kb, status_kb(pid, "VmHWM"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!answered) ::kill(pid, SIGKILL);  // ends the call
        calling.join();
        peak_kb = std::max(peak_kb, status_kb(pid, "VmHWM"));
        return result && *result ? std::optional<httplib::Response>(**result) : std::nullopt;
    };

    server.set_endless_manifest(true);
    auto endless_check = call("plugin%3Aupdater%7Ccheck", "{}");
    ASSERT_TRUE(endless_check) << "no answer; idle " << idle_kb << " kB, peak " << peak_kb;
    EXPECT_EQ(endless_check->status, 200);
    EXPECT_EQ(endless_check->body, "null");
    server.set_endless_manifest(false);

    auto check = call("plugin%3Aupdater%7Ccheck", "{}");
    ASSERT_TRUE(check);
    ASSERT_EQ(check->status, 200) << check->body;
    const auto rid = json::parse(check->body)["rid"];
    server.set_endless_artifact(true);
    auto install = call("plugin%3Aupdater%7Cdownload_and_install",
                        json{{"rid", rid}, {"onEvent", "__CHANNEL__:1"}}.dump());
    EXPECT_LE(peak_kb, limit_kb) << "idle " << idle_kb << " kB, peak " << peak_kb << " kB";
    ASSERT_TRUE(install) << "no answer";
    EXPECT_EQ(install->status, 400);
    EXPECT_NE(install->body.find("larger than 256 MiB"), std::string::npos) << install->body;
    EXPECT_EQ(tree(lib), before);
    std::cout << "[ figures  ] idle " << idle_kb << " kB, peak " << peak_kb << " kB\n";
}

}  // namespace
}  // namespace qelvo
