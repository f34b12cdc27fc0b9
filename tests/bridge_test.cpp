// The loopback bridge over real HTTP: the command route, access checks, the
// embedded interface, and the transport of file contents (byte arrays in
// JSON, multipart uploads, raw-byte downloads).
#include "shell/bridge.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "db/pool.h"
#include "served_bridge.h"
#include "services/export.h"
#include "services/storage.h"
#include "support.h"

namespace qelvo {
namespace {
using test::raw_exchange;
using test::RawReply;
using test::Until;

// Each test gets its own studio, a bridge serving it on a loopback port, and an HTTP client for
// that port. Tests reach the bridge in two ways: through the client, for ordinary requests, or as
// raw bytes on a socket, where the framing itself is under test. Data is prepared in the studio
// directly, so only the request being tested travels over HTTP.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The token given here is the one auth() sends and the one the raw requests spell out as
        // text, so a change has to be made in all of them.
        bridge_ = std::make_unique<test::ServedBridge>(&studio_.state(), "secret-token");
        client_ = std::make_unique<httplib::Client>("127.0.0.1", bridge_->port());
        // The library's 5 s is too short on a busy machine under
        // ThreadSanitizer, where one request can take that long: a bound on
        // a hang only.
        client_->set_read_timeout(60);
        client_->set_write_timeout(60);
    }
    // The bridge goes first, while studio_ still exists: it was given a pointer to the studio's
    // state.
    void TearDown() override { bridge_.reset(); }

    // Takes the extra headers by value and adds the token to that copy, so a case can combine a
    // valid token with, say, a foreign Host. For a request without the token, pass the headers to
    // post() without going through here.
    httplib::Headers auth(httplib::Headers extra = {}) const {
        extra.emplace("Authorization", "Bearer secret-token");
        return extra;
    }
    // Sends the headers exactly as given and adds no token, which lets the access tests leave it
    // out. Other callers must wrap theirs in auth().
    httplib::Result post(const std::string& name, const std::string& body,
                         const httplib::Headers& headers) {
        return client_->Post(("/ipc/" + name).c_str(), headers, body, "application/json");
    }
    // Unlike post(), this adds the token itself, so callers pass only what goes beyond it.
    httplib::Result post_parts(const std::string& name,
                               const httplib::MultipartFormDataItems& parts,
                               const httplib::Headers& headers = {}) {
        return client_->Post(("/ipc/" + name).c_str(), auth(headers), parts);
    }
    // Makes a new project on each call and returns the id of a shot in it. It calls the studio's
    // commands directly, so a fault in the bridge shows up in the test's own request and not in
    // this preparation.
    std::string new_shot() {
        auto project = studio_.ok("create_project", {{"body", {{"name", "传输"}}}});
        return studio_.ok("add_shot",
                          {{"projectId", project["id"]}, {"body", json::object()}})["id"];
    }
    // The storage folder's files, spool files among them.
    std::set<std::string> stored() const {
        // A set of names, so two listings compare with == whatever order the directory is read in.
        // Comparing one taken before with one taken after shows a stray file as well as a lost
        // one.
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(studio_.state().storage_dir))
            names.insert(e.path().filename().string());
        return names;
    }
    // Reads a stored file back through the media route. A failure is recorded but does not stop
    // the caller: with no reply the result is an empty string, and with another status it is that
    // reply's body, so the caller's own comparison normally fails too.
    std::string asset(const std::string& key) {
        auto res = client_->Get(("/qelvo-asset/" + key).c_str(), auth());
        EXPECT_TRUE(res && res->status == 200) << key;
        return res ? res->body : std::string();
    }

    // Declared before the bridge because members are destroyed in reverse order: the studio has to
    // outlive the bridge that points into its state.
    test::Studio studio_;
    std::unique_ptr<test::ServedBridge> bridge_;
    std::unique_ptr<httplib::Client> client_;
};

// Tells apart the two shapes of a 400. An unknown command or a bad argument is rejected with a
// plain JSON string, while an error raised by the command itself is an object with `code` and
// `message`. The ping rows also show that an empty body is accepted and that unknown arguments are
// ignored.
TEST_F(BridgeTest, CommandsResolveWith200AndRejectWith400) {
    struct Case {
        std::string name, body;
        int status;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"ping", "", 200, R"("pong")"},
        {"ping", R"({"anything":[1]})", 200, R"("pong")"},
        {"ping2", "{}", 400, R"("Command ping2 not found")"},
        {"open_external", "{}", 400,
         R"("invalid args `url` for command `open_external`: command open_external missing required key url")"},
    };
    for (const auto& c : cases) {
        auto res = post(c.name, c.body, auth());
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        // Compared as raw text, so the quotes of the JSON string are part of the expected reply:
        // ping answers with six characters, not four.
        EXPECT_EQ(res->body, c.reply) << c.name;
    }
    // An AppError is an object, still with 400.
    auto res = post("open_external", R"({"url":"file:///etc/passwd"})", auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    auto err = json::parse(res->body);
    EXPECT_EQ(err["code"], "error");
    // rfind with position 0 can match only at the very start, so this checks the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(err["message"].get<std::string>().rfind("打开链接失败: ", 0), 0u) << res->body;
}

TEST_F(BridgeTest, RequestsWithoutTheTokenOrFromForeignHostsAreRefused) {
    const std::string port = std::to_string(bridge_->port());
    struct Case {
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, 401},
        {{{"Authorization", "Bearer wrong"}}, 401},
        {{{"Cookie", "qelvo_token=wrong"}}, 401},
        {auth({{"Host", "evil.example:" + port}}), 403},
        {auth({{"Host", "127.0.0.1:1"}}), 403},
        {auth({{"Origin", "http://evil.example"}}), 403},
        {auth({{"Origin", "http://127.0.0.1:" + port}}), 200},
        {{{"Cookie", "other=1; qelvo_token=secret-token"}}, 200},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto res = post("ping", "{}", cases[i].headers);
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(res->status, cases[i].status) << "case " << i;
        // A refusal must also not carry the command's result, which the status alone would not
        // show.
        if (cases[i].status != 200) {
            EXPECT_NE(res->body, R"("pong")");
        }
    }
}

// A refused request ends its connection: requests sent behind it are not
// answered, so a peer without the token can never pile up answers.
TEST_F(BridgeTest, ARefusalEndsTheConnection) {
    const std::string port = std::to_string(bridge_->port());
    const std::string tokenless =
        "POST /ipc/ping HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 2\r\n\r\n{}";
    // This one has no Content-Length, so it ends at its blank line. Its token is valid, and only
    // the Host is wrong.
    const std::string foreign = "POST /ipc/ping HTTP/1.1\r\nHost: evil.example:" + port +
                                "\r\nAuthorization: Bearer secret-token\r\n\r\n";
    for (const auto& [first, status] : std::vector<std::pair<std::string, std::string>>{
             {tokenless, "HTTP/1.1 401"}, {foreign, "HTTP/1.1 403"}}) {
        const int fd = test::connect_loopback(bridge_->port());
        ASSERT_GE(fd, 0);
        // Three requests go out in one write, so the later two are probably waiting at the server
        // already when it refuses the first. The last is the tokenless one in both rounds.
        const std::string requests = first + first + tokenless;
        ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(requests.size()));
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        // Both endings count as closed. A server that closes a socket with unread input makes TCP
        // send a reset, which recv reports as -1 with ECONNRESET instead of 0. errno is looked at
        // before ::close, which may change it.
        const bool closed = n == 0 || errno == ECONNRESET;
        ::close(fd);
        EXPECT_TRUE(closed) << status;
        EXPECT_TRUE(got.starts_with(status)) << got;
        // The search starts at 1 to skip the status line of the first answer, so any hit is a
        // second answer on the same connection.
        EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
        EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    }
}

// The client does not follow redirects by default, so the 302 itself can be examined. Location has
// to come back without the token, which then lives only in the cookie and not in the address the
// browser shows.
TEST_F(BridgeTest, TokenInThePageUrlSetsAStrictCookieAndRedirects) {
    auto res = client_->Get("/projects?token=secret-token");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/projects");
    const auto cookie = res->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("qelvo_token=secret-token"), std::string::npos);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

    // A Location of //evil.example/ would be read by a browser as another host under the same
    // scheme. A path that begins with two slashes therefore has to lead to / instead.
    auto foreign = client_->Get("//evil.example/?token=secret-token");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->get_header_value("Location"), "/");

    auto wrong = client_->Get("/?token=nope");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
}

// An unknown path gets the root page with 200, not a 404. With both gzip and br on offer, br is
// chosen. The check for missing HTML relies on the client handing over the body without decoding
// it.
TEST_F(BridgeTest, PagesFallBackToTheRootPageAndComeCompressedOnRequest) {
    auto plain = client_->Get("/no/such/page", auth({{"Accept-Encoding", "identity"}}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(plain->body.find("<html"), std::string::npos);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));

    auto br = client_->Get("/", auth({{"Accept-Encoding", "gzip, br"}}));
    ASSERT_TRUE(br);
    EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
    EXPECT_EQ(br->body.find("<html"), std::string::npos);  // compressed bytes
}

// A page on another port of 127.0.0.1 is the same site as the studio, so
// the strict cookie goes along into its frames and its <img>s. No reply may
// be framed; media load only into the studio's own pages; no reply's type
// is guessed from its bytes.
TEST_F(BridgeTest, RepliesRefuseFramesAndMediaRefuseOtherOrigins) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\n";
    const std::string token = "Authorization: Bearer secret-token\r\n";
    // The file is stored directly, and its content need not be a real picture: this test looks
    // only at status and headers. `missing` has the shape of a stored key but no file behind it,
    // which leads to the 404 row.
    const std::string key = save_image(studio_.storage(), std::string_view("picture"), "png").key();
    const std::string missing = "0123456789abcdef0123456789abcdef.png";
    struct Case {
        std::string name, request, status;
        // A false flag means that the header is not checked for that row, not that it has to be
        // absent.
        bool frames_refused, other_origins_refused;
    };
    const std::vector<Case> cases = {
        {"the root page", "GET / HTTP/1.1\r\n" + host + token, "200", true, false},
        {"a page found by its path", "GET /index.html HTTP/1.1\r\n" + host + token, "200", true,
         false},
        {"the root page for an unknown path", "GET /projects/workspace HTTP/1.1\r\n" + host + token,
         "200", true, false},
        {"a page without the token", "GET /projects HTTP/1.1\r\n" + host, "401", true, false},
        {"a page for a foreign Host", "GET / HTTP/1.1\r\nHost: evil.example\r\n" + token, "403",
         true, false},
        {"the token's redirect", "GET /projects?token=secret-token HTTP/1.1\r\n" + host, "302",
         true, false},
        {"a stored picture", "GET /qelvo-asset/" + key + " HTTP/1.1\r\n" + host + token, "200",
         true, true},
        {"a stored picture's head", "HEAD /qelvo-asset/" + key + " HTTP/1.1\r\n" + host + token,
         "200", true, true},
        {"a missing medium", "GET /qelvo-asset/" + missing + " HTTP/1.1\r\n" + host + token, "404",
         true, true},
        {"a medium without the token", "GET /qelvo-asset/" + key + " HTTP/1.1\r\n" + host, "401",
         true, true},
        {"a command", "POST /ipc/ping HTTP/1.1\r\n" + host + token + "Content-Length: 2\r\n", "200",
         true, false},
        {"a command from a foreign Origin",
         "POST /ipc/ping HTTP/1.1\r\n" + host + token +
             "Origin: http://127.0.0.1:1\r\nContent-Length: 2\r\n",
         "403", true, false},
        // Refused by the connection layer before any route sees it.
        {"a head with too many lines",
         "GET / HTTP/1.1\r\n" + host + token +
             [] {
                 std::string lines;
                 // With Host, Authorization and the Connection line added below, these 101 lines
                 // make a head of 104 header lines.
                 for (int i = 0; i < 101; ++i) lines += "X-F" + std::to_string(i) + ": 1\r\n";
                 return lines;
             }(),
         "431", true, false},
    };
    for (const auto& c : cases) {
        // The requests in the table stop after their last header line. This step adds Connection:
        // close, the blank line and, for POST, the two bytes that the rows' Content-Length
        // announces. A new row must therefore end in CRLF, and a new POST row must announce a
        // length of 2.
        const std::string body = c.request.starts_with("POST") ? "{}" : "";
        const test::RawReply reply =
            test::raw_exchange(bridge_->port(), c.request + "Connection: close\r\n\r\n" + body,
                               false, test::Until::Close);
        ASSERT_TRUE(reply.head.starts_with("HTTP/1.1 " + c.status)) << c.name << "\n" << reply.head;
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << c.name;
        if (c.frames_refused) {
            EXPECT_EQ(reply.header("Content-Security-Policy"), "frame-ancestors 'none'") << c.name;
            EXPECT_EQ(reply.header("X-Frame-Options"), "DENY") << c.name;
        }
        if (c.other_origins_refused) {
            EXPECT_EQ(reply.header("Cross-Origin-Resource-Policy"), "same-origin") << c.name;
        }
    }
}

// The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes on every run and
// platform, and a failure can be repeated. Each byte is the low eight bits of one draw; n of 0
// gives an empty string.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// The array as JSON.stringify writes it, or with `separator` between the
// elements and `open`/`close` inside the brackets (as Python's json.dumps
// writes it: ", ", or one element a line with indent=2).
std::string json_array(std::string_view bytes, const std::string& separator = ",",
                       const std::string& open = "", const std::string& close = "") {
    std::string out = "[" + open;
    // The loop variable is unsigned so that byte 0xC8 is written as 200; as a signed char it would
    // come out as -56.
    for (unsigned char b : bytes) out += std::to_string(b) + separator;
    // Each element is followed by a separator, and the last one is cut off again. Bytes 7 and 8
    // with ", " give "[7, 8, ", shortened by two to "[7, 8", then closed. An empty input wrote no
    // separator, and without the guard the cut would eat into `open` and the bracket.
    if (!bytes.empty()) out.resize(out.size() - separator.size());
    return out + close + "]";
}

// The rules of a byte array, one table for every way the upload can arrive:
// the JSON body, the same array inside a multipart `args` part, and (for
// the accepted ones) the raw file in the `bytes` part. Accepted uploads are
// read back through the media route, byte for byte.
TEST_F(BridgeTest, ByteArrayRulesHoldOnEveryTransport) {
    // 3 MiB of random bytes. Written as a compact array they take about 3.6 characters each, or
    // roughly 11 million characters of JSON.
    const std::string huge = random_bytes(3 << 20, 7);
    const std::string prefix = "invalid args `bytes` for command `upload_shot_image`: ";
    std::string indented_with_bad = json_array(huge, ",\n    ", "\n    ", "\n  ");
    // Puts a bad element deep inside the array. The search starts about 21 million characters in,
    // and the text is about 27 million long. Inserting just after a comma, with the same line
    // break and indentation, keeps the JSON well formed, so only the value -1 is wrong.
    indented_with_bad.insert(indented_with_bad.find(',', 20 << 20) + 1, "\n    -1,");
    struct Case {
        std::string name, value;           // the JSON value under "bytes"
        // Three outcomes are coded here: no value means the argument is rejected, a non-empty
        // value is the content to be stored, and an empty one means the argument is valid but the
        // command then refuses an empty picture.
        std::optional<std::string> bytes;  // accepted: the file's content
        std::string rejection;             // else the detail of the rejection
    };
    // The first offending element decides the message: [1,300,"x",-1] reports 300. An object
    // element is normally a wrong type, but one that repeats a key is reported as a duplicate
    // field. In the two compact huge rows, insert(1, ...) puts 256 before the first element, and
    // insert at size minus one puts it just before the closing bracket.
    const std::vector<Case> cases = {
        {"valid bytes", "[0,1,9,10,99,100,127,200,255]",
         std::string("\x00\x01\x09\x0a\x63\x64\x7f\xc8\xff", 9), ""},
        {"white space", " [ 7 ,\n8\t,\r9 ] ", std::string("\x07\x08\x09"), ""},
        {"minus zero", "[-0,1]", std::string("\x00\x01", 2), ""},
        {"huge", json_array(huge), huge, ""},
        {"256", "[0,256]", std::nullopt, "invalid value: integer `256`, expected u8"},
        {"1000", "[1000]", std::nullopt, "invalid value: integer `1000`, expected u8"},
        {"-1", "[-1]", std::nullopt, "invalid value: integer `-1`, expected u8"},
        {"5.0", "[5.0]", std::nullopt, "invalid type: floating point `5.0`, expected u8"},
        {"1e2", "[1e2]", std::nullopt, "invalid type: floating point `100.0`, expected u8"},
        {"\"5\"", R"(["5"])", std::nullopt, "invalid type: string \"5\", expected u8"},
        {"null element", "[1,null]", std::nullopt, "invalid type: null, expected u8"},
        {"true element", "[true]", std::nullopt, "invalid type: boolean `true`, expected u8"},
        {"nested array", "[[1]]", std::nullopt, "invalid type: sequence, expected u8"},
        {"object element", R"([{"a":1}])", std::nullopt, "invalid type: map, expected u8"},
        {"first bad wins", R"([1,300,"x",-1])", std::nullopt,
         "invalid value: integer `300`, expected u8"},
        {"duplicate inside", R"([1,{"a":1,"a":2},256])", std::nullopt, "duplicate field `a`"},
        {"huge then bad", json_array(huge).insert(1, "256,"), std::nullopt,
         "invalid value: integer `256`, expected u8"},
        {"bad at the end of huge", json_array(huge).insert(json_array(huge).size() - 1, ",256"),
         std::nullopt, "invalid value: integer `256`, expected u8"},
        {"json.dumps", json_array(huge, ", "), huge, ""},
        {"indented", json_array(huge, ",\n    ", "\n    ", "\n  "), huge, ""},
        {"tabs and CRLF", json_array(huge.substr(0, 5000), "\t,\r\n\t", "\r\n", "\r\n"),
         huge.substr(0, 5000), ""},
        {"bad after a json.dumps run",
         json_array(huge, ", ").insert(json_array(huge, ", ").size() - 1, ", 256"), std::nullopt,
         "invalid value: integer `256`, expected u8"},
        {"bad in an indented run after spooling began", indented_with_bad, std::nullopt,
         "invalid value: integer `-1`, expected u8"},
        {"null", "null", std::nullopt, "invalid type: null, expected a sequence"},
        {"a string", R"("5")", std::nullopt, "invalid type: string \"5\", expected a sequence"},
        {"a number", "5", std::nullopt, "invalid type: integer `5`, expected a sequence"},
        {"empty array", "[]", std::string(), ""},
    };
    const std::string shot = new_shot();
    // Left open after "bytes": on purpose. Each case appends its value and the closing brace.
    const std::string head = R"({"shotId":")" + shot + R"(","filename":"a.png","bytes":)";

    // One set of expectations for all transports. An ASSERT in a lambda returns from the lambda
    // only, so a failed case does not keep the remaining transports and cases from running.
    auto expect = [&](const Case& c, const httplib::Result& res, const std::string& how) {
        ASSERT_TRUE(res) << c.name << " " << how;
        if (!c.bytes) {
            EXPECT_EQ(res->status, 400) << c.name << " " << how;
            // Going through json().dump() escapes the expected text as the reply is escaped, which
            // matters for rejections that contain quotes, such as string "5".
            EXPECT_EQ(res->body, json(prefix + c.rejection).dump()) << c.name << " " << how;
        } else if (c.bytes->empty()) {
            EXPECT_EQ(res->status, 400) << c.name << " " << how;
            EXPECT_EQ(res->body, R"({"message":"图片为空","code":"invalid_image"})") << how;
        } else {
            ASSERT_EQ(res->status, 200) << c.name << " " << how << " " << res->body.substr(0, 200);
            auto image = json::parse(res->body);
            EXPECT_EQ(image["params"], json({{"filename", "a.png"}, {"source", "upload"}}));
            // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both values on a
            // mismatch, and these can be megabytes of binary data.
            EXPECT_TRUE(asset(image["storage_key"]) == *c.bytes) << c.name << " " << how;
        }
    };
    for (const auto& c : cases) {
        const std::string args = head + c.value + "}";
        expect(c, post("upload_shot_image", args, auth()), "json");
        expect(c, post_parts("upload_shot_image", {{"args", args, "", "application/json"}}),
               "args part");
        // Only rows with expected content have a raw form. The empty array is among them: it is
        // sent as an empty file and must get the same "empty picture" error.
        if (c.bytes)
            expect(c,
                   post_parts("upload_shot_image",
                              {{"args", R"({"shotId":")" + shot + R"(","filename":"a.png"})", "",
                                "application/json"},
                               {"bytes", *c.bytes, "a.png", "image/png"}}),
                   "file part");
    }
    // Checked after accepted and rejected uploads alike, so neither way out may leave its spool
    // file in the storage folder.
    for (const auto& name : stored()) EXPECT_FALSE(name.starts_with(".upload-")) << name;
}

// Part order does not matter, and parts with other names are ignored. A second `bytes`, whether as
// a part or inside the JSON, is a duplicate field, just like a repeated key.
TEST_F(BridgeTest, MultipartPartsFollowTheArgumentRules) {
    const std::string shot = new_shot();
    const std::string args = R"({"shotId":")" + shot + R"(","filename":"b.webp"})";
    const std::string bad = "invalid args `bytes` for command `upload_shot_image`: ";
    struct Case {
        std::string name;
        httplib::MultipartFormDataItems parts;
        int status;
        std::string reply;  // empty: a stored picture
    };
    // Several rows fix which check comes first. Without an args part the missing shotId is
    // reported, although a file was sent. With a .gif name and an empty file, the extension is
    // reported and not the emptiness.
    const std::vector<Case> cases = {
        {"parts in any order, extra parts ignored",
         {{"note", "x", "", ""}, {"bytes", "RIFF", "b.webp", ""}, {"args", args, "", ""}},
         200,
         ""},
        {"bytes also in the JSON",
         {{"args", R"({"shotId":")" + shot + R"(","filename":"b.webp","bytes":[1]})", "", ""},
          {"bytes", "RIFF", "b.webp", ""}},
         400,
         json(bad + "duplicate field `bytes`").dump()},
        {"two byte parts",
         {{"args", args, "", ""}, {"bytes", "a", "", ""}, {"bytes", "b", "", ""}},
         400,
         json(bad + "duplicate field `bytes`").dump()},
        {"no args part",
         {{"bytes", "RIFF", "b.webp", ""}},
         400,
         R"("invalid args `shotId` for command `upload_shot_image`: command upload_shot_image missing required key shotId")"},
        {"no byte part",
         {{"args", args, "", ""}},
         400,
         json(bad + "command upload_shot_image missing required key bytes").dump()},
        {"args not an object",
         {{"args", "[1]", "", ""}, {"bytes", "a", "", ""}},
         400,
         R"("invalid args for command `upload_shot_image`: the arguments are not a JSON object")"},
        {"an empty file",
         {{"args", args, "", ""}, {"bytes", "", "b.webp", ""}},
         400,
         R"({"message":"图片为空","code":"invalid_image"})"},
        {"the extension check comes first",
         {{"args", R"({"shotId":")" + shot + R"(","filename":"b.gif"})", "", ""},
          {"bytes", "", "b.gif", ""}},
         400,
         R"({"message":"仅支持 png, jpg, jpeg, webp 图片","code":"invalid_image"})"},
        {"another command with parts", {{"args", "{}", "", ""}}, 200, ""},
    };
    for (const auto& c : cases) {
        // The row's name selects the command here, so renaming that row means changing this
        // comparison as well.
        const std::string command =
            c.name == "another command with parts" ? "ping" : "upload_shot_image";
        auto res = post_parts(command, c.parts);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name << " " << res->body;
        if (!c.reply.empty()) {
            EXPECT_EQ(res->body, c.reply) << c.name;
        }
        if (c.status == 200 && command != "ping") {
            EXPECT_EQ(asset(json::parse(res->body)["storage_key"]), "RIFF");
        }
    }
}

std::string chunked(std::string_view body, size_t piece) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += piece) {
        const auto part = body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + std::string(part) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Bodies whose end the request tells without a length: none at all (no
// length and no transfer coding), or the chunked coding. Each request is
// answered at once, and the connection goes on to the next one.
TEST_F(BridgeTest, RequestsWithoutALengthAreAnsweredAndKeepTheirConnection) {
    const std::string head =
        "POST /ipc/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) +
        "\r\nAuthorization: Bearer secret-token\r\n";
    struct Case {
        std::string name, request;
    };
    // Both 8 KiB rows count the line with its CRLF. "2;e=" is four characters and CRLF two, so
    // 8192 - 6 letters fill the line exactly. "X-T: " is five, hence 8192 - 7. The other rows vary
    // what the coding permits: the coding's name in another case, leading zeros in a size,
    // extensions and trailer fields.
    const std::vector<Case> cases = {
        {"neither a length nor a transfer coding", head + "\r\n"},
        {"a chunked body", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
        {"a chunked body in three chunks with an extension",
         head + "Transfer-Encoding: Chunked\r\n\r\n1;x=y\r\n{\r\n0001\r\n \r\n1\r\n}\r\n0\r\n\r\n"},
        {"a chunked empty body", head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"a chunked body with trailer fields",
         head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: 1\r\nX-Other: "
                "2\r\n\r\n"},
        {"neither, again", head + "\r\n"},
        {"a length of 0", head + "Content-Length: 0\r\n\r\n"},
        // The framing's limits, each exactly (one past: BridgeFraming's
        // BrokenChunkedBodiesNeverRun).
        {"a chunk-size line of 8 KiB", head + "Transfer-Encoding: chunked\r\n\r\n2;e=" +
                                           std::string(8192 - 6, 'e') + "\r\n{}\r\n0\r\n\r\n"},
        {"a trailer line of 8 KiB", head +
                                        "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " +
                                        std::string(8192 - 7, 't') + "\r\n\r\n"},
        {"a hundred trailer lines", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" +
                                        [] {
                                            std::string lines;
                                            for (int i = 0; i < 100; ++i)
                                                lines += "X-T" + std::to_string(i) + ": 1\r\n";
                                            return lines;
                                        }() +
                                        "\r\n"},
        {"blanks before a chunk extension",
         head + "Transfer-Encoding: chunked\r\n\r\n2 \t;x=1\r\n{}\r\n0\r\n\r\n"},
    };
    // All cases share this one connection. If the bridge left some bytes of a body or trailer
    // unread, they would be taken for the start of the next request, and the next case would fail.
    const int fd = test::connect_loopback(bridge_->port());
    ASSERT_GE(fd, 0);
    for (const auto& c : cases) {
        // MSG_NOSIGNAL makes a send on a closed connection fail with an error. Without it the
        // process would get SIGPIPE, and the whole test program would end instead of this one
        // check.
        ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.request.size()))
            << c.name << ": the connection was closed";
        // (A server that waits for the body of a request without a length
        // gives up after 5 s and answers 400.)
        const RawReply reply = test::read_reply(fd);
        EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 200")) << c.name << ": " << reply.head;
        EXPECT_EQ(reply.body, R"("pong")") << c.name;
        // In HTTP/1.1 a connection persists unless one side says otherwise, so a reply that keeps
        // it open needs no Connection header.
        EXPECT_EQ(reply.header("Connection"), "") << c.name;
    }
    ::close(fd);
}

// A refusal before a large body arrives as the refusal, never as a reset:
// the server answers, stops sending, and reads and drops the body the client
// sends anyway (as clients without `Expect: 100-continue` do).
TEST_F(BridgeTest, ARefusalBeforeALargeBodyReachesTheClient) {
    const std::string port = std::to_string(bridge_->port());
    // 20 MiB is far more than default socket buffers hold. If the bridge stopped reading after its
    // refusal, the client's sends would block.
    const std::string body(20u << 20, '7');
    struct Case {
        std::string name, headers, status;
    };
    // Each row has a single fault and is otherwise acceptable, the token included, so the status
    // shows which check refused it.
    const std::vector<Case> cases = {
        // Refused with the head, by what it says of its body.
        {"a content coding",
         "Host: 127.0.0.1:" + port +
             "\r\nAuthorization: Bearer secret-token\r\nContent-Encoding: gzip\r\n",
         "HTTP/1.1 415"},
        {"a control character in a header",
         "Host: 127.0.0.1:" + port + "\r\nAuthorization: Bearer secret-token\r\nX-Note: \x01\r\n",
         "HTTP/1.1 400"},
        {"a wrong token", "Host: 127.0.0.1:" + port + "\r\nAuthorization: Bearer wrong\r\n",
         "HTTP/1.1 401"},
        {"a foreign Origin",
         "Host: 127.0.0.1:" + port +
             "\r\nAuthorization: Bearer secret-token\r\nOrigin: http://evil.example\r\n",
         "HTTP/1.1 403"},
        {"a foreign Host", "Host: evil.example\r\nAuthorization: Bearer secret-token\r\n",
         "HTTP/1.1 403"},
    };
    for (const auto& c : cases) {
        for (const bool chunked_body : {false, true}) {
            const std::string name = c.name + (chunked_body ? ", chunked" : "");
            const std::string request =
                "POST /ipc/upload_shot_image HTTP/1.1\r\n" + c.headers +
                (chunked_body
                     ? "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, 1 << 20)
                     : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            // Connected once the request is made, which on a busy machine
            // can take longer than a new connection may stay silent.
            const int fd = test::connect_loopback(bridge_->port());
            ASSERT_GE(fd, 0);
            // A send that makes no progress for 20 seconds returns an error, so a bridge that
            // stopped reading would fail this test instead of hanging it.
            const timeval wait{20, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            // All of it is sent before anything is read, as http.client does
            // (in pieces, which ThreadSanitizer checks far faster).
            std::string_view left = request;
            // send may take fewer bytes than it was offered, so the view moves on by what was
            // really accepted. On an error the loop stops with bytes left over, and the check
            // below reports that together with errno.
            while (!left.empty()) {
                const ssize_t n =
                    ::send(fd, left.data(), std::min<size_t>(left.size(), 1 << 18), MSG_NOSIGNAL);
                if (n <= 0) break;
                left.remove_prefix(static_cast<size_t>(n));
            }
            EXPECT_TRUE(left.empty()) << name << ": sending failed: " << std::strerror(errno);
            const RawReply reply = test::read_reply(fd, Until::Close);
            // Saved right after the read, because the checks and ::close may overwrite errno
            // before it is compared.
            const int error = errno;
            EXPECT_TRUE(reply.head.starts_with(c.status)) << name << ": " << reply.head;
            EXPECT_EQ(reply.header("Connection"), "close") << name;
            EXPECT_NE(error, ECONNRESET) << name;
            ::close(fd);
        }
    }
}

// A Content-Length that is not a number of bytes leaves the body's end
// unknown: the request is rejected as malformed (not as too long, nor read
// as some other length) before anything reads it, and its connection ends.
TEST_F(BridgeTest, MalformedLengthsAreRejectedAsMalformed) {
    const std::string head =
        "POST /ipc/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) +
        "\r\nAuthorization: Bearer secret-token\r\n";
    // "-0" is rejected although its value would be zero, and an empty value is malformed, not the
    // same as having no length. The last number is 2 to the power of 64, one more than an unsigned
    // 64-bit integer can hold; it must not wrap round to 0 or be answered as merely too long.
    for (const std::string length : {"-1", "-0", "abc", "+2", "0x10", "2 2", "2,2", "1e3", "",
                                     "99999999999999999999999", "18446744073709551616"}) {
        const RawReply reply =
            raw_exchange(bridge_->port(), head + "Content-Length: " + length + "\r\n\r\n{}", true);
        EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 400")) << length << ": " << reply.head;
        EXPECT_EQ(reply.body, json("the Content-Length `" + length + "` is malformed").dump())
            << length;
        EXPECT_EQ(reply.header("Connection"), "close") << length;
    }
}

// An upload whose body stops short, or whose form is not whole, is not run:
// the answer is a rejection that says what was wrong, nothing is stored and
// no spool file stays behind.
TEST_F(BridgeTest, BodiesTheBridgeCannotReadAreRejectedWithTheReason) {
    const std::string shot = new_shot();
    const std::string args = R"({"shotId":")" + shot + R"(","filename":"c.png"})";
    const std::string picture = random_bytes(3 << 20, 9);
    const std::string boundary = "----qelvoCut";
    // Ends without a line break, because in a multipart body the CRLF before a boundary belongs to
    // the boundary. Whatever follows has to begin with "\r\n--"; otherwise the args text would
    // gain two bytes.
    const std::string args_part =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"args\"\r\n\r\n" + args;
    const std::string form = args_part + "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"bytes\"; "
                             "filename=\"c.png\"\r\n\r\n" +
                             picture + "\r\n--" + boundary + "--\r\n";
    const std::string json_text =
        R"({"shotId":")" + shot + R"(","filename":"c.png","bytes":)" + json_array(picture) + "}";
    const std::string multipart = "multipart/form-data; boundary=" + boundary;
    // A part before the others whose header line is 65,537 bytes with its CRLF.
    const std::string note = "Content-Disposition: form-data; name=\"note\"; filename=\"";
    // The 3 stands for the closing quote, CR and LF. Together with the note and the filler they
    // make 65,537 bytes.
    const std::string past_cap = "--" + boundary + "\r\n" + note +
                                 std::string(65537 - note.size() - 3, 'f') + "\"\r\n\r\nx\r\n";
    const std::string rejection = "invalid request body for command `upload_shot_image`: ";
    // Builds the expected reason for a body shorter than its Content-Length: cut(2, 10) gives "the
    // body ended after 2 of its 10 bytes".
    auto cut = [](size_t sent, size_t of) {
        return "the body ended after " + std::to_string(sent) + " of its " + std::to_string(of) +
               " bytes";
    };
    struct Case {
        std::string name, type, body;
        // npos sends the whole body, since substr stops at the end of the string. For a chunked
        // row the body is already encoded, so any cut is made in the table itself.
        size_t sent;           // of the body, before the client stops sending
        std::string reason;    // the rejection after its prefix
        bool chunked = false;  // sent in the chunked transfer coding
    };
    // Taking boundary.size() + 6 characters off the form removes its last line: two dashes, the
    // boundary, two dashes and CRLF. In the cut chunked form, a full chunk takes 7 + 65536 + 2
    // bytes; fifteen of them leave 65,394 data bytes for the sixteenth, so 1,048,434 are reported.
    // In the last row the first chunk ends just before the CR of the long line, which opens the
    // second chunk.
    const std::vector<Case> cases = {
        {"a form cut in its file", multipart, form, form.size() / 2,
         cut(form.size() / 2, form.size())},
        {"a form without its closing boundary", multipart,
         form.substr(0, form.size() - boundary.size() - 6), std::string::npos,
         "the form ends without its closing boundary"},
        {"a form cut in the headers of a part", multipart,
         args_part + "\r\n--" + boundary + "\r\nContent-Disposition: form-da", std::string::npos,
         "the form ends inside the headers of a part"},
        {"a form without its first boundary", multipart, "just text", std::string::npos,
         "the form's first boundary is missing"},
        {"a part header that is not a form's", multipart,
         "--" + boundary + "\r\nX-Other: 1\r\n\r\nabc\r\n--" + boundary + "--\r\n",
         std::string::npos,
         "a part of the form has a header other than Content-Disposition form-data or "
         "Content-Type"},
        {"junk after a boundary", multipart, args_part + "\r\n--" + boundary + "zz",
         std::string::npos, "a boundary of the form is followed by neither a line break nor --"},
        {"a form without a boundary parameter", "multipart/form-data; charset=utf-8", form,
         std::string::npos, "multipart/form-data without a boundary parameter"},
        {"a JSON array cut after its first megabytes", "application/json", json_text,
         json_text.size() * 3 / 4, cut(json_text.size() * 3 / 4, json_text.size())},
        // Sixteen chunk-size lines "10000\r\n" and fifteen data ends in the
        // first megabyte.
        {"a chunked form cut short", multipart, chunked(form, 65536).substr(0, 1 << 20),
         std::string::npos,
         "the chunked body ended after " + std::to_string((1 << 20) - 16 * 7 - 15 * 2) +
             " bytes, before its end",
         true},
        {"a malformed chunk size", "application/json", "zz\r\n{}\r\n0\r\n\r\n", std::string::npos,
         "the chunked framing is broken: a chunk size is not a hexadecimal number", true},
        {"a chunked form without its closing boundary", multipart,
         chunked(form.substr(0, form.size() - boundary.size() - 6), 65536), std::string::npos,
         "the form ends without its closing boundary", true},
        // A part header line one byte past the cap of 65,536 with its CRLF,
        // whole in one write, and cut at its CR.
        {"a part header line past the cap", multipart, past_cap + form, std::string::npos,
         "a header line of a part of the form is longer than 65536 bytes"},
        {"a part header line past the cap, cut at its CR", multipart,
         chunked(past_cap + form, past_cap.find("\r\n\r\n", 10)), std::string::npos,
         "a header line of a part of the form is longer than 65536 bytes", true},
    };
    // Taken after the shot was made and before the first upload. Comparing with it after each case
    // catches both a stored picture and a leftover spool file, and names the case that left it.
    const auto before = stored();
    const std::string port = std::to_string(bridge_->port());
    for (const auto& c : cases) {
        // The length always announces the whole body, even when the request below sends only the
        // first c.sent bytes. That difference is the fault under test in the cut rows.
        const std::string length = c.chunked ? "Transfer-Encoding: chunked"
                                             : "Content-Length: " + std::to_string(c.body.size());
        const RawReply reply =
            raw_exchange(bridge_->port(),
                         "POST /ipc/upload_shot_image HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                             "\r\nAuthorization: Bearer secret-token\r\nContent-Type: " + c.type +
                             "\r\n" + length + "\r\n\r\n" + c.body.substr(0, c.sent),
                         true);
        EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 400")) << c.name << ": " << reply.head;
        EXPECT_NE(reply.head.find("Content-Type: application/json; charset=utf-8"),
                  std::string::npos)
            << c.name;
        EXPECT_EQ(reply.body, json(rejection + c.reason).dump()) << c.name;
        EXPECT_EQ(stored(), before) << c.name;
    }
    // Other commands and the shell's services say the same of a body cut short.
    for (const std::string& name : {std::string("ping"), std::string("plugin:updater|check")}) {
        const RawReply reply = raw_exchange(
            bridge_->port(),
            "POST /ipc/" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                "\r\nAuthorization: Bearer secret-token\r\nContent-Length: 10\r\n\r\n{}",
            true);
        EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 400")) << name << ": " << reply.head;
        EXPECT_EQ(reply.body,
                  json("invalid request body for command `" + name + "`: " + cut(2, 10)).dump());
    }
    // A body longer than the bridge reads.
    const RawReply long_body = raw_exchange(
        bridge_->port(),
        "POST /ipc/ping HTTP/1.1\r\nHost: 127.0.0.1:" + port +
            "\r\nAuthorization: Bearer secret-token\r\nContent-Length: 629145600\r\n\r\n{}",
        true);
    // The request announces 600 MiB against a limit of 512 MiB but sends only two bytes, so the
    // refusal has to come from the announced length and not from counting what arrives.
    EXPECT_TRUE(long_body.head.starts_with("HTTP/1.1 413")) << long_body.head;
    EXPECT_EQ(long_body.body, R"("the body is longer than the limit of 536870912 bytes")");
    // A whole body that is not JSON keeps its rejection.
    auto malformed = post("upload_shot_image", "{\"shotId\":", auth());
    ASSERT_TRUE(malformed);
    // This body arrived complete, so the fault lies in the arguments: the message begins with
    // "invalid args" and not with "invalid request body", as for the cut ones.
    EXPECT_EQ(malformed->status, 400);
    EXPECT_EQ(
        malformed->body,
        R"("invalid args for command `upload_shot_image`: the arguments are not a JSON object")");
    // The same bodies whole are stored.
    auto whole = client_->Post("/ipc/upload_shot_image", auth(), form, multipart.c_str());
    ASSERT_TRUE(whole && whole->status == 200);
    EXPECT_TRUE(asset(json::parse(whole->body)["storage_key"]) == picture);
}

// Every size and byte value of a file comes back whole in both forms: the
// body is as long as its Content-Length says, the JSON record holds exactly
// the file's bytes, and the raw form is the file.
TEST_F(BridgeTest, FileRepliesOfEverySizeAndByteValueArriveWhole) {
    const std::string key = std::string(32, 'b') + ".mp4";
    auto project = studio_.ok("create_project", {{"body", {{"name", "片"}}}});
    {
        // The inner block ends the connection object's life before the first request goes out. The
        // row is inserted once; the loop further down only replaces the file that its storage key
        // names.
        auto conn = studio_.state().pool->acquire();
        conn.execute(
            "INSERT INTO video_clips (id, project_id, storage_key, duration, format) VALUES "
            "('c1', ?, ?, 1.0, 'mp4')",
            project["id"].get<std::string>(), key);
    }
    std::vector<std::string> files;
    // The sizes are the smallest ones, 255, and 256 KiB with one byte either side. The size also
    // serves as the seed, so the contents are the same on each run.
    for (size_t size : {0, 1, 2, 3, 4, 5, 255, (256 << 10) - 1, 256 << 10, (256 << 10) + 1})
        files.push_back(random_bytes(size, static_cast<unsigned>(size)));
    // One file for each byte value, so a value written or escaped wrongly is named in the failure
    // message and not buried in a long file.
    for (int b = 0; b < 256; ++b) files.emplace_back(1, static_cast<char>(b));
    // JSON texts of one reply piece (256 KiB) and one character either side.
    const size_t around = export_out_json({key, ""}).size() - 1;  // the text of one byte "7"
    for (size_t text : {(256 << 10) - 1, 256 << 10, (256 << 10) + 1}) {
        // Each byte 7 adds two characters, "7" and a comma, except the last, which has no comma; n
        // of them make a text of around + 2n. If the remainder is odd, one byte becomes 10, which
        // is one digit longer. With 5 characters to fill, two bytes are used and written as
        // "10,7". The assertion confirms the length before the file is used.
        std::string file((text - around) / 2, '\x07');
        if ((text - around) % 2) file[0] = '\x0a';
        ASSERT_EQ(export_out_json({key, file}).size(), text);
        files.push_back(file);
    }
    const std::string args = R"({"clipId":"c1"})";
    // `accept` is either empty or a complete header line with its CRLF, since it is pasted between
    // two others.
    auto request = [&](const std::string& accept) {
        return "POST /ipc/read_clip_bytes HTTP/1.1\r\nHost: 127.0.0.1:" +
               std::to_string(bridge_->port()) +
               "\r\nAuthorization: Bearer secret-token\r\nContent-Type: application/json\r\n" +
               accept + "Connection: close\r\nContent-Length: " + std::to_string(args.size()) +
               "\r\n\r\n" + args;
    };
    for (const auto& file : files) {
        const std::string what =
            "size " + std::to_string(file.size()) +
            (file.size() == 1 ? ", byte " + std::to_string(static_cast<unsigned char>(file[0]))
                              : std::string());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the request asks for the file. A named stream still open at that point could
        // leave the last bytes in its buffer.
        std::ofstream(studio_.storage() / key, std::ios::binary | std::ios::trunc) << file;

        const RawReply as_json = raw_exchange(bridge_->port(), request(""), false, Until::Close);
        ASSERT_TRUE(as_json.head.starts_with("HTTP/1.1 200")) << what << ": " << as_json.head;
        // The reply is read until the connection closes, so the length in the header is compared
        // with the bytes that really came and not with a count the reader took from that same
        // header.
        EXPECT_EQ(as_json.header("Content-Length"), std::to_string(as_json.body.size())) << what;
        // Parsing without exceptions gives a discarded value for broken JSON, so the failure can
        // name the file and show the start of the body.
        const auto record = json::parse(as_json.body, nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << what << ": " << as_json.body.substr(0, 100);
        std::string data;
        for (const auto& b : record["data"]) data += static_cast<char>(b.get<int>());
        EXPECT_TRUE(data == file) << what;
        EXPECT_EQ(record["filename"], key) << what;

        const RawReply raw = raw_exchange(
            bridge_->port(), request("Accept: application/octet-stream\r\n"), false, Until::Close);
        ASSERT_TRUE(raw.head.starts_with("HTTP/1.1 200")) << what << ": " << raw.head;
        EXPECT_EQ(raw.header("Content-Length"), std::to_string(raw.body.size())) << what;
        EXPECT_TRUE(raw.body == file) << what;
    }
}

// The boundary parameter is read wherever it stands among the parameters of
// the type, quoted or not, in any case; by length or chunked. The form gets
// the same answer wherever its bytes are cut (each chunk reaches the reader
// on its own), with a part header line as long as the cap allows: 65,536
// bytes with its CRLF.
TEST_F(BridgeTest, FormsAreReadWithTheirBoundaryAmongOtherParameters) {
    const std::string shot = new_shot();
    const std::string picture = random_bytes(300000, 5);
    // The apostrophe is a legal boundary character, which a reader that accepts only letters,
    // digits and dashes would trip over, above all in the unquoted forms.
    const std::string boundary = "qelvo-b0und'ary";
    const std::string note = "Content-Disposition: form-data; name=\"note\"; filename=\"";
    const std::string long_line = note + std::string(65536 - note.size() - 3, 'f') + "\"\r\n";
    const std::string form = "--" + boundary + "\r\n" + long_line + "\r\nx\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"args\"\r\n\r\n"
                             R"({"shotId":")" +
                             shot + R"(","filename":"d.webp"})" + "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"bytes\"; "
                             "filename=\"d.webp\"\r\n\r\n" +
                             picture + "\r\n--" + boundary + "--\r\n";
    // Two dashes before the boundary and CRLF after it make the 4. With this boundary of 15
    // characters the long line starts at 19, and its CR stands at 19 + 65536 - 2 = 65553.
    const size_t line = boundary.size() + 4;  // where the long line starts
    const size_t cr = line + long_line.size() - 2;
    // The chunked coding with chunks that end at `cuts`, or every 70,000
    // bytes; none: by length.
    const std::vector<std::pair<std::string, std::optional<std::vector<size_t>>>> framings = {
        {"by length", std::nullopt},
        {"chunks of 70000", std::vector<size_t>{}},
        {"cut in the long line", std::vector<size_t>{line + 30000}},
        {"cut at its CR", std::vector<size_t>{cr}},
        {"cut between its CR and LF", std::vector<size_t>{cr + 1}},
        {"cut in a boundary and the file",
         std::vector<size_t>{form.find(boundary, cr) + 5, form.size() - 150000}},
        {"cut at each of these",
         std::vector<size_t>{line + 1, line + 30000, cr, cr + 1, form.find(boundary, cr) + 5}},
    };
    // Writes one chunk up to each cut, then the rest as a single chunk with the closing zero
    // chunk, since a piece as long as the whole form cannot split it. The cuts have to rise
    // strictly: two equal ones would write a chunk of size 0, which ends the body early, and a
    // falling one would make the unsigned difference wrap.
    auto chunked_at = [&](const std::vector<size_t>& cuts) {
        if (cuts.empty()) return chunked(form, 70000);
        std::string out;
        size_t at = 0;
        for (size_t to : cuts) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", to - at);
            out += size + form.substr(at, to - at) + "\r\n";
            at = to;
        }
        return out + chunked(std::string_view(form).substr(at), form.size());
    };
    const std::string port = std::to_string(bridge_->port());
    for (const std::string& type : {
             "multipart/form-data; boundary=" + boundary + "; charset=utf-8",
             "multipart/form-data; charset=utf-8; boundary=\"" + boundary + "\"",
             "multipart/form-data;boundary=\"" + boundary + "\";charset=utf-8",
             "multipart/form-data; Boundary=" + boundary,
         }) {
        // Each spelling of the type is tried with each framing, so a failure message names both.
        for (const auto& [framing, cuts] : framings) {
            const std::string length = cuts ? "Transfer-Encoding: chunked"
                                            : "Content-Length: " + std::to_string(form.size());
            const RawReply reply = raw_exchange(
                bridge_->port(), "POST /ipc/upload_shot_image HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                     "\r\nAuthorization: Bearer secret-token\r\nConnection: "
                                     "close\r\nContent-Type: " +
                                     type + "\r\n" + length + "\r\n\r\n" +
                                     (cuts ? chunked_at(*cuts) : form));
            ASSERT_TRUE(reply.head.starts_with("HTTP/1.1 200"))
                << type << " " << framing << ": " << reply.head << reply.body;
            EXPECT_TRUE(asset(json::parse(reply.body)["storage_key"]) == picture)
                << type << " " << framing;
        }
    }
}

// A file reply comes as its JSON record, or as the raw bytes when asked for
// them; failures stay JSON either way.
TEST_F(BridgeTest, ClipDownloadsAsJsonOrRawBytes) {
    const std::string clip = random_bytes(1 << 20, 11);
    const std::string key = std::string(32, 'a') + ".mp4";
    std::ofstream(studio_.storage() / key, std::ios::binary) << clip;
    auto project = studio_.ok("create_project", {{"body", {{"name", "片"}}}});
    {
        auto conn = studio_.state().pool->acquire();
        // c2 has a storage key with spaces and Chinese characters and an empty format, to test how
        // a download name is made from a key that cannot stand in a header as it is.
        conn.execute(
            "INSERT INTO video_clips (id, project_id, storage_key, duration, format) VALUES "
            "('c1', ?, ?, 1.0, 'mp4'), ('c2', ?, 'odd name 视频', 1.0, '')",
            project["id"].get<std::string>(), key, project["id"].get<std::string>());
    }
    // Creates an empty file, so that c2 exists in storage and its download has zero bytes.
    std::ofstream(studio_.storage() / "odd name 视频", std::ios::binary) << "";

    auto as_json = post("read_clip_bytes", R"({"clipId":"c1"})", auth());
    ASSERT_TRUE(as_json);
    EXPECT_EQ(as_json->status, 200);
    EXPECT_EQ(as_json->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(as_json->get_header_value("Content-Length"), std::to_string(as_json->body.size()));
    // ojson keeps the keys in the order of the text, which the next check needs: with sorted keys,
    // "data" would come before "filename" whatever the bridge had sent.
    auto record = ojson::parse(as_json->body);
    EXPECT_EQ(record.begin().key(), "filename");
    EXPECT_EQ(record["filename"], key);
    std::string data;
    for (const auto& b : record["data"]) data += static_cast<char>(b.get<int>());
    EXPECT_TRUE(data == clip);
    // The HTTP body has to match, byte for byte, what the same command returns when called without
    // the bridge.
    EXPECT_EQ(as_json->body, studio_.call("read_clip_bytes", {{"clipId", "c1"}}).text());

    // The second value puts the type behind another one, in mixed case and with a quality
    // parameter. It must be recognised all the same.
    for (const char* accept :
         {"application/octet-stream", "text/html, Application/Octet-Stream;q=0.9"}) {
        auto raw = post("read_clip_bytes", R"({"clipId":"c1"})", auth({{"Accept", accept}}));
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->status, 200);
        EXPECT_EQ(raw->get_header_value("Content-Type"), "application/octet-stream");
        EXPECT_EQ(raw->get_header_value("Content-Disposition"),
                  "attachment; filename*=UTF-8''" + key);
        EXPECT_TRUE(raw->body == clip) << accept;
    }
    // An empty file is a valid download with status 200, unlike an empty upload, which is an
    // error.
    auto odd = post("read_clip_bytes", R"({"clipId":"c2"})",
                    auth({{"Accept", "application/octet-stream"}}));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->status, 200);
    EXPECT_EQ(odd->body, "");
    const std::string args = R"({"clipId":"c2"})";
    // Taken from the raw head so that the escapes are seen exactly as sent. Each space becomes
    // %20, and the two Chinese characters become three escaped UTF-8 bytes each. For this key the
    // name also begins with "clip.", whereas the first clip's key was used unchanged.
    const std::string head = test::raw_response_head(
        bridge_->port(),
        "POST /ipc/read_clip_bytes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) +
            "\r\nAuthorization: Bearer secret-token\r\nAccept: "
            "application/octet-stream\r\nConnection: close\r\nContent-Length: " +
            std::to_string(args.size()) + "\r\n\r\n" + args);
    EXPECT_NE(head.find("\r\nContent-Disposition: attachment; "
                        "filename*=UTF-8''clip.odd%20name%20%E8%A7%86%E9%A2%91\r\n"),
              std::string::npos)
        << head;

    const httplib::Headers raw_bytes = {{"Accept", "application/octet-stream"}};
    struct Case {
        std::string body, reply;
    };
    // One failure from the command itself and one from its arguments. Both ask for raw bytes, and
    // both must still answer 400 with a JSON content type, so a client has to check the status
    // before saving the body as a file.
    for (
        const Case& c : std::vector<Case>{
            {R"({"clipId":"none"})", R"({"message":"视频产物不存在","code":"not_found"})"},
            {"{}",
             R"("invalid args `clipId` for command `read_clip_bytes`: command read_clip_bytes missing required key clipId")"}}) {
        auto res = post("read_clip_bytes", c.body, auth(raw_bytes));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(res->body, c.reply);
    }
    // A reply that is no file ignores the wish for raw bytes.
    auto pong = post("ping", "{}", auth(raw_bytes));
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->body, R"("pong")");
}

}  // namespace
}  // namespace qelvo
