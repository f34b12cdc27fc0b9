// The bridge's framing of requests over raw sockets: heads that two readers
// could read two ways are refused at once and end their connection (a
// request sent behind one never runs), broken chunked bodies never run,
// `Expect: 100-continue` gets the refusal in place of the 100, bodies off
// the command route are refused before they are read, replies say whether
// the connection goes on, and whatever a token holder sends, the server's
// memory stays bounded.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <zlib.h>

#include "args_scanner.h"
#include "child.h"
#include "served_bridge.h"
#include "shell/bridge.h"
#include "sql_fixture.h"
#include "support.h"

namespace qelvo {
namespace {
using test::raw_exchange;
using test::RawReply;
using test::Until;

class BridgeFraming : public ::testing::Test {
protected:
    void SetUp() override {
        bridge_ = std::make_unique<test::ServedBridge>(&studio_.state(), "secret-token");
        host_ = "127.0.0.1:" + std::to_string(bridge_->port());
    }
    void TearDown() override { bridge_.reset(); }

    // A request head with the token, up to its header lines.
    std::string head(const std::string& method, const std::string& target) const {
        return method + " " + target + " HTTP/1.1\r\nHost: " + host_ +
               "\r\nAuthorization: Bearer secret-token\r\n";
    }
    // A whole create_project request for a project of that name.
    std::string create(const std::string& name) const {
        const std::string body = json{{"body", {{"name", name}}}}.dump();
        return head("POST", "/ipc/create_project") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    bool project_exists(const std::string& name) const {
        for (const auto& p : studio_.ok("list_projects"))
            if (p["name"] == name) return true;
        return false;
    }

    test::Studio studio_;
    std::unique_ptr<test::ServedBridge> bridge_;
    std::string host_;
};

std::string hex(size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}

// Heads whose framing two readers could take two ways, or that the server
// does not take, are answered at once with the fault, and the connection
// ends: the request sent behind each never runs.
TEST_F(BridgeFraming, AmbiguousOrUnsupportedHeadsAreRefusedAndEndTheConnection) {
    const std::string ping = head("POST", "/ipc/ping");
    const std::string both = "the request has both a Content-Length and a Transfer-Encoding";
    const std::string chunked_only = "` is not taken: chunked alone is read";
    const std::string too_long = "the body is longer than the limit of 536870912 bytes";
    struct Case {
        std::string name, request, status, fault;
    };
    const std::vector<Case> cases = {
        {"Content-Length then Transfer-Encoding",
         ping + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "400", both},
        {"Transfer-Encoding then Content-Length",
         ping + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "400", both},
        {"a length of 0 with a chunk",
         ping + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "400", both},
        {"two lengths", ping + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", "400",
         "the request has more than one Content-Length"},
        {"an obs-fold line", ping + "Content-Length: 2\r\n 0\r\n\r\n{}", "400",
         "a header line starts with a blank (obs-fold)"},
        {"a blank before the colon", ping + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", "400",
         "the header name `Transfer-Encoding ` is not a token (a blank before the colon?)"},
        {"two Host lines", ping + "Host: evil.example\r\nContent-Length: 2\r\n\r\n{}", "400",
         "the request has more than one Host"},
        {"gzip, chunked", ping + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501",
         "the Transfer-Encoding `gzip, chunked" + chunked_only},
        {"xchunked", ping + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", "501",
         "the Transfer-Encoding `xchunked" + chunked_only},
        {"identity", ping + "Transfer-Encoding: identity\r\n\r\n{}", "501",
         "the Transfer-Encoding `identity" + chunked_only},
        {"a content coding", ping + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", "415",
         "the Content-Encoding `gzip` is not taken: send the body as it is"},
        {"a content coding, then identity",
         ping + "Content-Encoding: gzip\r\nContent-Encoding: identity\r\nContent-Length: "
                "2\r\n\r\n{}",
         "415", "the Content-Encoding `gzip, identity` is not taken: send the body as it is"},
        // Read as HTTP/1.1 by one reader and HTTP/1.0 by another, a chunked
        // body would frame two ways.
        {"a blank after the version",
         "POST /ipc/ping HTTP/1.0 \r\nHost: " + host_ +
             "\r\nAuthorization: Bearer secret-token\r\nConnection: keep-alive\r\n"
             "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "400", "the request line is malformed"},
        {"a tab after the version",
         "POST /ipc/ping HTTP/1.1\t\r\nHost: " + host_ +
             "\r\nAuthorization: Bearer secret-token\r\n"
             "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "400", "the request line is malformed"},
        {"two spaces before the target",
         "POST  /ipc/ping HTTP/1.1\r\nHost: " + host_ +
             "\r\nAuthorization: Bearer secret-token\r\nContent-Length: 2\r\n\r\n{}",
         "400", "the request line is malformed"},
        {"a head in bare LF",
         "POST /ipc/ping HTTP/1.1\nHost: " + host_ +
             "\nAuthorization: Bearer secret-token\nContent-Length: 2\n\n{}",
         "400", "a line of the request head does not end in CRLF"},
        // Counted past its head, this length would wrap to less than nothing.
        {"a GET whose length nears 2^64",
         head("GET", "/") + "Content-Length: 18446744073709551614\r\n\r\n", "413", too_long},
        {"a length past the limit", ping + "Content-Length: 536870913\r\n\r\n{}", "413", too_long},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string behind = "behind-" + std::to_string(i);
        const RawReply reply =
            raw_exchange(bridge_->port(), c.request + create(behind), false, Until::Close);
        EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 " + c.status)) << c.name << ": " << reply.head;
        // The whole rest of the connection: the fault, and no other answer.
        EXPECT_EQ(reply.body, json(c.fault).dump()) << c.name;
        EXPECT_EQ(reply.header("Connection"), "close") << c.name;
        EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8") << c.name;
        EXPECT_FALSE(project_exists(behind)) << c.name << ": the request behind it ran";
    }
}

// A chunked body whose framing is not RFC 9112's is refused with the fault,
// its command never runs, and neither does a request sent behind it.
TEST_F(BridgeFraming, BrokenChunkedBodiesNeverRun) {
    const std::string prefix = "invalid request body for command `create_project`: ";
    const std::string broken = prefix + "the chunked framing is broken: ";
    const std::string not_hex = "a chunk size is not a hexadecimal number";
    struct Case {
        std::string name;
        std::function<std::string(const std::string& body)> chunks;
        std::string status, fault;
        bool end_sending = false;
    };
    const std::vector<Case> cases = {
        {"data not followed by CRLF",
         [](const std::string& b) { return hex(b.size()) + "\r\n" + b + "XX0\r\n\r\n"; }, "400",
         broken + "a chunk's data is not followed by CRLF"},
        {"a size in 0x form",
         [](const std::string& b) { return "0x" + hex(b.size()) + "\r\n" + b + "\r\n0\r\n\r\n"; },
         "400", broken + not_hex},
        {"a size with a sign",
         [](const std::string& b) { return "+" + hex(b.size()) + "\r\n" + b + "\r\n0\r\n\r\n"; },
         "400", broken + not_hex},
        {"a size line in bare LF",
         [](const std::string& b) { return hex(b.size()) + "\n" + b + "\r\n0\r\n\r\n"; }, "400",
         broken + "a line of the chunked framing does not end in CRLF"},
        {"a size line with 8 KiB of extension",
         [](const std::string& b) {
             return hex(b.size()) + ";e=" + std::string(8192, 'e') + "\r\n" + b + "\r\n0\r\n\r\n";
         },
         "400", broken + "a chunk-size line is longer than 8192 bytes"},
        {"a trailer that is not a field",
         [](const std::string& b) {
             return hex(b.size()) + "\r\n" + b + "\r\n0\r\nnot a field\r\n\r\n";
         },
         "400", broken + "a trailer line is not a header field"},
        {"a chunk past the body limit", [](const std::string& b) { return "20000001\r\n" + b; },
         "413", prefix + "the body is longer than the limit of 536870912 bytes"},
        {"no end after the last chunk",
         [](const std::string& b) { return hex(b.size()) + "\r\n" + b + "\r\n0\r\n"; }, "400",
         prefix + "the chunked body ended after 29 bytes, before its end", true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string name = "chunked-" + std::to_string(i);
        const std::string body = json{{"body", {{"name", name}}}}.dump();
        ASSERT_EQ(body.size(), 29u);  // as the last case says
        const std::string behind = "behind-" + std::to_string(i);
        const RawReply reply = raw_exchange(
            bridge_->port(),
            head("POST", "/ipc/create_project") + "Transfer-Encoding: chunked\r\n\r\n" +
                c.chunks(body) + (c.end_sending ? "" : create(behind)),
            c.end_sending, Until::Close);
        EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 " + c.status)) << c.name << ": " << reply.head;
        EXPECT_EQ(reply.body, json(c.fault).dump()) << c.name;
        EXPECT_EQ(reply.header("Connection"), "close") << c.name;
        EXPECT_FALSE(project_exists(name)) << c.name << ": the command ran";
        EXPECT_FALSE(project_exists(behind)) << c.name << ": the request behind it ran";
    }
    // The same body framed whole runs.
    const std::string body = json{{"body", {{"name", "whole"}}}}.dump();
    const RawReply whole =
        raw_exchange(bridge_->port(), head("POST", "/ipc/create_project") +
                                          "Transfer-Encoding: chunked\r\n\r\n" + hex(body.size()) +
                                          ";x=1\r\n" + body + "\r\n0\r\nX-Trailer: 1\r\n\r\n");
    EXPECT_TRUE(whole.head.starts_with("HTTP/1.1 200")) << whole.head;
    EXPECT_TRUE(project_exists("whole"));
}

// A client that announces its body with `Expect: 100-continue` is told the
// refusal before it sends the body, never 100 Continue and then the refusal.
TEST_F(BridgeFraming, ExpectContinueGetsTheRefusalInPlaceOf100) {
    const std::string expect = "Expect: 100-continue\r\nContent-Length: 10485760\r\n\r\n";
    struct Case {
        std::string name, request, status;
    };
    const std::vector<Case> cases = {
        {"no token", "POST /ipc/ping HTTP/1.1\r\nHost: " + host_ + "\r\n" + expect, "401"},
        {"a foreign Origin", head("POST", "/ipc/ping") + "Origin: http://evil.example\r\n" + expect,
         "403"},
        {"a length past the limit",
         head("POST", "/ipc/ping") + "Expect: 100-continue\r\nContent-Length: 629145600\r\n\r\n",
         "413"},
        {"a method that takes no body", head("PUT", "/ipc/ping") + expect, "405"},
        {"a route that takes no body", head("POST", "/nothing") + expect, "404"},
    };
    for (const auto& c : cases) {
        const RawReply reply = raw_exchange(bridge_->port(), c.request);
        EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 " + c.status)) << c.name << ": " << reply.head;
        EXPECT_EQ(reply.header("Connection"), "close") << c.name;
    }
    // A request the bridge takes gets its 100, then its answer.
    const int fd = test::connect_loopback(bridge_->port());
    ASSERT_GE(fd, 0);
    const std::string ping =
        head("POST", "/ipc/ping") + "Expect: 100-continue\r\n" + "Content-Length: 2\r\n\r\n";
    ASSERT_EQ(::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), ssize_t(ping.size()));
    const RawReply go_on = test::read_reply(fd, Until::Head);
    EXPECT_EQ(go_on.head, "HTTP/1.1 100 Continue");
    ASSERT_EQ(::send(fd, "{}", 2, MSG_NOSIGNAL), 2);
    const RawReply pong = test::read_reply(fd);
    EXPECT_TRUE(pong.head.starts_with("HTTP/1.1 200")) << pong.head;
    EXPECT_EQ(pong.body, R"("pong")");
    ::close(fd);
}

// A request with a body for a route or method that takes none is answered
// before its body comes (here it never does), and its connection ends.
TEST_F(BridgeFraming, BodiesOffTheCommandRouteAreRefusedUnread) {
    const std::string body = "Content-Length: 209715200\r\n\r\n";
    struct Case {
        std::string name, request, status, reply;
    };
    const std::vector<Case> cases = {
        {"PUT on a command", head("PUT", "/ipc/ping") + body, "405",
         json("the method PUT takes no body: only POST /ipc/<command> does").dump()},
        {"POST off the command route", head("POST", "/nothing") + body, "404",
         json("only POST /ipc/<command> takes a body").dump()},
        {"GET with a body", head("GET", "/") + body, "405",
         json("the method GET takes no body: only POST /ipc/<command> does").dump()},
        {"a command that does not exist", head("POST", "/ipc/ping2") + body, "400",
         json("Command ping2 not found").dump()},
        {"POST on an asset", head("POST", "/qelvo-asset/x.png") + body, "404", "not found"},
    };
    for (const auto& c : cases) {
        const RawReply reply = raw_exchange(bridge_->port(), c.request);
        EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 " + c.status)) << c.name << ": " << reply.head;
        EXPECT_EQ(reply.body, c.reply) << c.name;
        EXPECT_EQ(reply.header("Connection"), "close") << c.name;
    }
}

// A call that would pass the budget of what request bodies hold is refused
// with 503 and a JSON string that says the studio is busy, on every path a
// body takes: read as it arrives or reserved whole from its length, in JSON
// or in a form, for a command or a shell service. It never runs, its
// connection ends, and a request sent behind it never runs either.
TEST_F(BridgeFraming, CallsPastTheBodyBudgetAreRefusedBusyAndNeverRun) {
    // First steps of 256 KiB go anywhere; any more of a call only into the
    // 768 KiB beside them, some 85 KiB of text: a script of 100 KiB passes.
    BridgeOptions options{0, "secret-token"};
    options.body_budget =
        BodyBudget::Limits{1 << 20, 256 << 10, 256 << 10, std::chrono::seconds(5)};
    test::ServedBridge small(&studio_.state(), options);
    host_ = "127.0.0.1:" + std::to_string(small.port());  // for head() and create()
    static std::atomic<int> service_calls{0};
    register_shell_service("budget_probe", [](std::string_view) {
        ++service_calls;
        return Outcome{Outcome::Resolved, "null"};
    });
    const std::string script(100 * 1024, 's');
    auto create_body = [&](const std::string& name) {
        return json{{"body", {{"name", name}, {"script", script}}}}.dump();
    };
    auto chunks = [](const std::string& body) {
        std::string out;
        for (size_t at = 0; at < body.size(); at += 16384) {
            const std::string piece = body.substr(at, 16384);
            out += hex(piece.size()) + "\r\n" + piece + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    auto form = [](const std::string& args) {
        return "--b\r\nContent-Disposition: form-data; name=\"args\"\r\n\r\n" + args +
               "\r\n--b--\r\n";
    };
    auto length = [](const std::string& body) {
        return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string multipart = "Content-Type: multipart/form-data; boundary=b\r\n";
    struct Case {
        std::string name, command, rest;  // the head's last lines and the body
    };
    const std::vector<Case> cases = {
        {"a length of JSON", "create_project", length(create_body("busy-0"))},
        {"chunked JSON", "create_project",
         "Transfer-Encoding: chunked\r\n\r\n" + chunks(create_body("busy-1"))},
        {"the arguments of a form", "create_project",
         multipart + length(form(create_body("busy-2")))},
        {"a shell service's arguments, chunked", "budget_probe",
         "Transfer-Encoding: chunked\r\n\r\n" + chunks(json{{"pad", script}}.dump())},
        {"a shell service's arguments in a form", "budget_probe",
         multipart + length(form(json{{"pad", script}}.dump()))},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string behind = "behind-busy-" + std::to_string(i);
        const RawReply reply =
            raw_exchange(small.port(), head("POST", "/ipc/" + c.command) + c.rest + create(behind),
                         false, Until::Close);
        EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 503")) << c.name << ": " << reply.head;
        EXPECT_EQ(reply.body, json("invalid request body for command `" + c.command +
                                   "`: the studio is busy: the calls in progress hold the memory "
                                   "that request bodies may take; send this call again later")
                                  .dump())
            << c.name;
        EXPECT_EQ(reply.header("Connection"), "close") << c.name;
        EXPECT_FALSE(project_exists("busy-" + std::to_string(i))) << c.name << ": the command ran";
        EXPECT_FALSE(project_exists(behind)) << c.name << ": the request behind it ran";
    }
    EXPECT_EQ(service_calls.load(), 0) << "a refused shell service ran";
    // Everyday calls go on, and a budget given back is whole again.
    const RawReply everyday = raw_exchange(small.port(), create("everyday"));
    EXPECT_TRUE(everyday.head.starts_with("HTTP/1.1 200")) << everyday.head;
    EXPECT_TRUE(project_exists("everyday"));
    const std::string fits = json{{"pad", std::string(80 * 1024, 'e')}}.dump();
    const RawReply large =
        raw_exchange(small.port(), head("POST", "/ipc/budget_probe") + length(fits));
    EXPECT_TRUE(large.head.starts_with("HTTP/1.1 200")) << large.head;
    EXPECT_EQ(service_calls.load(), 1);
}

// Every reply's headers tell the truth: whether the connection goes on, and
// no refusal offers or applies byte ranges.
TEST_F(BridgeFraming, RepliesSayWhatHappens) {
    // HTTP/1.0 keeps its connection when it asks, in any case, and is told so.
    const int fd = test::connect_loopback(bridge_->port());
    ASSERT_GE(fd, 0);
    const std::string ping10 =
        "POST /ipc/ping HTTP/1.0\r\nHost: " + host_ +
        "\r\nAuthorization: Bearer secret-token\r\nConnection: keep-alive\r\nContent-Length: "
        "2\r\n\r\n{}";
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(::send(fd, ping10.data(), ping10.size(), MSG_NOSIGNAL), ssize_t(ping10.size()))
            << "round " << round << ": the connection was closed";
        const RawReply reply = test::read_reply(fd);
        EXPECT_EQ(reply.body, R"("pong")") << round;
        EXPECT_EQ(reply.header("Connection"), "keep-alive") << round << ": " << reply.head;
    }
    ::close(fd);

    struct Case {
        std::string name, request, status, body;
    };
    const std::string anonymous = "\r\nHost: " + host_ + "\r\n";
    const std::vector<Case> cases = {
        {"HTTP/1.0 without keep-alive",
         "POST /ipc/ping HTTP/1.0\r\nHost: " + host_ +
             "\r\nAuthorization: Bearer secret-token\r\nContent-Length: 2\r\n\r\n{}",
         "200", R"("pong")"},
        {"Connection: Close",
         head("POST", "/ipc/ping") + "Connection: Close\r\nContent-Length: 2\r\n\r\n{}", "200",
         R"("pong")"},
        {"an anonymous HEAD on a page", "HEAD / HTTP/1.1" + anonymous + "\r\n", "401", ""},
        {"an anonymous HEAD on an asset", "HEAD /qelvo-asset/x.png HTTP/1.1" + anonymous + "\r\n",
         "401", ""},
        {"an anonymous range of a page", "GET / HTTP/1.1" + anonymous + "Range: bytes=0-1\r\n\r\n",
         "401", "unauthorized"},
        {"a range of a command's reply",
         head("POST", "/ipc/ping") + "Range: bytes=0-1\r\nConnection: close\r\nContent-Length: "
                                     "2\r\n\r\n{}",
         "200", R"("pong")"},
    };
    for (const auto& c : cases) {
        const RawReply reply = raw_exchange(bridge_->port(), c.request, false, Until::Close);
        EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 " + c.status)) << c.name << ": " << reply.head;
        EXPECT_EQ(reply.header("Connection"), "close") << c.name << ": " << reply.head;
        EXPECT_EQ(reply.header("Keep-Alive"), "") << c.name;
        EXPECT_EQ(reply.header("Accept-Ranges"), "") << c.name;
        EXPECT_EQ(reply.header("Content-Range"), "") << c.name;
        EXPECT_EQ(reply.body, c.body) << c.name;
    }
}

// --- memory, on `qelvo serve` ---------------------------------------------------

long status_kb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Sends `head`, then the pieces `next` makes until it returns false, while
// watching for the answer: once one comes, nothing more is sent (a server
// that refuses a body stops reading it). The answer, read until it is whole.
RawReply send_watching(int port, const std::string& head,
                       const std::function<bool(std::string&)>& next) {
    const int fd = test::connect_loopback(port, 300);
    if (fd < 0) return {};
    std::string piece = head;
    size_t at = 0;
    for (;;) {
        if (at == piece.size()) {
            piece.clear();
            at = 0;
            if (!next(piece)) break;
        }
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 300'000) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR))) break;
        const ssize_t n =
            ::send(fd, piece.data() + at, piece.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (n > 0) at += static_cast<size_t>(n);
    }
    RawReply reply = test::read_reply(fd);
    ::close(fd);
    return reply;
}

// Repeats `text` up to `total` bytes, a megabyte at a time.
std::function<bool(std::string&)> repeat(std::string text, size_t total) {
    auto sent = std::make_shared<size_t>(0);
    std::string block;
    while (block.size() < (1u << 20)) block += text;
    return [block = std::move(block), total, sent](std::string& out) {
        if (*sent >= total) return false;
        out.assign(block, 0, std::min(block.size(), total - *sent));
        *sent += out.size();
        return true;
    };
}

// `parts` in turn, then `chunked` framing around each piece when asked.
std::function<bool(std::string&)> in_turn(std::vector<std::function<bool(std::string&)>> parts,
                                          bool chunked = false) {
    auto index = std::make_shared<size_t>(0);
    auto ended = std::make_shared<bool>(false);
    return [parts = std::move(parts), chunked, index, ended](std::string& out) {
        while (*index < parts.size()) {
            std::string piece;
            if (parts[*index](piece)) {
                out = chunked ? hex(piece.size()) + "\r\n" + piece + "\r\n" : std::move(piece);
                return true;
            }
            ++*index;
        }
        if (!chunked || *ended) return false;
        *ended = true;
        out = "0\r\n\r\n";
        return true;
    };
}

std::function<bool(std::string&)> once(std::string text) { return repeat(text, text.size()); }

// 300 MiB of one byte as a gzip body (some 300 KiB).
std::string gzip_bomb() {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string head = "{\"pad\":\"", block(1 << 20, 'e'), tail = "\"}";
    std::string out(1 << 20, '\0');
    std::string bomb;
    for (int i = 0; i <= 301; ++i) {
        const std::string& in = i == 0 ? head : i <= 300 ? block : tail;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, i <= 300 ? Z_NO_FLUSH : Z_FINISH);
            bomb.append(out.data(), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return bomb;
}

// Whatever a token holder sends, the server answers as soon as the body
// passes a limit, or before it is read (a body at the caps is read whole and
// runs), and its peak memory stays within 256 MiB of what it held idle.
TEST(BridgeBodyMemory, PeakMemoryStaysBoundedWhateverTheBody) {
    constexpr size_t MiB = 1 << 20;
    const std::string json_cap = "the JSON arguments are longer than the limit of 16777216 bytes";
    const std::string body_limit = "the body is longer than the limit of 536870912 bytes";
    const std::string value_cap = "the JSON arguments hold more than the limit of " +
                                  std::to_string(kMaxJsonValues) + " values";
    const std::string form = "multipart/form-data; boundary=b";
    const std::string bomb = gzip_bomb();
    struct Case {
        std::string name, target, headers;
        std::function<bool(std::string&)> body;
        std::string status, fault;
        bool read_whole = false;  // the body is within every limit: the connection goes on
    };
    auto length = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    // {"pad":"eee…"}, `size` bytes in all.
    auto text = [](size_t size) {
        return in_turn({once("{\"pad\":\""), repeat("e", size - 10), once("\"}")});
    };
    // {"pad":[0,0,…]}: `count` JSON values as the caps count them (the member
    // or the object, the array, a comma before each element but the first).
    auto values = [](size_t count) {
        return in_turn({once("{\"pad\":[0"), repeat(",0", 2 * (count - 2)), once("]}")});
    };
    auto values_length = [&](size_t count) { return length(2 * count + 7); };
    // What a shell service answers arguments without its entry.
    const std::string no_entry = "command keychain_get missing required key entry";
    const std::vector<Case> cases = {
        {"100 MB of JSON text", "/ipc/ping", length(100 * MiB),
         in_turn({once("{\"pad\":\""), repeat("e", 100 * MiB - 10), once("\"}")}), "413", json_cap},
        {"100 MB of JSON text, chunked", "/ipc/ping", chunked,
         in_turn({once("{\"pad\":\""), repeat("e", 100 * MiB - 10), once("\"}")}, true), "413",
         json_cap},
        {"a chunked form past the body limit", "/ipc/ping",
         chunked + "Content-Type: " + form + "\r\n",
         in_turn({once("--b\r\nContent-Disposition: form-data; name=\"args\"\r\n\r\n{}\r\n--b\r\n"
                       "Content-Disposition: form-data; name=\"pad\"\r\n\r\n"),
                  repeat("p", 520 * MiB), once("\r\n--b--\r\n")},
                 true),
         "413", body_limit},
        {"a gzip body that inflates to 300 MiB", "/ipc/ping",
         "Content-Encoding: gzip\r\n" + length(bomb.size()), once(bomb), "415", ""},
        {"a chunk-size line of 300 MB", "/ipc/ping", chunked,
         in_turn({once("2;"), repeat("e", 300 * MiB), once("\r\n{}\r\n0\r\n\r\n")}), "400",
         "a chunk-size line is longer than 8192 bytes"},
        {"a form's header line of 300 MB", "/ipc/ping",
         length(300 * MiB) + "Content-Type: " + form + "\r\n",
         in_turn({once("--b\r\nContent-Disposition: form-data; name=\"args\"; x=\""),
                  repeat("e", 300 * MiB - 50)}),
         "400", "a header line of a part of the form is longer than 65536 bytes"},
        // Each value costs tens of bytes parsed, and nested objects take a
        // time that grows with the square of their number.
        {"16 MB of nested empty arrays", "/ipc/ping", length(16 * MiB - 64),
         in_turn({once("{\"pad\":["), repeat("[],", 16 * MiB - 64 - 12), once("[]]}")}), "413",
         value_cap},
        {"5 MB of empty objects", "/ipc/ping", length(5 * MiB),
         in_turn({once("{\"pad\":["), repeat("{},", 5 * MiB - 12), once("{}]}")}), "413",
         value_cap},
        {"a member per value", "/ipc/ping", length(2 * MiB),
         in_turn({once("{"), repeat("\"a\":0,", 2 * MiB - 7), once("\"a\":0}")}), "413", value_cap},
        // Each cap at its limit and one past it, for a command and for a
        // shell service.
        {"JSON text at the cap", "/ipc/ping", length(16 * MiB), text(16 * MiB), "200", "\"pong\"",
         true},
        {"JSON text one byte past the cap", "/ipc/ping", length(16 * MiB + 1), text(16 * MiB + 1),
         "413", json_cap},
        {"a shell service's JSON text at the cap", "/ipc/keychain_get", length(16 * MiB),
         text(16 * MiB), "400", no_entry, true},
        {"a shell service's JSON text one byte past the cap", "/ipc/keychain_get",
         length(16 * MiB + 1), text(16 * MiB + 1), "413", json_cap},
        {"values at the cap", "/ipc/ping", values_length(kMaxJsonValues), values(kMaxJsonValues),
         "200", "\"pong\"", true},
        {"values one past the cap", "/ipc/ping", values_length(kMaxJsonValues + 1),
         values(kMaxJsonValues + 1), "413", value_cap},
        {"a shell service's values at the cap", "/ipc/keychain_get", values_length(kMaxJsonValues),
         values(kMaxJsonValues), "400", no_entry, true},
        {"a shell service's values one past the cap", "/ipc/keychain_get",
         values_length(kMaxJsonValues + 1), values(kMaxJsonValues + 1), "413", value_cap},
        {"PUT of 300 MB", "/ipc/ping", length(300 * MiB), repeat("e", 300 * MiB), "405", ""},
        {"POST of 300 MB off the command route", "/nothing", length(300 * MiB),
         repeat("e", 300 * MiB), "404", ""},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::Child serve({QELVO_BINARY, "serve", "--port", "0", "--token", "t", "--data-dir",
                           dir.path().string()});
        const std::string& ready = serve.first_line();
        ASSERT_NE(ready.find("127.0.0.1:"), std::string::npos) << ready;
        const int port = std::stoi(ready.substr(ready.find("127.0.0.1:") + 10));
        const long idle_kb = status_kb(serve.pid(), "VmRSS");
        ASSERT_GT(idle_kb, 0);
        const auto started = std::chrono::steady_clock::now();
        const std::string method = c.name.starts_with("PUT") ? "PUT" : "POST";
        const RawReply reply = send_watching(
            port,
            method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nAuthorization: Bearer t\r\n" + c.headers + "\r\n",
            c.body);
        const long peak_kb = status_kb(serve.pid(), "VmHWM");
        EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 " + c.status)) << c.name << ": " << reply.head;
        EXPECT_EQ(reply.header("Content-Type").rfind("application/json", 0), 0u) << c.name;
        EXPECT_NE(reply.body.find(c.fault), std::string::npos) << c.name << ": " << reply.body;
        EXPECT_EQ(reply.header("Connection"), c.read_whole ? "" : "close") << c.name;
        EXPECT_LE(peak_kb, idle_kb + 256 * 1024)
            << c.name << ": idle " << idle_kb << " kB, peak " << peak_kb << " kB";
        // A hang, not a slow machine, breaks these.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << c.name;
    }
}

// AddressSanitizer keeps freed memory in a quarantine of 256 MB, which is
// no part of what the studio holds: children whose memory is measured run
// without it.
std::optional<std::string> measured_asan_options() {
#if defined(__SANITIZE_ADDRESS__)
    const bool instrumented = true;
#elif defined(__has_feature)
    const bool instrumented = __has_feature(address_sanitizer);
#else
    const bool instrumented = false;
#endif
    const char* options = std::getenv("ASAN_OPTIONS");
    if (!instrumented) return options ? std::optional<std::string>(options) : std::nullopt;
    return std::string(options ? options : "") +
           ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

// The port of a `qelvo serve` child, from its READY line (0 without one).
int served_port(const test::Child& serve) {
    const std::string& ready = serve.first_line();
    const auto at = ready.find("127.0.0.1:");
    return at == std::string::npos ? 0 : std::stoi(ready.substr(at + 10));
}

// Large calls sent together, each on a connection of its own, share one
// budget of what request bodies hold: the server's peak memory stays within
// 256 MiB of what it held idle, however many come. Each call gets its own
// answer or 503 with a JSON string that says the studio is busy (and its
// connection ends), at least one runs, and none runs half-done: the
// projects made are those answered 200.
TEST(BridgeBodyMemory, CallsSentTogetherShareOneBudget) {
    constexpr size_t MiB = 1 << 20;
    const std::string busy = "the studio is busy: ";
    struct Case {
        std::string name, command;
        size_t calls;
        // The body of call `i`: its head, what is repeated, its tail.
        std::function<std::vector<std::string>(size_t i)> body;
        size_t repeated;  // bytes of the repeated text
    };
    const std::vector<Case> cases = {
        {"12 pings with a string of 15 MiB", "ping", 12,
         [](size_t) {
             return std::vector<std::string>{"{\"pad\":\"", "e", "\"}"};
         },
         15 * MiB},
        {"12 pings with a number of 15 M digits", "ping", 12,
         [](size_t) {
             return std::vector<std::string>{"{\"pad\":0.", "1", "}"};
         },
         15'000'000},
        // Its reply echoes the script.
        {"3 projects with a script of 15 MiB", "create_project", 3,
         [](size_t i) {
             return std::vector<std::string>{
                 "{\"body\":{\"name\":\"together-" + std::to_string(i) + "\",\"script\":\"", "s",
                 "\"}}"};
         },
         15 * MiB},
    };
    const test::ScopedEnv asan("ASAN_OPTIONS", measured_asan_options());
    for (const auto& c : cases) {
        test::TempDir dir;
        test::Child serve({QELVO_BINARY, "serve", "--port", "0", "--token", "t", "--data-dir",
                           dir.path().string()});
        const int port = served_port(serve);
        ASSERT_GT(port, 0) << serve.first_line();
        const long idle_kb = status_kb(serve.pid(), "VmRSS");
        ASSERT_GT(idle_kb, 0);
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::future<RawReply>> sent;
        for (size_t i = 0; i < c.calls; ++i) {
            const auto parts = c.body(i);
            const size_t size = parts[0].size() + c.repeated + parts[2].size();
            const std::string head =
                "POST /ipc/" + c.command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nAuthorization: Bearer t\r\nContent-Length: " + std::to_string(size) +
                "\r\n\r\n";
            sent.push_back(std::async(std::launch::async, [=] {
                return send_watching(
                    port, head,
                    in_turn({once(parts[0]), repeat(parts[1], c.repeated), once(parts[2])}));
            }));
        }
        std::set<std::string> made;  // by the calls answered 200
        size_t ran = 0;
        for (size_t i = 0; i < sent.size(); ++i) {
            const RawReply reply = sent[i].get();
            if (reply.head.starts_with("HTTP/1.1 200")) {
                ++ran;
                if (c.command == "ping") {
                    EXPECT_EQ(reply.body, R"("pong")") << c.name;
                } else {
                    const json project = json::parse(reply.body, nullptr, false);
                    EXPECT_TRUE(project.is_object() && project["script"].is_string() &&
                                project["script"].get<std::string>().size() == c.repeated)
                        << c.name << ": " << reply.body.substr(0, 200);
                    made.insert("together-" + std::to_string(i));
                }
                continue;
            }
            EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 503")) << c.name << ": " << reply.head;
            EXPECT_NE(reply.body.find(busy), std::string::npos) << c.name << ": " << reply.body;
            EXPECT_EQ(reply.header("Connection"), "close") << c.name;
        }
        const long peak_kb = status_kb(serve.pid(), "VmHWM");
        EXPECT_LE(peak_kb, idle_kb + 256 * 1024)
            << c.name << ": idle " << idle_kb << " kB, peak " << peak_kb << " kB";
        EXPECT_GE(ran, 1u) << c.name;
        if (c.command == "create_project") {
            std::set<std::string> projects;
            test::SqlFile db(dir.path() / "qelvo.db");
            for (const auto& row : db.rows("SELECT name FROM projects"))
                projects.insert(std::get<std::string>(row[0]));
            EXPECT_EQ(projects, made) << c.name;
        }
        // A hang, not a slow machine, breaks this.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300)) << c.name;
    }
}

}  // namespace
}  // namespace qelvo
