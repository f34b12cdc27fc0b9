#pragma once
// FakeUpdateServer: the publisher's update service over HTTPS on 127.0.0.1,
// with a certificate from a test certificate authority made for it (the
// program under test trusts that authority only when a test hands it the CA
// file). It serves
//
//   GET /api/v1/app/latest    the release manifest (set_manifest)
//   GET /files/qelvo          the release archive (set_artifact)
//   GET /redirect-to-http     302 to the artifact over plain http
//
// In file mode (the `qelvo_fake_update` program, for the browser tests) the
// manifest and the artifact are read from <dir>/manifest.json and
// <dir>/artifact at each request (204 without a manifest), and the artifact
// is held back while <dir>/hold exists.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

namespace qelvo::fakes {

class FakeUpdateServer {
public:
    // Writes the authority and the server's key and certificate into `dir`.
    explicit FakeUpdateServer(std::filesystem::path dir, bool file_mode = false);
    ~FakeUpdateServer();
    FakeUpdateServer(const FakeUpdateServer&) = delete;
    FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

    std::string origin() const;    // "https://127.0.0.1:<port>"
    std::string endpoint() const;  // origin() + "/api/v1/app/latest"
    std::string artifact_url() const;
    std::filesystem::path ca_file() const;          // the authority that signed the server
    std::filesystem::path foreign_ca_file() const;  // an authority that did not

    void set_manifest(std::string body, int status = 200);
    void set_artifact(std::string bytes);
    // The head announces the whole artifact, half of it is sent, then the
    // connection closes.
    void set_cut_artifact(bool cut);
    // The manifest or the artifact is sent without a length, and never ends:
    // random bytes until the client goes.
    void set_endless_manifest(bool endless);
    void set_endless_artifact(bool endless);
    // The artifact's body goes `piece` bytes at a time, one piece every
    // `every` (0: all at once).
    void set_artifact_pace(size_t piece, std::chrono::milliseconds every);
    // The artifact's answer stops and the connection stays open, silent,
    // until release_held() or the server's end: before the head, or after
    // half of the body.
    enum class Hold { None, Head, HalfBody };
    void set_artifact_hold(Hold hold);
    void release_held();
    int artifact_requests() const { return artifact_requests_; }

private:
    std::filesystem::path dir_;
    bool file_mode_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::string manifest_;
    int manifest_status_ = 204;
    std::string artifact_;
    bool cut_ = false;
    bool endless_manifest_ = false;
    bool endless_ = false;
    size_t piece_ = 0;
    std::chrono::milliseconds every_{0};
    Hold hold_ = Hold::None;
    // Held and paced answers wait on this; it wakes them when they are released.
    struct Holding;
    std::shared_ptr<Holding> holding_;
    std::atomic<int> artifact_requests_{0};
};

// The minisign public-key file and signature files for a key pair made here.
class TestSigningKey {
public:
    TestSigningKey();
    std::string public_key_file() const;    // two lines
    std::string public_key_base64() const;  // the form compiled into the program
    // A .minisig file: pre-hashed ("ED") unless `legacy` ("Ed").
    std::string sign(std::string_view message, bool legacy = false,
                     std::string_view trusted_comment = "timestamp:1700000000") const;

private:
    unsigned char key_id_[8];
    unsigned char public_[32];
    unsigned char secret_[64];
};

std::string base64(std::string_view bytes);

}  // namespace qelvo::fakes
