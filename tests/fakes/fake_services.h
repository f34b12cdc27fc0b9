#pragma once
// FakeServices: one local HTTP server that stands in for every outside AI
// service, for the gtest suites (in-process) and for the browser tests (the
// `qelvo_fake_services` program). It speaks
//
//   POST /api/v3/chat/completions     the model API's chat       Route::Chat
//   POST /api/v3/images/generations   the model API's images     Route::Images
//   GET  /files/<name>                the picture download       Route::Download
//   POST /api/v3/tts/create           the speech service         Route::Tts
//
// and records every request to those routes (method, path, headers, raw body).
//
// In a test:
//
//   test::Studio studio;
//   fakes::FakeServices fake;
//   fake.use_for_studio();                      // service bases -> this fake
//   fake.enqueue(fakes::Route::Chat, fakes::FakeServices::chat_reply("你好"));
//   fake.enqueue(fakes::Route::Images, {.status = 401, .body = R"({"error":{}})"});
//   fake.enqueue(fakes::Route::Tts, {.delay = std::chrono::seconds(5)});  // with a short
//                                               // http::set_timeout_scale: a time-out
//   fake.enqueue(fakes::Route::Chat, {.drop = true});      // closed without any answer
//   fake.enqueue(fakes::Route::Download, {.cut_body = true});  // head, then half a body
//   ... run the code under test ...
//   auto reqs = fake.requests(fakes::Route::Chat);
//   EXPECT_EQ(reqs[0].body, R"({"messages":[...]...})");
//   EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k");
//
// Answering: each request takes the first answer queued for its route
// (enqueue); when none is queued, the route's responder answers
// (respond_with replaces it; reset restores the defaults). The defaults:
//   Chat      200 {"choices":[{"message":{"content":"<default_chat_content>","role":"assistant"}}]}
//   Images    200 {"data":[{"url":"<origin>/files/image-<n>.png"}]}
//   Download  200 the current image bytes (set_image; default a real 64x48 PNG)
//   Tts       200 a real reply for the request's text_prompt: one sentence per
//             piece ending in 。！？!? or a line feed, 1000 ms each, "audio" the
//             Base64 of real MP3 audio of that length (made by ffmpeg),
//             "duration" the length in seconds, "code" 0.
//
// The standalone program listens on --port (0: any), prints one line
// "FAKE_READY http://127.0.0.1:<port>" and serves the same routes, plus
// control routes for scripts:
//   POST /__fake/enqueue    {"route":"chat|images|download|tts","status":200,
//                            "body":"…","content_type":"…","delay_ms":0,
//                            "drop":false,"cut_body":false,"headers":{"Location":"…"},
//                            "default_body":false}   (true: the default answer, delayed)
//   POST /__fake/image      the raw body becomes the download's bytes
//                           (its Content-Type header the download's type)
//   POST /__fake/reset
//   GET  /__fake/requests[?route=chat]   [{"method","path","headers":{…},"body"}]
// Point the studio at it with QELVO_ARK_BASE_URL=<origin>/api/v3 and
// QELVO_TTS_BASE_URL=<origin>.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "json.h"

namespace httplib {
class Server;
}

namespace qelvo::fakes {

enum class Route { Chat, Images, Download, Tts };

const char* route_name(Route route);  // "chat", "images", "download", "tts"

// One scripted answer.
struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // extra, e.g. {"Location", url}
    std::chrono::milliseconds delay{0};                        // wait before anything is sent
    bool drop = false;          // close the connection without sending anything
    bool cut_body = false;      // send the head and half the body, then close
    bool default_body = false;  // answer as the route's default would, after `delay`
};

struct RecordedRequest {
    std::string method;                                        // "GET", "POST"
    std::string path;                                          // without the query
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;                                          // raw bytes

    bool has_header(std::string_view name) const;     // name compared case-insensitively
    std::string header(std::string_view name) const;  // "" when absent
    json json_body() const;                           // discarded value when the body is not JSON
};

class FakeServices {
public:
    explicit FakeServices(int port = 0);  // 127.0.0.1; 0 picks a free port
    ~FakeServices();
    FakeServices(const FakeServices&) = delete;
    FakeServices& operator=(const FakeServices&) = delete;

    int port() const { return port_; }
    std::string origin() const;    // "http://127.0.0.1:<port>"
    std::string ark_base() const;  // origin() + "/api/v3"
    std::string tts_base() const;  // origin()
    // The studio in this process (set_service_bases) and child processes
    // started later (QELVO_ARK_BASE_URL / QELVO_TTS_BASE_URL) use this fake.
    void use_for_studio() const;

    void enqueue(Route route, Answer answer);
    void respond_with(Route route, std::function<Answer(const RecordedRequest&)> responder);
    void set_image(std::string bytes, std::string content_type = "image/png");
    // Default responders and image, no queued answers, no recorded requests.
    void reset();

    std::vector<RecordedRequest> requests() const;  // all routes, in arrival order
    std::vector<RecordedRequest> requests(Route route) const;
    size_t count(Route route) const { return requests(route).size(); }

    // A download URL on this fake.
    std::string file_url(std::string_view name = "picture.png") const;

    // Answer builders.
    static Answer chat_reply(const std::string& content);
    static Answer image_reply(const std::string& url);
    // A speech reply: audio as Base64, the duration, and the subtitle
    // {"text": text, "sentences": [{"text","start_time","end_time"}]}.
    static Answer tts_reply(
        const std::string& audio, double duration, const std::string& text,
        const std::vector<std::tuple<std::string, int64_t, int64_t>>& sentences);
    // The default speech answer for a text (see above).
    static Answer default_tts_reply(const std::string& text_prompt);

    static constexpr const char* default_chat_content = "{\"ok\":true}";

    // Real media for answers: a PNG drawn by libvips, MP3 audio encoded by
    // ffmpeg (a quiet 440 Hz tone, mono, 24 kHz; cached per length).
    static std::string png_bytes(int width, int height);
    static std::string mp3_bytes(int64_t millis);
    static std::string base64(std::string_view bytes);

private:
    void install_routes();
    void handle(Route route, const void* req, void* res);
    void apply(const Answer& answer, const void* req, void* res);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::map<Route, std::deque<Answer>> queued_;
    std::map<Route, std::function<Answer(const RecordedRequest&)>> responders_;
    std::vector<std::pair<Route, RecordedRequest>> recorded_;
    std::string image_bytes_;
    std::string image_type_;
    int image_counter_ = 0;
};

}  // namespace qelvo::fakes
