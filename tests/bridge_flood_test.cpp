// `qelvo serve` under a crowd of connections without the token, limited to
// the open files of a usual desktop session: its own calls still answer.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "child.h"
#include "shell/http_connection.h"
#include "support.h"

namespace qelvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int port_of(const std::string& ready) {
    const std::string prefix = "QELVO_READY http://127.0.0.1:";
    if (ready.rfind(prefix, 0) != 0) return 0;
    return std::atoi(ready.c_str() + prefix.size());
}

// The soft and hard limits of open files of a running process.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(14));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

// Whether this process may open `connections` more sockets, its limit
// raised as far as it goes.
bool room_for(int connections) {
    raise_open_file_limit();
    rlimit own{};
    return getrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_cur >= rlim_t(connections) + 200;
}

// `qelvo serve` with the token "t" on `dir`, which may hold `files` files.
std::unique_ptr<test::Child> serve_with(const test::TempDir& dir, rlim_t files) {
    return std::make_unique<test::Child>(
        std::vector<std::string>{QELVO_BINARY, "serve", "--port", "0", "--token", "t", "--data-dir",
                                 dir.path().string()},
        "", true, test::OpenFiles{files, files});
}

TEST(BridgeFlood, TheServerRaisesItsOpenFileLimitToTheHardLimit) {
    test::TempDir dir;
    test::Child serve({QELVO_BINARY, "serve", "--port", "0", "--data-dir", dir.path().string()}, "",
                      true, {512, 2048});
    ASSERT_GT(port_of(serve.first_line()), 0) << serve.first_line();
    EXPECT_EQ(open_file_limits(serve.pid()),
              std::make_pair(std::string("2048"), std::string("2048")));
}

// 1,100 connections send a request line and then a header line now and
// then, never the token; the server may hold 1,024 files. `ping` with the
// token answers all along, on a new connection each time.
TEST(BridgeFlood, PingAnswersThroughElevenHundredDrippingConnections) {
    constexpr int kDrips = 1100;
    if (!room_for(kDrips)) GTEST_SKIP() << "this test needs 1,300 open files";
    test::TempDir dir;
    const auto serve = serve_with(dir, 1024);
    const int port = port_of(serve->first_line());
    ASSERT_GT(port, 0) << serve->first_line();
    ASSERT_EQ(open_file_limits(serve->pid()),
              std::make_pair(std::string("1024"), std::string("1024")));

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string line =
        "POST /ipc/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::vector<int> drips;
    for (int i = 0; i < kDrips; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // A server that accepts no more fails the connect; one that a busy
        // machine keeps waiting does not.
        const timeval wait{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(line.size())) {
            ::close(fd);
            break;
        }
        drips.push_back(fd);
    }
    EXPECT_EQ(drips.size(), size_t(kDrips)) << "connections refused";

    // Fifteen rounds at least, and more until the server is seen to have let
    // some of the crowd go (a closed connection shows only at a later send).
    size_t closed_by_server = 0;
    const auto give_up = Clock::now() + 5min;
    for (int round = 0; round < 15 || (closed_by_server == 0 && Clock::now() < give_up); ++round) {
        const auto began = Clock::now();
        const std::string drop = "X-Drip-" + std::to_string(round) + ": 1\r\n";
        for (int& fd : drips) {
            if (fd < 0) continue;
            if (::send(fd, drop.data(), drop.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN) {
                ::close(fd);
                fd = -1;
                ++closed_by_server;
            }
        }
        // A server whose threads or files the crowd had taken would never
        // answer; a busy machine only answers late.
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(60);
        client.set_read_timeout(60);
        auto res =
            client.Post("/ipc/ping", {{"Authorization", "Bearer t"}}, "{}", "application/json");
        ASSERT_TRUE(res) << "round " << round << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, R"("pong")");
        std::this_thread::sleep_until(began + 200ms);  // a header line now and then
    }
    // To stay within its files the server let the oldest of the crowd go.
    EXPECT_GT(closed_by_server, 0u);
    for (int fd : drips)
        if (fd >= 0) ::close(fd);
}

// 1,100 token holders' requests whose bodies trickle in, a byte a second,
// of every kind: lengths the reader takes with the head and lengths past
// that, a chunked body, and `Expect: 100-continue`. The server may hold
// 2,048 files, so it keeps them all. All along, the window's calls (a ping
// with its JSON body) are answered, on a new connection and on one kept
// alive from before, and so is a stranger's request, with its refusal.
TEST(BridgeFlood, CallsAnswerThroughElevenHundredTricklingBodies) {
    constexpr int kTrickles = 1100;
    if (!room_for(kTrickles)) GTEST_SKIP() << "this test needs 1,300 open files";
    test::TempDir dir;
    const auto serve = serve_with(dir, 2048);
    const int port = port_of(serve->first_line());
    ASSERT_GT(port, 0) << serve->first_line();
    auto client = [port] {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
        c->set_keep_alive(true);
        // Only a hang reaches these.
        c->set_connection_timeout(30);
        c->set_read_timeout(30);
        return c;
    };
    const httplib::Headers token = {{"Authorization", "Bearer t"}};
    const auto kept = client();
    const auto before = kept->Post("/ipc/ping", token, "{}", "application/json");
    ASSERT_TRUE(before && before->status == 200);

    const std::string head = "POST /ipc/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer t\r\n";
    const std::vector<std::string> kinds = {
        head + "Content-Length: 1000\r\n\r\n{",
        head + "Content-Length: 10485760\r\n\r\n{",
        head + "Transfer-Encoding: chunked\r\n\r\n3e8\r\n{",
        head + "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n{",
    };
    std::vector<int> trickles;
    struct Closer {
        std::vector<int>& fds;
        ~Closer() {
            for (int fd : fds) ::close(fd);
        }
    } closer{trickles};
    for (int i = 0; i < kTrickles; ++i) {
        const int fd = test::connect_loopback(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        trickles.push_back(fd);
        const std::string& first = kinds[static_cast<size_t>(i) % kinds.size()];
        ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), ssize_t(first.size()));
    }
    // A byte a second each, far within the time a read waits for one, until
    // the calls below are answered.
    std::atomic<bool> done{false};
    std::thread dripper([&] {
        while (!done) {
            for (int fd : trickles) (void)::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    struct Probe {
        std::string name;
        std::function<httplib::Result()> call;
        int status;
    };
    const std::vector<Probe> probes = {
        {"a ping on a new connection",
         [&] { return client()->Post("/ipc/ping", token, "{}", "application/json"); }, 200},
        {"a stranger's request",
         [&] { return client()->Post("/ipc/ping", "{}", "application/json"); }, 401},
        {"a ping on a connection kept alive",
         [&] { return kept->Post("/ipc/ping", token, "{}", "application/json"); }, 200},
    };
    bool answered = true;
    for (int round = 0; round < 3 && answered; ++round) {
        for (const auto& probe : probes) {
            const auto asked = Clock::now();
            const auto res = probe.call();
            const auto took = Clock::now() - asked;
            answered = answered && res;
            EXPECT_TRUE(res) << probe.name << ", round " << round << ": "
                             << httplib::to_string(res.error());
            EXPECT_EQ(res ? res->status : 0, probe.status) << probe.name;
            // A call that waited for a thread the crowd holds would wait for
            // as long as the crowd trickles, which it does until every call
            // here is answered.
            EXPECT_LT(took, 10s) << probe.name << ", round " << round;
            std::cout << probe.name << ", round " << round << ": "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms\n";
        }
        std::this_thread::sleep_for(500ms);
    }
    done = true;
    dripper.join();
}

}  // namespace
}  // namespace qelvo
