/*
 * Makes throwaway certificates with the openssl command line, answers update requests over TLS on
 * a thread of its own, and signs test messages in minisign's format. Setters and route handlers
 * meet in fields guarded by mutex_; a handler reads the settings under that lock and installs a
 * body provider, which httplib runs after the handler has returned. Providers therefore own what
 * they use through shared pointers. Answers that must pause wait on a shared Holding object, which
 * release_held wakes and replaces. The signing half shares no state with the server.
 */
#include "fakes/fake_update.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <httplib.h>
#include <sodium.h>

#include "util/file.h"

namespace qelvo::fakes {

namespace fs = std::filesystem;

namespace {

// Goes through the shell with all output discarded, so a failure shows only as the exception
// carrying the command. Paths are put in single quotes by the callers, so a folder name must not
// contain one.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("fake update server: failed: " + command);
}

// A test authority, a second one, and a server certificate for 127.0.0.1
// signed by the first (openssl's command line).
void make_certificates(const fs::path& dir) {
    const std::string d = dir.string();
    // -nodes leaves the private keys unencrypted, so neither openssl nor the server asks for a
    // passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509" + ec + " -keyout '" + d + "/ca.key' -out '" + d +
        "/ca.pem' -days 2 -subj /CN=qelvo-test-ca");
    run("openssl req -x509" + ec + " -keyout '" + d + "/foreign-ca.key' -out '" + d +
        "/foreign-ca.pem' -days 2 -subj /CN=qelvo-foreign-ca");
    // Without -x509 this yields a signing request, not a certificate; the first authority signs it
    // below.
    run("openssl req" + ec + " -keyout '" + d + "/server.key' -out '" + d +
        "/server.csr' -subj /CN=127.0.0.1");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // openssl reads it. The address goes in subjectAltName because clients check an IP host
    // against that entry.
    std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\n"
                                         "basicConstraints=CA:FALSE\n"
                                         "extendedKeyUsage=serverAuth\n";
    run("openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
        "/ca.key' -CAcreateserial -out '" + d + "/server.pem' -days 2 -extfile '" + d +
        "/server.ext'");
}

// Random bytes for as long as the client reads.
void send_endlessly(httplib::Response& res) {
    // One mebibyte is filled once and sent over and over. The lambda's shared pointer keeps it
    // alive after this function returns.
    auto chunk = std::make_shared<std::string>(1 << 20, '\0');
    randombytes_buf(chunk->data(), chunk->size());
    res.set_chunked_content_provider("application/octet-stream",
                                     [chunk](size_t, httplib::DataSink& sink) {
                                         // The sink is never told that the body is done, so the
                                         // answer ends only when a write fails.
                                         return sink.write(chunk->data(), chunk->size());
                                     });
}

// Only FileError counts as "not there"; other exceptions pass through. `found` tells an empty file
// from an absent one, as both give an empty string.
std::string read_or_empty(const fs::path& path, bool& found) {
    try {
        std::string bytes = read_file(path);
        found = true;
        return bytes;
    } catch (const FileError&) {
        found = false;
        return {};
    }
}

}  // namespace

// A latch that opens once: `released` never goes back to false, so a wait that begins after the
// release returns at once. Holding again takes a new object.
struct FakeUpdateServer::Holding {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;

    // Waits `time` or until released; true when released.
    bool wait_for(std::chrono::milliseconds time) {
        std::unique_lock lock(mutex);
        return released_cv.wait_for(lock, time, [this] { return released; });
    }
    void wait() {
        std::unique_lock lock(mutex);
        released_cv.wait(lock, [this] { return released; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        released_cv.notify_all();
    }
};

// The order matters: the certificate files must exist before the SSL server loads them, the routes
// are set before it listens, and the port is known before the constructor returns.
FakeUpdateServer::FakeUpdateServer(fs::path dir, bool file_mode)
    : dir_(std::move(dir)), file_mode_(file_mode), holding_(std::make_shared<Holding>()) {
    fs::create_directories(dir_);
    make_certificates(dir_);
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "server.pem").c_str(),
                                                   (dir_ / "server.key").c_str());
    if (!server_->is_valid()) throw std::runtime_error("fake update server: bad certificate");

    server_->Get("/api/v1/app/latest", [this](const httplib::Request&, httplib::Response& res) {
        // Held for the whole handler, so status and body belong to the same set_manifest call.
        std::lock_guard lock(mutex_);
        if (file_mode_) {
            bool found = false;
            manifest_ = read_or_empty(dir_ / "manifest.json", found);
            manifest_status_ = found ? 200 : 204;
        }
        if (endless_manifest_) return send_endlessly(res);
        res.status = manifest_status_;
        if (manifest_status_ == 200) res.set_content(manifest_, "application/json");
    });

    server_->Get("/files/qelvo", [this](const httplib::Request&, httplib::Response& res) {
        // Counted before any hold, so a test can see that a request has arrived while its answer
        // is still held back.
        ++artifact_requests_;
        if (file_mode_) {
            // Polled without mutex_, so the manifest route and the setters keep working during the
            // wait.
            while (fs::exists(dir_ / "hold"))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            bool found = false;
            std::string bytes = read_or_empty(dir_ / "artifact", found);
            std::lock_guard lock(mutex_);
            artifact_ = std::move(bytes);
        }
        // The modes are tried in a fixed order and the first match wins: endless, hold, pace, cut,
        // then the whole artifact.
        std::unique_lock lock(mutex_);
        if (endless_) return send_endlessly(res);
        // Copied under the lock, because release_held puts a new object in holding_; this answer
        // must wait on the one that release will wake.
        const auto holding = holding_;
        if (hold_ == Hold::Head) {
            // release_held needs mutex_, so waiting with it locked would deadlock.
            lock.unlock();
            holding->wait();
            res.status = 503;
            return;
        }
        if (hold_ == Hold::HalfBody) {
            // A private copy: set_artifact may replace artifact_ while this body is still being
            // sent.
            auto bytes = std::make_shared<std::string>(artifact_);
            res.set_content_provider(
                bytes->size(), "application/octet-stream",
                [bytes, holding](size_t offset, size_t, httplib::DataSink& sink) {
                    // httplib calls the provider again with the count of bytes sent so far. For 10
                    // bytes, the call at offset 0 sends 5; the call at offset 5 blocks until the
                    // release, then returns false, which closes the connection short of the
                    // announced length.
                    if (offset > 0) {
                        holding->wait();
                        return false;
                    }
                    return sink.write(bytes->data(), bytes->size() / 2);
                });
            return;
        }
        if (piece_ > 0) {
            auto bytes = std::make_shared<std::string>(artifact_);
            res.set_content_provider(bytes->size(), "application/octet-stream",
                                     [bytes, holding, piece = piece_, every = every_](
                                         size_t offset, size_t, httplib::DataSink& sink) {
                                         // With a piece of 4 and an artifact of 10 bytes, the
                                         // calls at offsets 0, 4 and 8 send 4, 4 and 2 bytes.
                                         const size_t n = std::min(piece, bytes->size() - offset);
                                         if (!sink.write(bytes->data() + offset, n)) return false;
                                         // The last piece returns without a pause. Before that,
                                         // wait_for gives true only when released, so a release
                                         // breaks off a paced download instead of speeding it up.
                                         return offset + n == bytes->size() ||
                                                !holding->wait_for(every);
                                     });
            return;
        }
        if (!cut_) {
            res.set_content(artifact_, "application/octet-stream");
            return;
        }
        auto bytes = std::make_shared<std::string>(artifact_);
        res.set_content_provider(bytes->size(), "application/octet-stream",
                                 [bytes](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;  // closes before the second half
                                     sink.write(bytes->data(), bytes->size() / 2);
                                     return true;
                                 });
    });

    server_->Get("/redirect-to-http", [this](const httplib::Request&, httplib::Response& res) {
        // port_ is read at request time; it is still 0 when this route is registered.
        res.set_redirect("http://127.0.0.1:" + std::to_string(port_) + "/files/qelvo");
    });

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake update server: cannot bind");
    // The loop below waits until the server runs, so callers can connect at once and the
    // destructor's stop() finds a running server.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeUpdateServer::~FakeUpdateServer() {
    // Must come before the join: a handler or provider still waiting on the latch would keep the
    // server thread from ending.
    release_held();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeUpdateServer::origin() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}
std::string FakeUpdateServer::endpoint() const { return origin() + "/api/v1/app/latest"; }
std::string FakeUpdateServer::artifact_url() const { return origin() + "/files/qelvo"; }
fs::path FakeUpdateServer::ca_file() const { return dir_ / "ca.pem"; }
fs::path FakeUpdateServer::foreign_ca_file() const { return dir_ / "foreign-ca.pem"; }

// In file mode the next manifest request overwrites both values from the folder.
void FakeUpdateServer::set_manifest(std::string body, int status) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(body);
    manifest_status_ = status;
}

void FakeUpdateServer::set_artifact(std::string bytes) {
    std::lock_guard lock(mutex_);
    artifact_ = std::move(bytes);
}

void FakeUpdateServer::set_endless_manifest(bool endless) {
    std::lock_guard lock(mutex_);
    endless_manifest_ = endless;
}

void FakeUpdateServer::set_endless_artifact(bool endless) {
    std::lock_guard lock(mutex_);
    endless_ = endless;
}

// An answer under way keeps the pace it started with, since its provider copied both values.
void FakeUpdateServer::set_artifact_pace(size_t piece, std::chrono::milliseconds every) {
    std::lock_guard lock(mutex_);
    piece_ = piece;
    every_ = every;
}

void FakeUpdateServer::set_artifact_hold(Hold hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

// Wakes the answers waiting now and gives later ones a fresh latch. hold_ stays as it is, so the
// next artifact request is held again unless the mode is changed.
void FakeUpdateServer::release_held() {
    std::lock_guard lock(mutex_);
    holding_->release();
    holding_ = std::make_shared<Holding>();
}

void FakeUpdateServer::set_cut_artifact(bool cut) {
    std::lock_guard lock(mutex_);
    cut_ = cut;
}

std::string base64(std::string_view bytes) {
    // The length macro counts the terminating NUL: 3 bytes need 5 characters here, and 4 remain
    // after the resize.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

TestSigningKey::TestSigningKey() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    crypto_sign_keypair(public_, secret_);
    randombytes_buf(key_id_, sizeof key_id_);
}

std::string TestSigningKey::public_key_file() const {
    // Tag, key id and key make 2 + 8 + 32 = 42 bytes, or 56 Base64 characters. The tag stays "Ed"
    // for both kinds of signature.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_), 8);
    raw.append(reinterpret_cast<const char*>(public_), 32);
    return "untrusted comment: minisign public key of a test\n" + base64(raw) + "\n";
}

// Encodes the whole file, comment line included, so the key itself is Base64 within Base64.
std::string TestSigningKey::public_key_base64() const { return base64(public_key_file()); }

std::string TestSigningKey::sign(std::string_view message, bool legacy,
                                 std::string_view trusted_comment) const {
    unsigned char signature[crypto_sign_BYTES];
    // Legacy signs the message itself; otherwise the signature covers its unkeyed 64-byte BLAKE2b
    // hash. The tag written below must match the choice, as it tells the verifier which to check.
    if (legacy) {
        crypto_sign_detached(signature, nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             secret_);
    } else {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        crypto_sign_detached(signature, nullptr, digest, sizeof digest, secret_);
    }
    std::string sig_line = legacy ? "Ed" : "ED";
    sig_line.append(reinterpret_cast<const char*>(key_id_), 8);
    sig_line.append(reinterpret_cast<const char*>(signature), sizeof signature);

    // The second signature covers the first one's 64 raw bytes followed by the trusted comment's
    // text, without its "trusted comment: " label. Changing either breaks it, while the untrusted
    // comment is covered by neither signature.
    std::string global_message(reinterpret_cast<const char*>(signature), sizeof signature);
    global_message.append(trusted_comment);
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), secret_);
    return "untrusted comment: signature from a test key\n" + base64(sig_line) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
           base64(std::string_view(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
}

}  // namespace qelvo::fakes
