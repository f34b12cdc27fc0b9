// `qelvo serve` under a crowd of connections without the token, limited to
// the open files of a usual desktop session: its own calls still answer.
#include <chrono>
#include <fstream>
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
    raise_open_file_limit();
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < kDrips + 200) GTEST_SKIP() << "this test needs 1,300 open files";

    test::TempDir dir;
    test::Child serve(
        {QELVO_BINARY, "serve", "--port", "0", "--token", "t", "--data-dir", dir.path().string()},
        "", true, {1024, 1024});
    const int port = port_of(serve.first_line());
    ASSERT_GT(port, 0) << serve.first_line();
    ASSERT_EQ(open_file_limits(serve.pid()),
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

}  // namespace
}  // namespace qelvo
