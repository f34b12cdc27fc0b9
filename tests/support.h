#pragma once
// Shared test fixtures: a temporary data folder with a started studio, and
// calls through the real dispatcher.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app.h"
#include "dispatcher.h"
#include "json.h"
#include "util/file.h"

namespace qelvo::test {

// A TCP connection to the loopback address at `port` (-1 when it fails),
// whose reads give up after `wait`.
inline int connect_loopback(int port, int wait_seconds = 10) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval wait{wait_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A response as it comes on the wire (the library's client decodes
// percent-escapes in header values and hides a body that disagrees with its
// Content-Length): its head and its body, read until the head is in
// (`Until::Head`), until the body is whole by its Content-Length, or, with
// `Until::Close`, every byte until the server closes, however many the head
// announced. With `end_sending`, the client says it sends nothing more once
// the request is out, as a client that stops halfway does.
struct RawReply {
    std::string head, body;
    std::string header(const std::string& name) const {
        const std::string key = "\r\n" + name + ": ";
        const auto at = head.find(key);
        if (at == std::string::npos) return {};
        const auto from = at + key.size();
        return head.substr(from, head.find("\r\n", from) - from);
    }
};
enum class Until { Head, Length, Close };
// One response read from a connection `fd` (see raw_exchange).
inline RawReply read_reply(int fd, Until until = Until::Length) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        got.append(buf, static_cast<size_t>(n));
        const auto end = got.find("\r\n\r\n");
        if (until == Until::Close || end == std::string::npos) continue;
        if (until == Until::Head) break;
        const auto at = got.find("Content-Length: ");
        if (at != std::string::npos && at < end &&
            got.size() >= end + 4 + std::stoul(got.substr(at + 16, 20)))
            break;
    }
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return {got, ""};
    return {got.substr(0, end), got.substr(end + 4)};
}
inline RawReply raw_exchange(int port, const std::string& request, bool end_sending = false,
                             Until until = Until::Length) {
    const int fd = connect_loopback(port);
    RawReply reply;
    if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(request.size())) {
        if (end_sending) ::shutdown(fd, SHUT_WR);
        reply = read_reply(fd, until);
    }
    if (fd >= 0) ::close(fd);
    return reply;
}

// The head of a response as it is on the wire.
inline std::string raw_response_head(int port, const std::string& request,
                                     bool end_sending = false) {
    return raw_exchange(port, request, end_sending, Until::Head).head;
}

// A fresh folder under the system temp dir, removed with its content.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qelvo-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) an environment variable until the end of
// the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A started studio on a temporary data folder. Its state, storage folder
// and all, is its own, whatever studios the process ran before.
class Studio {
public:
    Studio() : state_(start_up(dir_.path())), dispatcher_(&state_) {}

    const AppState& state() const { return state_; }
    const std::filesystem::path& data_dir() const { return dir_.path(); }
    const std::filesystem::path& storage() const { return state_.storage_dir; }

    Outcome call(std::string_view name, const json& args = json::object()) const {
        return dispatcher_.call(name, args.dump());
    }
    Outcome call_raw(std::string_view name, std::string_view raw) const {
        return dispatcher_.call(name, raw);
    }
    // The reply of a call that must succeed (fails the test otherwise).
    json ok(std::string_view name, const json& args = json::object()) const {
        auto out = call(name, args);
        EXPECT_EQ(out.kind, Outcome::Resolved) << name << " " << args.dump() << " -> " << out.body;
        return json::parse(out.body, nullptr, false);
    }
    // The AppError of a call that must fail with one.
    json error(std::string_view name, const json& args = json::object()) const {
        auto out = call(name, args);
        EXPECT_EQ(out.kind, Outcome::Failed) << name << " " << args.dump() << " -> " << out.body;
        return json::parse(out.body, nullptr, false);
    }
    // The rejection text of a call that must be rejected before it runs.
    std::string rejection(std::string_view name, const json& args = json::object()) const {
        auto out = call(name, args);
        EXPECT_EQ(out.kind, Outcome::Rejected) << name << " " << args.dump() << " -> " << out.body;
        auto j = json::parse(out.body, nullptr, false);
        return j.is_string() ? j.get<std::string>() : out.body;
    }

private:
    TempDir dir_;
    AppState state_;
    Dispatcher dispatcher_;
};

}  // namespace qelvo::test
