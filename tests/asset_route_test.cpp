// The storage service and the asset route over real HTTP.
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "error.h"
#include "served_bridge.h"
#include "services/storage.h"
#include "shell/bridge.h"
#include "support.h"

namespace qelvo {
namespace {

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An accepted name is 32 lowercase hex digits, one dot and a listed lowercase extension. The
// refused ones include 33 digits, 31 digits, a "g" and a doubled extension. The line break cases
// catch a match that does not cover the whole text, such as an end anchor that tolerates a final
// newline.
TEST(Storage, KeysMatchThePatternOnTheWholeText) {
    const std::string hex = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {hex + ".png", true},
        {hex + ".svg", true},
        {hex + ".jpg", true},
        {hex + ".jpeg", true},
        {hex + ".webp", true},
        {hex + ".mp3", true},
        {hex + ".wav", true},
        {hex + ".pcm", true},
        {hex + ".ogg_opus", true},
        {hex + ".mp4", true},
        {hex + ".png\n", false},
        {"\n" + hex + ".png", false},
        {hex + ".PNG", false},
        {hex + ".gif", false},
        {hex + ".", false},
        {hex + "0.png", false},
        {hex.substr(1) + ".png", false},
        {"0123456789ABCDEF0123456789abcdef.png", false},
        {hex + ".png.png", false},
        {"../" + hex + ".png", false},
        {hex + ".pn", false},
        {"g123456789abcdef0123456789abcdef.png", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_filename(c.text), c.valid) << c.text;
}

TEST(Storage, SaveNormalisesTheExtensionAndRecreatesTheFolder) {
    test::TempDir dir;
    // The test does not make this folder, so the first save has to.
    const auto storage = dir.path() / "storage";
    const std::string a = save_image(storage, std::string_view("abc"), ".PNG").key();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}\\.png")));
    EXPECT_TRUE(is_valid_filename(a));
    EXPECT_EQ(read_file(storage / a), "abc");

    // With the folder gone between two saves, a check made only on the first save would not be
    // enough.
    std::filesystem::remove_all(storage);
    const std::string b = save_image(storage, std::string_view("x"), "..Mp4").key();
    EXPECT_TRUE(b.ends_with(".mp4"));
    EXPECT_NE(a, b);

    // An empty extension is still saved, under a key that ends in a bare dot. is_valid_filename()
    // refuses that key, so here is a stored file that the asset route must not serve.
    const std::string empty_ext = save_image(storage, std::string_view("y"), "").key();
    EXPECT_TRUE(empty_ext.ends_with("."));
    EXPECT_FALSE(is_valid_filename(empty_ext));
    EXPECT_TRUE(std::filesystem::exists(storage / empty_ext));

    delete_image(storage, b);
    EXPECT_FALSE(std::filesystem::exists(storage / b));
    delete_image(storage, b);  // already gone: still quiet
}

TEST(Storage, WriteFailureIsAStepError) {
    test::TempDir dir;
    // The temporary stream closes at the end of this statement, so a regular file already stands
    // where the folder should be when save_image() runs.
    std::ofstream(dir.path() / "storage") << "a file, not a folder";
    try {
        save_image(dir.path() / "storage", std::string_view("x"), "png");
        FAIL() << "no error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code, "error");
        // rfind() limited to position 0 matches only at the very start, so this checks the prefix;
        // the next line requires some reason to follow it.
        EXPECT_EQ(e.message.rfind("写入 storage 文件失败: ", 0), 0u) << e.message;
        EXPECT_GT(e.message.size(), std::string("写入 storage 文件失败: ").size());
    }
}

// Gives each test a studio of its own, a bridge that serves that studio's state over HTTP, and a
// client for the bridge's port.
class AssetRoute : public ::testing::Test {
protected:
    void SetUp() override {
        bridge_ = std::make_unique<test::ServedBridge>(&studio_.state(), "t0ken");
        client_ = std::make_unique<httplib::Client>("127.0.0.1", bridge_->port());
        client_->set_url_encode(false);  // send targets exactly as written
        // The library's 5 s is too short on a busy machine under
        // ThreadSanitizer: the first request with a Range header alone takes
        // seconds there.
        client_->set_read_timeout(60);
    }
    // The bridge goes while the studio whose state it was given still exists.
    void TearDown() override { bridge_.reset(); }
    // Adds the good token to whatever headers a test passes. They are taken by value, so the
    // caller's own set stays without it; tests of a missing token call client_ directly.
    httplib::Result get(const std::string& target, httplib::Headers headers = {}) {
        headers.emplace("Authorization", "Bearer t0ken");
        return client_->Get(target.c_str(), headers);
    }

    test::Studio studio_;
    std::unique_ptr<test::ServedBridge> bridge_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(AssetRoute, ServesWholeFilesWithTheContentTypeOfTheExtension) {
    std::string bytes(100000, '\0');
    // 7 shares no factor with 256, so the bytes run through all 256 values before repeating. Zero
    // bytes and line breaks are among them, and a reply treated as text would show up as a
    // difference.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    struct Case {
        const char* ext;
        const char* type;
    };
    const Case cases[] = {{".PNG", "image/png"},     {"jpg", "image/jpeg"},
                          {"jpeg", "image/jpeg"},    {"webp", "image/webp"},
                          {"svg", "image/svg+xml"},  {"mp3", "audio/mpeg"},
                          {"wav", "audio/wav"},      {"pcm", "audio/pcm"},
                          {"ogg_opus", "audio/ogg"}, {"mp4", "video/mp4"}};
    for (const auto& c : cases) {
        const auto key = save_image(studio_.storage(), bytes, c.ext).key();
        // Compression is offered here so that the missing Content-Encoding below means something:
        // the file must arrive as stored even when the client would take it packed.
        auto res = get("/qelvo-asset/" + key, {{"Accept-Encoding", "gzip, deflate, br"}});
        ASSERT_TRUE(res) << c.ext;
        EXPECT_EQ(res->status, 200) << c.ext;
        EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.ext;
        // The comparison sits inside EXPECT_TRUE so that a mismatch prints the size received and
        // not 100000 bytes of binary.
        EXPECT_TRUE(res->body == bytes) << c.ext << ": " << res->body.size() << " bytes";
        EXPECT_FALSE(res->has_header("Cache-Control")) << c.ext;
        EXPECT_FALSE(res->has_header("Content-Range")) << c.ext;
        EXPECT_FALSE(res->has_header("Content-Encoding")) << c.ext;
    }
}

// The key is the last path segment, whatever query or folders surround it. The ranges are a
// closed, an open, a suffix and a multiple one, one past the end of the 5000 bytes, one reversed
// and one in an unknown unit. All must give 200 and the whole clip, not 206 or 416.
TEST_F(AssetRoute, QueryIsIgnoredAndRangesNeverSliceTheFile) {
    const std::string clip(5000, 'v');
    const auto key = save_image(studio_.storage(), clip, "mp4").key();
    struct Case {
        std::string target;
        httplib::Headers headers;
    };
    const std::vector<Case> cases = {
        {"/qelvo-asset/" + key + "?v=2", {}},
        {"/qelvo-asset/" + key + "?v=2#frag", {}},
        {"/qelvo-asset/nested/dirs/" + key, {}},
        // Encoded line breaks before the last segment are not part of the key.
        {"/qelvo-asset/%0A/" + key, {}},
        {"/qelvo-asset/a%0D%0Ab/" + key + "?x=%0A", {}},
        {"/qelvo-asset/" + key, {{"Range", "bytes=0-99"}}},
        {"/qelvo-asset/" + key, {{"Range", "bytes=100-"}}},
        {"/qelvo-asset/" + key, {{"Range", "bytes=-10"}}},
        {"/qelvo-asset/" + key, {{"Range", "bytes=0-1,5-9"}}},
        {"/qelvo-asset/" + key, {{"Range", "bytes=9000-9999"}}},
        {"/qelvo-asset/" + key, {{"Range", "bytes=50-10"}}},
        {"/qelvo-asset/" + key, {{"Range", "pages=1"}}},
    };
    for (const auto& c : cases) {
        auto res = get(c.target, c.headers);
        ASSERT_TRUE(res) << c.target;
        // A case holds at most one header, its Range, so the first one is enough to label a
        // failure.
        const std::string range = c.headers.empty() ? "" : c.headers.begin()->second;
        EXPECT_EQ(res->status, 200) << c.target << " " << range;
        EXPECT_TRUE(res->body == clip) << c.target << " " << range << ": " << res->body.size();
        EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4") << range;
    }
}

// A second studio in the same process, with a bridge of its own, serves its
// own storage folder, and neither serves the other's media.
TEST_F(AssetRoute, EachStudioOfAProcessServesItsOwnFolder) {
    test::Studio other;
    // Both bridges take the same token, so a 404 below comes from the folder searched and not from
    // refused access.
    test::ServedBridge other_bridge(&other.state(), "t0ken");
    httplib::Client other_client("127.0.0.1", other_bridge.port());
    other_client.set_read_timeout(60);
    const auto here = save_image(studio_.storage(), std::string_view("here"), "png").key();
    const auto there = save_image(other.storage(), std::string_view("there"), "png").key();
    // The client is held by reference, so one table can ask both bridges for both keys.
    struct Case {
        httplib::Client& client;
        std::string key;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {*client_, here, 200, "here"},
        {*client_, there, 404, "not found"},
        {other_client, there, 200, "there"},
        {other_client, here, 404, "not found"},
    };
    for (const auto& c : cases) {
        auto res = c.client.Get("/qelvo-asset/" + c.key, {{"Authorization", "Bearer t0ken"}});
        ASSERT_TRUE(res) << c.key;
        EXPECT_EQ(res->status, c.status) << c.key;
        EXPECT_EQ(res->body, c.body) << c.key;
    }
}

// Media go whole: no answer offers byte ranges, whichever the method and
// whether or not a Range was asked for.
TEST_F(AssetRoute, NoAnswerOffersByteRanges) {
    const std::string clip(5000, 'v');
    const auto key = save_image(studio_.storage(), clip, "mp4").key();
    // Starts with a space and stops before the blank line, so the loops can put a method in front
    // and an optional Range behind. The requests are written out by hand to control every header
    // that is sent.
    const std::string head = " /qelvo-asset/" + key +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) +
                             "\r\nAuthorization: Bearer t0ken\r\n";
    for (const std::string method : {"GET", "HEAD"}) {
        for (const std::string range : {"", "Range: bytes=0-9\r\n", "Range: pages=1\r\n"}) {
            // "Connection: close" has the server end the connection after its reply, and the blank
            // line after it ends the request head.
            const test::RawReply reply = test::raw_exchange(
                bridge_->port(), method + head + range + "Connection: close\r\n\r\n", false,
                test::Until::Close);
            EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 200")) << method << range << reply.head;
            EXPECT_EQ(reply.header("Accept-Ranges"), "") << method << " " << range;
            // HEAD announces the same 5000 bytes as GET, although its body must be empty.
            EXPECT_EQ(reply.header("Content-Length"), "5000") << method << " " << range;
            EXPECT_EQ(reply.body, method == "GET" ? clip : "") << method << " " << range;
        }
    }
}

TEST_F(AssetRoute, AnythingButAnExactStoredKeyIsNotFoundWithoutContentType) {
    const auto key = save_image(studio_.storage(), std::string_view("img"), "png").key();
    const auto gone = save_image(studio_.storage(), std::string_view("old"), "png").key();
    delete_image(studio_.storage(), gone);
    // Saved under a key with a bare dot at its end: the file exists, but its name is not a valid
    // key.
    const auto no_ext = save_image(studio_.storage(), std::string_view("raw"), "").key();
    // The same key with a to f raised to capitals. A file of that name is written below, so the
    // 404 is about the spelling and not about a missing file.
    std::string upper = key;
    for (auto& ch : upper)
        if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
    std::string encoded = key;
    const auto first_letter = encoded.find_first_of("abcdef");
    // A key made of digits alone would have no letter to escape, and its uppercase twin would be
    // the key itself.
    ASSERT_NE(first_letter, std::string::npos);
    // Turns the letter into its percent escape: "c" gives 61 + 2 = 63, hence "%63". The ASCII
    // codes of a to f are 61 to 66 in hex, so decimal digits do here. Decoded, the target would
    // name the stored file, and it must still not be found.
    encoded.replace(first_letter, 1, "%" + std::to_string(61 + (key[first_letter] - 'a')));
    std::ofstream(studio_.storage() / upper) << "the uppercase twin";
    // A folder under a key's name opens but cannot be read.
    const std::string folder = std::string(32, 'c') + ".png";
    std::filesystem::create_directory(studio_.storage() / folder);

    // The targets go out exactly as written, because the client's own encoding is off. A trailing
    // slash leaves the last segment empty, and an escaped character next to the key makes that
    // segment something other than the key.
    const std::vector<std::string> targets = {
        "/qelvo-asset/" + upper,
        "/qelvo-asset/" + encoded,
        "/qelvo-asset/" + gone,
        "/qelvo-asset/" + no_ext,
        "/qelvo-asset/" + key + "/",
        "/qelvo-asset/",
        "/qelvo-asset/..%2Fqelvo.db",
        "/qelvo-asset/" + key + "%00",
        "/qelvo-asset/" + folder,
        // Encoded control characters after or before the key: the
        // library's path matching must not answer these itself.
        "/qelvo-asset/" + key + "%0A",
        "/qelvo-asset/" + key + "%0a",
        "/qelvo-asset/" + key + "%0D",
        "/qelvo-asset/" + key + "%0D%0A",
        "/qelvo-asset/%0A" + key,
        "/qelvo-asset/" + key + "%0A?v=1",
        "/qelvo-asset/" + key + "%09",
        "/qelvo-asset/%0A",
    };
    for (const auto& t : targets) {
        auto res = get(t);
        ASSERT_TRUE(res) << t;
        EXPECT_EQ(res->status, 404) << t;
        EXPECT_EQ(res->body, "not found") << t;
        // Even a target that ends in ".png" gets no type when nothing is served.
        EXPECT_FALSE(res->has_header("Content-Type")) << t;
    }
    // A malformed range on a missing file is still a plain 404.
    auto res = get("/qelvo-asset/" + gone, {{"Range", "bytes=x"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_FALSE(res->has_header("Content-Type"));
    // Media are only read: another method is not the route's to answer,
    // and finds nothing, not even a stored key; its refusal says why.
    for (const auto& t : {"/qelvo-asset/" + key, "/qelvo-asset/" + key + "%0A"}) {
        for (const std::string body : {"x", ""}) {
            // Sent both with and without a body, since the refusal must not depend on there being
            // one.
            res = client_->Post(t.c_str(), {{"Authorization", "Bearer t0ken"}}, body, "text/plain");
            ASSERT_TRUE(res) << t;
            EXPECT_EQ(res->status, 404) << t << " " << body;
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8")
                << t << " " << body;
            // With exceptions turned off, a body that is not JSON parses to a discarded value,
            // which is not a string, so the check fails instead of throwing. The refusal has to be
            // one JSON string.
            EXPECT_TRUE(json::parse(res->body, nullptr, false).is_string())
                << t << " " << body << ": " << res->body;
        }
    }
}

TEST_F(AssetRoute, StillNeedsTheToken) {
    const auto key = save_image(studio_.storage(), std::string_view("img"), "png").key();
    // None of these carries a token. The malformed range and the escaped line break would be
    // answered 200 or 404 with one, so a 401 shows that access is decided first.
    const std::vector<std::pair<std::string, httplib::Headers>> cases = {
        {"/qelvo-asset/" + key, {}},
        {"/qelvo-asset/" + key, {{"Range", "bytes=x"}}},
        {"/qelvo-asset/" + key + "%0A", {}},
    };
    for (const auto& [target, headers] : cases) {
        auto res = client_->Get(target.c_str(), headers);
        ASSERT_TRUE(res) << target;
        EXPECT_EQ(res->status, 401) << target;
        EXPECT_EQ(res->body, "unauthorized") << target;
    }
    // A foreign Host is refused before the route, whatever the library thinks
    // of the rest of the request.
    auto res = get("/qelvo-asset/" + key + "%0A", {{"Host", "evil.example"}, {"Range", "bytes=x"}});
    ASSERT_TRUE(res);
    // get() added the good token, so this refusal is not about the token.
    EXPECT_EQ(res->status, 403);
}

TEST_F(AssetRoute, RequestsTheLibraryCouldNotReadAreRefusedWhateverTheyName) {
    const auto key = save_image(studio_.storage(), std::string_view("img"), "png").key();
    const std::string port = std::to_string(bridge_->port());
    // Both headers a request needs to be let in, shared by the cases below so that their refusals
    // cannot be blamed on missing access.
    const std::string access = "Host: 127.0.0.1:" + port + "\r\nAuthorization: Bearer t0ken\r\n";
    // Keeps only the status line, the part of the reply head before the first line break.
    auto status_of = [&](const std::string& request) {
        const std::string head = test::raw_response_head(bridge_->port(), request);
        return head.substr(0, head.find("\r\n"));
    };
    // The request as sent reaches the stored file.
    EXPECT_EQ(status_of("GET /qelvo-asset/" + key + " HTTP/1.1\r\n" + access + "\r\n"),
              "HTTP/1.1 200 OK");
    struct Case {
        std::string request;
        std::string status;
    };
    // The request without access headers gets 400 and not 401, which shows that the bad target is
    // refused before access is looked at. The 9000-character padding goes once into a header and
    // once into the query, giving 431 and 414.
    const std::vector<Case> cases = {
        // A header line too long to read is refused before anything reads
        // the head: the access headers before it admit nothing.
        {"GET /qelvo-asset/" + key + " HTTP/1.1\r\n" + access + "X-Pad: " + std::string(9000, 'a') +
             "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        // A target the library does not take (two "?"): refused before it
        // reads the headers.
        {"GET /qelvo-asset/" + key + "?a?b HTTP/1.1\r\n" + access + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"GET /qelvo-asset/" + key + "?a?b HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        // So is a target too long to read.
        {"GET /qelvo-asset/" + key + "?v=" + std::string(9000, 'v') + " HTTP/1.1\r\n" + access +
             "\r\n",
         "HTTP/1.1 414 URI Too Long"},
    };
    // The label is cut to 80 characters to keep the long padding out of the failure message.
    for (const auto& c : cases)
        EXPECT_EQ(status_of(c.request), c.status) << c.request.substr(0, 80);
}

}  // namespace
}  // namespace qelvo
