// The bridge's HTTP server under peers that send too much, too slowly or
// nothing at all: request heads meet their limits and their deadline, and
// idle or unfinished connections neither hold threads nor keep a request
// from being served.
#include "shell/http_connection.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qelvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("pong", "text/plain");
        });
        server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "text/plain");
        });
        server_.Get("/count", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::to_string(++counted_), "text/plain");
        });
        // Reads its body as the bridge does, and says how it ended: its
        // size, or the fault.
        server_.Post("/body", [](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader&) {
            RequestBody* body = current_body(req);
            const auto end =
                body ? body->read([](std::string_view) { return true; }) : RequestBody::End::Whole;
            if (end == RequestBody::End::Whole) {
                res.set_content(std::to_string(body ? body->received() : 0), "text/plain");
                return;
            }
            res.status = end == RequestBody::End::TooSlow ? 408 : 400;
            res.set_content(body->fault(), "text/plain");
            close_after_reply(res);
        });
        // As the bridge does once a request shows the token.
        server_.Get("/trusted", [](const httplib::Request&, httplib::Response& res) {
            trust_connection();
            res.set_content("pong", "text/plain");
        });
    }
    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.serve(); });
    }
    void TearDown() override {
        server_.halt();
        if (thread_.joinable()) thread_.join();
        for (int fd : open_) ::close(fd);
    }

    // With `buffer`, both of its socket buffers are fixed at that size (see
    // fix_buffers) before it connects.
    int connect_(int buffer = 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (buffer > 0) fix_buffers(fd, buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        open_.push_back(fd);
        return fd;
    }
    // Fixes the socket's receive and send buffers, which the kernel would
    // otherwise size by the machine's settings and grow as the peer reads.
    // The kernel doubles what it is asked for; the sizes it took are read
    // back. A listening socket hands its sizes on to the connections it
    // accepts.
    static std::pair<size_t, size_t> fix_buffers(int fd, int bytes) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        int receive = 0, send = 0;
        socklen_t size = sizeof receive;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, &size);
        size = sizeof send;
        ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, &size);
        return {static_cast<size_t>(receive), static_cast<size_t>(send)};
    }
    static bool send_all(int fd, std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            text.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // What the server sends within `wait`, until it closes or a whole
    // response with `length` bytes of body is in.
    static std::string receive(int fd, std::chrono::milliseconds wait = 30s) {
        std::string got;
        const auto until = Clock::now() + wait;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            const auto end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto at = got.find("Content-Length: ");
                const size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
                if (got.size() >= end + 4 + length) break;
            }
        }
        return got;
    }
    // Whether the server has closed the connection (what it sent before is
    // read and dropped).
    static bool closed_by_server(int fd) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
    // Waits up to `wait` for the server to close the connection.
    static bool await_closed(int fd, std::chrono::milliseconds wait = 30s) {
        const auto until = Clock::now() + wait;
        while (!closed_by_server(fd)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        }
        return true;
    }
    // Sends `drop` every 100 ms, for up to 10 s (long past any bound here,
    // so that a deadline that ran late is seen to be late, not cut off by
    // the drip ending), until the server answers: the answer.
    static std::string drip_until_answered(int fd, const std::string& drop) {
        std::string answer;
        for (int i = 0; i < 100 && answer.empty(); ++i) {
            std::this_thread::sleep_for(100ms);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0)
                answer = receive(fd, 1s);
            else if (!send_all(fd, drop))
                break;
        }
        return answer;
    }
    std::string request(const std::string& head) {
        const int fd = connect_();
        EXPECT_TRUE(send_all(fd, head));
        return receive(fd);
    }
    std::string ping_head() const {
        return "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    }
    // The whole head of a request to /body with a body of `length` bytes.
    std::string body_head(size_t length) const {
        return "POST /body HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    HttpServer server_;
    std::atomic<int> counted_{0};  // requests to /count that ran
    int port_ = 0;
    std::thread thread_;
    std::vector<int> open_;
};

std::string header_lines(size_t count, size_t length) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        std::string line = "X-Field-" + std::to_string(i) + ": ";
        line.resize(length - 2, 'v');
        out += line + "\r\n";
    }
    return out;
}

// One rule for every head, checked before the library reads it: any line at
// most 8 KiB with its line end, at most 100 header lines and 64 KiB in all.
// A refusal names the fault in a JSON string.
TEST_F(HttpServerTest, HeadsBeyondTheLimitsAreRefusedWithTheFault) {
    start();
    struct Case {
        std::string name, head;
        std::string status, fault;
    };
    const std::string ping = ping_head();
    const std::string line_414 = "414 URI Too Long";
    const std::string fields_431 = "431 Request Header Fields Too Large";
    auto request_line = [](size_t length) {  // with its CRLF
        return "GET /ping?" + std::string(length - 21, 'q') + " HTTP/1.1\r\n";
    };
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::vector<Case> cases = {
        {"a hundred header lines", ping + header_lines(99, 40), "200 OK", ""},
        {"a hundred and one header lines", ping + header_lines(100, 40), fields_431,
         "the request head has more than 100 header lines"},
        {"60 KiB of header lines", ping + header_lines(60, 1000), "200 OK", ""},
        {"70 KiB of header lines", ping + header_lines(70, 1000), fields_431,
         "the request head is longer than 65536 bytes"},
        {"a request line of 8 KiB", request_line(8192) + host, "200 OK", ""},
        {"a request line of 8 KiB and a byte", request_line(8193) + host, line_414,
         "the request line is longer than 8192 bytes"},
        {"a request line of 20 KiB", request_line(20 * 1024) + host, line_414,
         "the request line is longer than 8192 bytes"},
        {"a request line of 70 KiB", request_line(70 * 1024), line_414,
         "the request line is longer than 8192 bytes"},
        {"a header line of 8 KiB", ping + header_lines(1, 8192), "200 OK", ""},
        {"a header line of 8 KiB and a byte", ping + header_lines(1, 8193), fields_431,
         "a header line is longer than 8192 bytes"},
        {"a header line of 70 KiB", ping + header_lines(1, 70 * 1024), fields_431,
         "a header line is longer than 8192 bytes"},
        // Lines that end in a bare LF would never end the head: refused at
        // the first, not at the deadline.
        {"bare line feeds", ping + std::string(200, '\n'), "400 Bad Request",
         "a line of the request head does not end in CRLF"},
        {"a request line in a bare LF", "GET /ping HTTP/1.1\n" + host, "400 Bad Request",
         "a line of the request head does not end in CRLF"},
    };
    for (const auto& c : cases) {
        const std::string got = request(c.head + "\r\n");
        EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.name << ": " << got.substr(0, 80);
        if (c.fault.empty()) continue;
        EXPECT_TRUE(got.ends_with("\r\n\r\n\"" + c.fault + "\"")) << c.name << ": " << got;
        EXPECT_NE(got.find("\r\nContent-Type: application/json; charset=utf-8\r\n"),
                  std::string::npos)
            << c.name;
        EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
        // No reply may be framed, a refusal as much as a page.
        EXPECT_NE(got.find("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"),
                  std::string::npos)
            << c.name;
        EXPECT_NE(got.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << c.name;
        EXPECT_NE(got.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << c.name;
    }
}

// The last request the keep-alive count lets a connection carry is told
// that the connection ends, whatever the peer's version, and no reply
// offers more requests than are left.
TEST_F(HttpServerTest, TheLastRequestAllowedIsToldTheConnectionCloses) {
    server_.set_keep_alive_max_count(3);
    start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (const std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
        const int fd = connect_();
        const std::string ping =
            "GET /ping " + version + "\r\n" + host + "Connection: keep-alive\r\n\r\n";
        for (int n = 1; n <= 3; ++n) {
            ASSERT_TRUE(send_all(fd, ping)) << version << " request " << n;
            const std::string got = receive(fd);
            ASSERT_TRUE(got.starts_with("HTTP/1.1 200"))
                << version << " request " << n << ": " << got;
            const bool says_close = got.find("\r\nConnection: close\r\n") != std::string::npos;
            const bool says_keep = got.find("\r\nConnection: keep-alive\r\n") != std::string::npos;
            const auto keep_alive = got.find("\r\nKeep-Alive: ");
            if (n < 3) {
                EXPECT_FALSE(says_close) << version << " request " << n << ": " << got;
                EXPECT_EQ(says_keep, version == "HTTP/1.0") << "request " << n << ": " << got;
                ASSERT_NE(keep_alive, std::string::npos) << version << " request " << n;
                EXPECT_EQ(
                    got.substr(keep_alive + 2, got.find("\r\n", keep_alive + 2) - keep_alive - 2),
                    "Keep-Alive: timeout=5, max=" + std::to_string(3 - n))
                    << version << " request " << n;
            } else {
                EXPECT_TRUE(says_close) << version << ": " << got;
                EXPECT_FALSE(says_keep) << version << ": " << got;
                EXPECT_EQ(keep_alive, std::string::npos) << version << ": " << got;
                EXPECT_TRUE(await_closed(fd)) << version;
            }
        }
    }
}

// Requests pipelined past the last one a connection may carry: every
// allowed reply reaches the client whole, then the connection ends in order
// (no reset, which would throw away replies the client has not read yet),
// and no request past the last runs. The requests behind the last are read
// and dropped: they are more than the server's buffer and both sockets'
// buffers (made small here) hold, so the client is still sending them when
// the last reply goes out.
TEST_F(HttpServerTest, RequestsPipelinedPastTheLastAllowedEndInOrder) {
    constexpr int kAllowed = 1000;
    constexpr int kSent = 1200;
    static constexpr int kSocketBuffer = 16 * 1024;
    server_.set_keep_alive_max_count(kAllowed);
    // Accepted sockets take the listening socket's buffer sizes.
    server_.set_socket_options([](int fd) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    });
    start();
    const std::string one = "GET /count HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n";
    std::string all;
    for (int i = 0; i < kSent; ++i) all += one;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    open_.push_back(fd);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    bool sent = false;
    std::thread sender([&] {
        sent = send_all(fd, all);
        ::shutdown(fd, SHUT_WR);
    });
    std::string got;
    int end_error = 0;
    const auto until = Clock::now() + 60s;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (Clock::now() > until || ::poll(&p, 1, 1000) < 0) break;
        if (p.revents == 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            end_error = n == 0 ? 0 : errno;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    sender.join();
    size_t replies = 0;
    size_t at = 0;
    std::string last_head;
    for (;;) {
        const size_t end = got.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        const std::string head = got.substr(at, end + 4 - at);
        const size_t length_at = head.find("\r\nContent-Length: ");
        if (!head.starts_with("HTTP/1.1 200") || length_at == std::string::npos) break;
        const size_t length = std::stoul(head.substr(length_at + 18));
        if (got.size() < end + 4 + length) break;
        ++replies;
        at = end + 4 + length;
        last_head = head;
    }
    EXPECT_EQ(replies, size_t(kAllowed));
    EXPECT_EQ(at, got.size()) << "not a whole reply: " << got.substr(at, 200);
    EXPECT_NE(last_head.find("\r\nConnection: close\r\n"), std::string::npos) << last_head;
    EXPECT_EQ(end_error, 0) << std::strerror(end_error);
    EXPECT_TRUE(sent) << "the server reset the connection while the client still sent";
    EXPECT_EQ(counted_.load(), kAllowed);
}

// Four peers each send 50 MB of header lines: each is refused after the
// first 64 KiB, and the server stops reading once it has dropped the 4 MiB
// it drains after a refused head. A peer gets to send no more than that and
// what the two sockets' buffers hold; both buffers are fixed here, so the
// bound holds whatever the machine's buffer settings or speed.
TEST_F(HttpServerTest, AFloodOfHeaderLinesIsCutOff) {
    constexpr int kBuffer = 128 * 1024;
    server_.set_socket_options([](int sock) {
        httplib::default_socket_options(sock);
        fix_buffers(sock, kBuffer);
    });
    start();
    constexpr size_t kFlood = 50u << 20;
    constexpr size_t kDrain = 4u << 20;  // kDrainBytes of http_connection.cpp
    const std::string lines = header_lines(1024, 64);
    struct Peer {
        int fd = -1;
        size_t sent = 0;
        std::string answer;
    };
    std::vector<Peer> peers(4);
    for (auto& peer : peers) peer.fd = connect_(kBuffer);
    // The server's accepted socket took the sizes the same request took here.
    const auto [receive_buffer, send_buffer] = fix_buffers(peers[0].fd, kBuffer);
    // What the server reads (the head's 64 KiB and the drain, each in
    // pieces of up to 256 KiB, allowed 1 MiB), then what its receive buffer
    // and the peer's send buffer hold, and the block a send may take on top.
    const size_t bound = kDrain + (1u << 20) + receive_buffer + send_buffer + lines.size();
    ASSERT_LT(bound, kFlood / 4);
    std::vector<std::thread> threads;
    for (auto& peer : peers) {
        threads.emplace_back([&peer, this, &lines] {
            send_all(peer.fd, ping_head());
            while (peer.sent < kFlood && send_all(peer.fd, lines)) peer.sent += lines.size();
            peer.answer = receive(peer.fd, 2s);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& peer : peers) {
        EXPECT_LT(peer.sent, bound) << "the server read on";
        EXPECT_TRUE(peer.answer.starts_with("HTTP/1.1 431")) << peer.answer.substr(0, 80);
    }
    EXPECT_TRUE(request(ping_head() + "\r\n").starts_with("HTTP/1.1 200"));
}

// A head has a deadline of its own that no byte restarts: a peer that drips
// a line at a time is answered 408 and closed when it passes. So has a body
// small enough for the reader to take with its head (a whole request: head
// and body), while it holds no thread.
TEST_F(HttpServerTest, AHeadDrippedPastItsDeadlineIsClosed) {
    server_.set_head_limits({64 * 1024, 100, 1s});
    server_.set_keep_alive_timeout(1);
    start();
    // Each time is measured from before the server could have started its
    // clock, so none can come out short. The upper bound is the configured
    // 1 s with seconds of room for a busy machine, and below the defaults
    // (5 s kept alive, 10 s for a head): a deadline or keep-alive time not
    // taken from the settings, or one that never ran out, breaks it.
    constexpr auto kLatest = 4s;
    struct Drip {
        std::string name, first, drop, fault;
    };
    const std::vector<Drip> drips = {
        {"a head", ping_head(), "X-Drip: 1\r\n", "the request head did not come whole within 1 s"},
        {"a small body",
         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
             "\r\nContent-Length: 1000\r\n\r\n",
         "x", "the request body did not come whole within 1 s"},
        {"a small chunked body",
         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
             "\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n",
         "x", "the request body did not come whole within 1 s"},
    };
    for (const Drip& d : drips) {
        const int drip = connect_();
        const auto began = Clock::now();
        ASSERT_TRUE(send_all(drip, d.first)) << d.name;
        const std::string answer = drip_until_answered(drip, d.drop);
        const auto took = Clock::now() - began;
        EXPECT_TRUE(await_closed(drip)) << d.name;
        // Had each drop restarted the deadline, no answer would have come
        // while the peer kept dripping.
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << d.name << ": " << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n\"" + d.fault + "\"")) << d.name << ": " << answer;
        EXPECT_NE(answer.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << d.name;
        EXPECT_GE(took, 900ms) << d.name;
        EXPECT_LT(took, kLatest)
            << d.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms";
    }

    // A connection that sends nothing, fresh or kept alive after a request,
    // closes after the keep-alive time without an answer.
    const auto silent_began = Clock::now();
    const int silent = connect_();
    const int kept = connect_();
    const auto kept_began = Clock::now();
    ASSERT_TRUE(send_all(kept, ping_head() + "\r\n"));
    EXPECT_TRUE(receive(kept).starts_with("HTTP/1.1 200"));
    std::optional<Clock::duration> silent_took, kept_took;
    const auto give_up = Clock::now() + 30s;
    while ((!silent_took || !kept_took) && Clock::now() < give_up) {
        pollfd p[2] = {{silent, POLLIN, 0}, {kept, POLLIN, 0}};
        ::poll(p, 2, 100);
        if (!silent_took && closed_by_server(silent)) silent_took = Clock::now() - silent_began;
        if (!kept_took && closed_by_server(kept)) kept_took = Clock::now() - kept_began;
    }
    for (const auto& [name, took] : {std::pair{"fresh", silent_took}, {"kept alive", kept_took}}) {
        ASSERT_TRUE(took.has_value()) << name << " connection still open after 30 s";
        EXPECT_GE(*took, 900ms) << name;
        EXPECT_LT(*took, kLatest)
            << name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()
            << " ms";
    }
}

// Idle kept-alive connections, unfinished heads and unfinished small bodies
// (the first request on a connection, or one sent behind a whole request)
// hold no thread: with two threads at most, a request still gets through
// fifty of each.
TEST_F(HttpServerTest, IdleAndUnfinishedConnectionsHoldNoThread) {
    server_.set_worker_ceiling(2);
    start();
    const std::string post =
        "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (int i = 0; i < 50; ++i) {
        const int kept = connect_();
        ASSERT_TRUE(send_all(kept, ping_head() + "\r\n"));
        ASSERT_TRUE(receive(kept).starts_with("HTTP/1.1 200")) << i;
        ASSERT_TRUE(send_all(connect_(), ping_head() + "X-Unfinished: 1\r\n"));
        ASSERT_TRUE(send_all(connect_(), post + "Content-Length: 1000\r\n\r\nunfinished"));
        ASSERT_TRUE(send_all(connect_(), post + "Transfer-Encoding: chunked\r\n\r\n3e8\r\nun"));
    }
    // Fifty more at once, each behind a whole request: the requests are
    // served, and the bodies left waiting hold no thread.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(send_all(connect_(),
                             ping_head() + "\r\n" + post + "Content-Length: 1000\r\n\r\nbehind"));
    // (A request that found no thread would get no answer within the wait.)
    EXPECT_TRUE(request(ping_head() + "\r\n").starts_with("HTTP/1.1 200"));
    // Two requests in one send are both served, the second from what the
    // first left in the buffer.
    const int both = connect_();
    ASSERT_TRUE(send_all(both, ping_head() + "\r\n" + ping_head() + "Connection: close\r\n\r\n"));
    std::string got = receive(both);
    got += receive(both);
    size_t answers = 0;
    for (size_t at = 0; (at = got.find("HTTP/1.1 200", at)) != std::string::npos; ++at) ++answers;
    EXPECT_EQ(answers, 2u) << got;
}

// A body too large for the reader is read by its request's thread, of which
// only so many at once: beyond them a request waits without a thread, and
// is refused 503 when the head deadline passes. Others are served meanwhile,
// and a body read whole frees its reader.
TEST_F(HttpServerTest, LargeBodiesBeyondTheirCeilingWaitThenAreRefused) {
    server_.set_large_body_ceiling(1);
    server_.set_head_limits({64 * 1024, 100, 1s});
    start();
    constexpr size_t kLarge = 300 * 1024;  // past what the reader takes
    constexpr auto kLatest = 2500ms;       // the 1 s with room for a busy machine
    const int one = connect_();
    const int other = connect_();
    const auto began = Clock::now();
    ASSERT_TRUE(send_all(one, body_head(kLarge) + "a"));
    ASSERT_TRUE(send_all(other, body_head(kLarge) + "b"));
    EXPECT_TRUE(request(ping_head() + "\r\n").starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(request(body_head(10) + "0123456789").ends_with("\r\n\r\n10"));
    // One of the two holds the reader; the other is refused.
    std::string refused;
    int holder = -1;
    while (holder < 0 && Clock::now() - began < 30s) {
        pollfd p[2] = {{one, POLLIN, 0}, {other, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        holder = p[0].revents ? other : one;
        refused = receive(holder == one ? other : one);
    }
    const auto took = Clock::now() - began;
    ASSERT_GE(holder, 0) << "neither was refused";
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
    EXPECT_TRUE(
        refused.ends_with("\"the server reads as many large request bodies as it may at "
                          "once: send this one again later\""))
        << refused;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, kLatest) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
    EXPECT_TRUE(send_all(holder, std::string(kLarge - 1, 'c')));
    EXPECT_TRUE(receive(holder).ends_with("\r\n\r\n" + std::to_string(kLarge)));
    // The reader is free again.
    EXPECT_TRUE(request(body_head(kLarge) + std::string(kLarge, 'd'))
                    .ends_with("\r\n\r\n" + std::to_string(kLarge)));
}

// A request that waits for a reader of its large body is read as soon as
// one is free.
TEST_F(HttpServerTest, ALargeBodyIsReadWhenAReaderIsFree) {
    server_.set_large_body_ceiling(1);
    server_.set_head_limits({64 * 1024, 100, 60s});
    start();
    constexpr size_t kLarge = 300 * 1024;
    std::vector<int> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(connect_());
        ASSERT_TRUE(send_all(peers.back(), body_head(kLarge) + "x"));
    }
    EXPECT_TRUE(request(ping_head() + "\r\n").starts_with("HTTP/1.1 200"));
    // The rest of each body, from threads of their own: a peer that waits
    // is not read meanwhile.
    std::vector<std::thread> senders;
    for (int fd : peers) senders.emplace_back([fd] { send_all(fd, std::string(kLarge - 1, 'y')); });
    for (int fd : peers)
        EXPECT_TRUE(receive(fd, 60s).ends_with("\r\n\r\n" + std::to_string(kLarge)));
    for (auto& t : senders) t.join();
}

// A body read by its request's thread must keep up a rate: one that
// trickles in is ended when a window of waiting for it brings too little,
// whatever its bytes restart; one that keeps up is read whole.
TEST_F(HttpServerTest, ALargeBodyThatTricklesIsEnded) {
    server_.set_body_rate(1024, 1s);
    start();
    constexpr size_t kLarge = 300 * 1024;
    constexpr auto kLatest = 2500ms;  // the 1 s window with room for a busy machine
    const int drip = connect_();
    const auto began = Clock::now();
    ASSERT_TRUE(send_all(drip, body_head(kLarge) + "x"));
    const std::string answer = drip_until_answered(drip, std::string(10, 'x'));
    const auto took = Clock::now() - began;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nthe body came at less than 1024 bytes a second over 1 s"))
        << answer;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, kLatest) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
    EXPECT_TRUE(request(body_head(kLarge) + std::string(kLarge, 'z'))
                    .ends_with("\r\n\r\n" + std::to_string(kLarge)));
}

// Near the connection limit the idle kept-alive connections go first, then
// the oldest unfinished heads; a new request is still served.
TEST_F(HttpServerTest, NearTheLimitIdleConnectionsGoFirstThenTheOldestHeads) {
    server_.set_connection_limit(20);
    // No connection here ends by its time, however slowly the test runs.
    server_.set_head_limits({64 * 1024, 100, 600s});
    server_.set_keep_alive_timeout(600);
    start();
    std::vector<int> idle, heads;
    auto settle = [] { std::this_thread::sleep_for(100ms); };
    auto add_head = [&] {
        heads.push_back(connect_());
        ASSERT_TRUE(send_all(heads.back(), ping_head()));
        settle();  // accepted in this order
    };
    // Ten heads, then five connections that idle after a request (so newer
    // than the heads), then five more heads: twenty, the limit.
    for (int i = 0; i < 10; ++i) add_head();
    for (int i = 0; i < 5; ++i) {
        idle.push_back(connect_());
        ASSERT_TRUE(send_all(idle.back(), ping_head() + "\r\n"));
        ASSERT_TRUE(receive(idle.back()).starts_with("HTTP/1.1 200"));
    }
    for (int i = 0; i < 5; ++i) add_head();
    for (int fd : idle) EXPECT_FALSE(closed_by_server(fd));
    for (int i = 0; i < 5; ++i) add_head();
    for (int fd : idle) EXPECT_TRUE(await_closed(fd)) << "an idle connection stayed";
    for (int fd : heads) EXPECT_FALSE(closed_by_server(fd)) << "a head went before the idle";

    // Full: a new request takes the place of the oldest head.
    EXPECT_TRUE(request(ping_head() + "\r\n").starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(await_closed(heads[0]));
    for (size_t i = 1; i < heads.size(); ++i) EXPECT_FALSE(closed_by_server(heads[i])) << i;
    // The heads that stayed are served when they end.
    ASSERT_TRUE(send_all(heads[1], "\r\n"));
    EXPECT_TRUE(receive(heads[1]).starts_with("HTTP/1.1 200"));
}

// Near the limit, connections on which no request passed the token check go
// first, whatever they do, even the newest.
TEST_F(HttpServerTest, NearTheLimitTrustedConnectionsGoLast) {
    server_.set_connection_limit(10);
    server_.set_keep_alive_timeout(60);
    start();
    auto served = [&](int fd, const std::string& path) {
        return send_all(fd, "GET " + path + ping_head().substr(9) + "\r\n") &&
               receive(fd).starts_with("HTTP/1.1 200");
    };
    // How many of `fds` the server has closed, waiting up to thirty seconds
    // for `want` of them.
    auto closed = [](const std::vector<int>& fds, size_t want) {
        const auto until = Clock::now() + 30s;
        std::vector<bool> gone(fds.size());
        size_t count = 0;
        do {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (gone[i] || !closed_by_server(fds[i])) continue;
                gone[i] = true;
                ++count;
            }
            if (count < want) std::this_thread::sleep_for(20ms);
        } while (count < want && Clock::now() < until);
        return count;
    };
    const int holder = connect_();
    ASSERT_TRUE(served(holder, "/trusted"));
    // Thirty untrusted connections, idle after a request or with a head
    // unfinished: twenty-one of them must go. Which go depends on what the
    // server has seen of each when it must choose, so one may go before its
    // request is answered: what each request met is not the point here.
    std::vector<int> crowd;
    for (int i = 0; i < 30; ++i) {
        crowd.push_back(connect_());
        if (i % 2)
            (void)served(crowd.back(), "/ping");
        else
            (void)send_all(crowd.back(), ping_head());
    }
    EXPECT_GE(closed(crowd, 21), 21u);
    EXPECT_FALSE(closed_by_server(holder)) << "the trusted connection was closed";
    ASSERT_TRUE(served(holder, "/ping"));

    // Only trusted connections at the limit: a new connection, which has
    // shown no token yet, goes before any of them.
    // The server learns of the crowd's ends in its own time: until it has,
    // it is still at the limit and closes a new connection, so each place
    // is tried again until it is served.
    for (int fd : crowd) ::shutdown(fd, SHUT_RDWR);
    std::vector<int> trusted{holder};
    const auto until = Clock::now() + 30s;
    while (trusted.size() < 10) {
        const int fd = connect_();
        if (served(fd, "/trusted")) {
            trusted.push_back(fd);
            continue;
        }
        ASSERT_LT(Clock::now(), until) << "only " << trusted.size() << " trusted connections held";
        std::this_thread::sleep_for(20ms);
    }
    const int newcomer = connect_();
    EXPECT_EQ(closed({newcomer}, 1), 1u);
    for (int fd : trusted) EXPECT_FALSE(closed_by_server(fd));
}

}  // namespace
}  // namespace qelvo
