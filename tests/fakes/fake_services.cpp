#include "fakes/fake_services.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vips/vips8>

#include "process.h"
#include "providers/endpoints.h"
#include "shell/connection_threads.h"
#include "util/text.h"

namespace qelvo::fakes {
namespace {

// Sizes are compared first because std::equal reads as many characters from b as a has. The casts
// matter too: std::tolower is undefined for a negative char, which bytes above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// httplib adds these to the request headers itself; they were never sent.
bool is_pseudo_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// httplib hands handlers no socket, so find the connection by its two ports
// and shut it down: the client then sees the connection closed with nothing
// (or nothing more) sent.
void drop_connection(int server_port, int remote_port) {
    // With an error code the iterator does not throw when the directory cannot be opened; the loop
    // is then empty and no connection is dropped.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = 0;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        // Both ports must match. The listening socket has the same local port but no peer, so
        // getpeername rules it out; a client socket in this same process has the two ports the
        // other way round and is passed over. Descriptors that are not sockets fail at
        // getsockname.
        sockaddr_in local{}, peer{};
        socklen_t llen = sizeof local, plen = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != server_port) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
        if (ntohs(peer.sin_port) != remote_port) continue;
        ::shutdown(fd, SHUT_RDWR);
        // The descriptor is shut down but not closed, because httplib still owns it and closes it
        // when the handler is done.
        return;
    }
}

// An ASCII full stop does not end a sentence, so "3.5" stays whole; the ideographic full stop and
// the full-width exclamation and question marks do.
bool is_sentence_end(char32_t cp) {
    return cp == U'\n' || cp == U'!' || cp == U'?' || cp == U'\u3002' || cp == U'\uFF01' ||
           cp == U'\uFF1F';
}

// The reverse of route_name(). An unknown name throws, which the control routes turn into a 400.
Route route_from_name(const std::string& name) {
    if (name == "chat") return Route::Chat;
    if (name == "images") return Route::Images;
    if (name == "download") return Route::Download;
    if (name == "tts") return Route::Tts;
    throw std::invalid_argument("unknown route " + name);
}

json to_json(const RecordedRequest& r) {
    // Headers become an object keyed by the name as sent, so of several headers with the same name
    // the last value is kept, while RecordedRequest::header() returns the first.
    json headers = json::object();
    for (const auto& [k, v] : r.headers) headers[k] = v;
    return {{"method", r.method}, {"path", r.path}, {"headers", headers}, {"body", r.body}};
}

// Guards the process environment: use_for_studio writes it on the test's
// thread while the server's threads may be starting an ffmpeg child with it.
std::mutex& environment_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

const char* route_name(Route route) {
    switch (route) {
        case Route::Chat:
            return "chat";
        case Route::Images:
            return "images";
        case Route::Download:
            return "download";
        case Route::Tts:
            return "tts";
    }
    // Reached for a value that no case names.
    return "?";
}

bool RecordedRequest::has_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return true;
    return false;
}

// A missing header and one with an empty value both give an empty string; has_header() tells them
// apart.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return "";
}

// A body that is not JSON gives a discarded value instead of an exception, so callers test
// is_object() before they look inside.
json RecordedRequest::json_body() const { return json::parse(body, nullptr, false); }

// The order matters: the image and the routes are set before the accept thread starts, so no
// request can meet a half-built server and no lock is needed here. Port 0 takes a free port; a
// fixed port that cannot be bound becomes -1 and throws before there is a thread to join.
FakeServices::FakeServices(int port) : server_(std::make_unique<httplib::Server>()) {
    image_bytes_ = png_bytes(64, 48);
    image_type_ = "image/png";
    // Delayed answers hold a thread each: a thread per connection, as the
    // bridge has, so that any number of calls can wait at once.
    server_->new_task_queue = [] { return new ConnectionThreads; };
    // Every client call uses a fresh connection: close after each answer.
    server_->set_keep_alive_max_count(1);
    install_routes();
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                      : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("fake services: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The socket listens already; wait for the accept loop so that stop()
    // cannot come before it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServices::~FakeServices() {
    {
        // The flag is set under the mutex so that a handler in apply() cannot check it, miss the
        // notification and then sleep on. Waking the delayed handlers comes before the stop and
        // join, or they would sit out their full delay.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeServices::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
// The bases differ because the client adds the rest of the path: base plus rest must give a path
// registered in install_routes().
std::string FakeServices::ark_base() const { return origin() + "/api/v3"; }
std::string FakeServices::tts_base() const { return origin(); }
std::string FakeServices::file_url(std::string_view name) const {
    return origin() + "/files/" + std::string(name);
}

// Sets the addresses twice: directly for calls made in this process, and as environment variables,
// which processes started afterwards inherit.
void FakeServices::use_for_studio() const {
    set_service_bases({ark_base(), tts_base()});
    std::lock_guard lock(environment_mutex());
    ::setenv("QELVO_ARK_BASE_URL", ark_base().c_str(), 1);
    ::setenv("QELVO_TTS_BASE_URL", tts_base().c_str(), 1);
}

// Answers queue up per route, and each request to that route takes one from the front. They go
// before a responder.
void FakeServices::enqueue(Route route, Answer answer) {
    std::lock_guard lock(mutex_);
    queued_[route].push_back(std::move(answer));
}

// The responder stays in force until it is replaced or reset() is called. An empty function brings
// the built-in answer back, since handle() tests it before the call.
void FakeServices::respond_with(Route route,
                                std::function<Answer(const RecordedRequest&)> responder) {
    std::lock_guard lock(mutex_);
    responders_[route] = std::move(responder);
}

// Changes the built-in download answer, which is the same for every name under /files/.
void FakeServices::set_image(std::string bytes, std::string content_type) {
    std::lock_guard lock(mutex_);
    image_bytes_ = std::move(bytes);
    image_type_ = std::move(content_type);
}

void FakeServices::reset() {
    // The image is encoded before the lock is taken, so requests are not held up by it.
    // image_counter_ is left running, so default image URLs given out after a reset differ from
    // those before it.
    std::string png = png_bytes(64, 48);
    std::lock_guard lock(mutex_);
    queued_.clear();
    responders_.clear();
    recorded_.clear();
    image_bytes_ = std::move(png);
    image_type_ = "image/png";
}

// Returns copies in the order the requests were recorded, across all routes, so the result stays
// valid while the server goes on recording.
std::vector<RecordedRequest> FakeServices::requests() const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& [route, r] : recorded_) out.push_back(r);
    return out;
}

std::vector<RecordedRequest> FakeServices::requests(Route route) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& [rt, r] : recorded_)
        if (rt == route) out.push_back(r);
    return out;
}

Answer FakeServices::chat_reply(const std::string& content) {
    // Gives {"choices":[{"message":{"role":"assistant","content":...}}]}, with the content as a
    // plain string even when it holds JSON itself.
    json body = {
        {"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
    return {.body = body.dump()};
}

Answer FakeServices::image_reply(const std::string& url) {
    json body = {{"data", json::array({{{"url", url}}})}};
    return {.body = body.dump()};
}

Answer FakeServices::tts_reply(
    const std::string& audio, double duration, const std::string& text,
    const std::vector<std::tuple<std::string, int64_t, int64_t>>& sentences) {
    // Each tuple is text, start and end. default_tts_reply() gives these times in milliseconds but
    // the duration in seconds. The audio goes in as base64 because a JSON string cannot hold raw
    // bytes.
    json list = json::array();
    for (const auto& [t, start, end] : sentences)
        list.push_back({{"text", t}, {"start_time", start}, {"end_time", end}});
    json body = {{"code", 0},
                 {"audio", base64(audio)},
                 {"duration", duration},
                 {"subtitle", {{"text", text}, {"sentences", list}}}};
    return {.body = body.dump()};
}

// Cuts the prompt into sentences of one second each, whatever their length. "你好。再见" gives 你好。 at 0
// to 1000 and 再见 at 1000 to 2000, with 2.0 seconds of audio. Each end mark closes a piece, so
// "Wait?!" makes two sentences, "Wait?" and "!".
Answer FakeServices::default_tts_reply(const std::string& text_prompt) {
    std::vector<std::tuple<std::string, int64_t, int64_t>> sentences;
    std::string piece;
    auto close = [&] {
        std::string t(text::trim(piece));
        piece.clear();
        // Pieces of nothing but white space, such as the one from a blank line, take no time slot.
        if (t.empty()) return;
        const auto i = static_cast<int64_t>(sentences.size());
        sentences.emplace_back(t, i * 1000, (i + 1) * 1000);
    };
    for (text::CodePoint c : text::code_points(text_prompt)) {
        piece += c.bytes;
        if (is_sentence_end(c.cp)) close();
    }
    // Closes the text after the last end mark, if there is any.
    close();
    // A prompt without sentences still gets one second of audio, so mp3_bytes() is not asked for a
    // length of zero.
    const auto millis = static_cast<int64_t>(std::max<size_t>(sentences.size(), 1)) * 1000;
    return tts_reply(mp3_bytes(millis), static_cast<double>(millis) / 1000.0, text_prompt,
                     sentences);
}

std::string FakeServices::png_bytes(int width, int height) {
    static std::once_flag once;
    // libvips must be initialised before its first use, and several servers or threads may get
    // here at once. If the initialisation throws, the flag stays unset and the next call tries
    // again.
    std::call_once(once, [] {
        if (VIPS_INIT("qelvo_fake_services") != 0) throw std::runtime_error("vips_init failed");
    });
    vips::VImage image =
        vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + 90;
    void* buf = nullptr;
    size_t size = 0;
    image.write_to_buffer(".png", &buf, &size);
    // The buffer belongs to GLib's allocator, so it is copied into the string and released with
    // g_free, not free or delete.
    std::string out(static_cast<const char*>(buf), size);
    g_free(buf);
    return out;
}

std::string FakeServices::mp3_bytes(int64_t millis) {
    // Allocated once and not destroyed, so threads still running at process exit can use it. The
    // environment lock below guards the map as well, and being held while ffmpeg runs, it lets one
    // encoding run at a time.
    static std::map<int64_t, std::string>* cache = new std::map<int64_t, std::string>;
    // The environment goes to the ffmpeg child: read it under the lock that
    // use_for_studio writes it under.
    std::lock_guard lock(environment_mutex());
    if (auto it = cache->find(millis); it != cache->end()) return it->second;
    // ffmpeg takes seconds: 2000 milliseconds become "2.000000".
    const std::string seconds = std::to_string(static_cast<double>(millis) / 1000.0);
    ProcessOptions options;
    options.capture_stdout = true;
    ProcessResult r = run_process(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=24000:duration=" + seconds, "-af", "volume=0.1", "-ac",
         "1", "-c:a", "libmp3lame", "-b:a", "32k", "-f", "mp3", "-"},
        options);
    // A failed run throws before anything is cached, so a later call with the same length runs
    // ffmpeg again.
    if (!r.started || r.exit_code != 0 || r.stdout_text.empty())
        throw std::runtime_error("fake services: ffmpeg failed: " + r.stderr_text);
    return cache->emplace(millis, std::move(r.stdout_text)).first->second;
}

std::string FakeServices::base64(std::string_view bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Three bytes make 24 bits, read as four 6-bit indexes into the alphabet. "Man" is 0x4D616E,
    // giving 19, 22, 5 and 46, which is "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                     (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    // One byte left over fills two characters and is padded with two signs: "M" gives "TQ==". Two
    // bytes fill three: "Ma" gives "TWE=". With nothing left, neither branch runs and no padding
    // is added.
    if (bytes.size() - i == 1) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        uint32_t v =
            (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

void FakeServices::install_routes() {
    using httplib::Request;
    using httplib::Response;
    // The request and response travel to handle() as untyped pointers and are cast back there, so
    // the types on both sides must stay the same.
    auto on = [this](Route route) {
        return [this, route](const Request& req, Response& res) { handle(route, &req, &res); };
    };
    server_->Post("/api/v3/chat/completions", on(Route::Chat));
    server_->Post("/api/v3/images/generations", on(Route::Images));
    server_->Get("/files/.*", on(Route::Download));
    server_->Post("/api/v3/tts/create", on(Route::Tts));

    // Only "route" is required; the other fields have defaults, so {"route":"chat"} queues a 200
    // with an empty JSON-typed body. The control routes do not go through handle(), so they are
    // neither recorded nor answered from the queues.
    server_->Post("/__fake/enqueue", [this](const Request& req, Response& res) {
        json j = json::parse(req.body, nullptr, false);
        if (!j.is_object() || !j.contains("route")) {
            res.status = 400;
            return;
        }
        Answer a;
        a.status = j.value("status", 200);
        a.body = j.value("body", "");
        a.content_type = j.value("content_type", "application/json");
        a.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
        a.drop = j.value("drop", false);
        a.cut_body = j.value("cut_body", false);
        a.default_body = j.value("default_body", false);
        if (j.contains("headers") && j["headers"].is_object())
            for (const auto& [k, v] : j["headers"].items())
                if (v.is_string()) a.headers.emplace_back(k, v.get<std::string>());
        // Reading the name is inside the try as well, so a route that is not a string gets a 400
        // like an unknown one.
        try {
            enqueue(route_from_name(j["route"].get<std::string>()), std::move(a));
        } catch (const std::exception&) {
            res.status = 400;
            return;
        }
        res.set_content("{}", "application/json");
    });
    server_->Post("/__fake/image", [this](const Request& req, Response& res) {
        std::string type = req.get_header_value("Content-Type");
        set_image(req.body, type.empty() ? "image/png" : type);
        res.set_content("{}", "application/json");
    });
    server_->Post("/__fake/reset", [this](const Request&, Response& res) {
        reset();
        res.set_content("{}", "application/json");
    });
    server_->Get("/__fake/requests", [this](const Request& req, Response& res) {
        json out = json::array();
        if (req.has_param("route")) {
            Route route;
            try {
                route = route_from_name(req.get_param_value("route"));
            } catch (const std::exception&) {
                res.status = 400;
                return;
            }
            for (const auto& r : requests(route)) out.push_back(to_json(r));
        } else {
            for (const auto& r : requests()) out.push_back(to_json(r));
        }
        res.set_content(out.dump(), "application/json");
    });
}

void FakeServices::handle(Route route, const void* raw_req, void* raw_res) {
    const auto& req = *static_cast<const httplib::Request*>(raw_req);
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [k, v] : req.headers)
        if (!is_pseudo_header(k)) rec.headers.emplace_back(k, v);
    rec.body = req.body;

    std::optional<Answer> answer;
    std::function<Answer(const RecordedRequest&)> responder;
    int image_number = 0;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the answer is chosen or delayed, so a test can see a request while its
        // caller is still waiting.
        recorded_.emplace_back(route, rec);
        auto& queue = queued_[route];
        if (!queue.empty()) {
            answer = std::move(queue.front());
            queue.pop_front();
        } else if (auto it = responders_.find(route); it != responders_.end()) {
            responder = it->second;
        }
        // Counts requests on all four routes, not just image ones: on a new server, a chat call
        // followed by an image call yields image-2.png. The numbers are unique but may have gaps.
        image_number = ++image_counter_;
    }
    // A queued "default" answer only delays what the route would say anyway.
    std::chrono::milliseconds delay{0};
    // Only the delay is kept from such an answer; its status, body, headers and drop or cut flags
    // are discarded.
    if (answer && answer->default_body) {
        delay = answer->delay;
        answer.reset();
    }
    // Called on a copy and without the lock, so a slow responder does not block other requests and
    // it may itself call enqueue() or requests().
    if (!answer && responder) answer = responder(rec);
    if (!answer) {
        switch (route) {
            case Route::Chat:
                answer = chat_reply(default_chat_content);
                break;
            case Route::Images:
                answer = image_reply(file_url("image-" + std::to_string(image_number) + ".png"));
                break;
            case Route::Download: {
                // The lock above was released at the end of its block, so it can be taken again.
                // The bytes are copied under it, so set_image() cannot change them halfway.
                std::lock_guard lock(mutex_);
                answer = Answer{.body = image_bytes_, .content_type = image_type_};
                break;
            }
            case Route::Tts: {
                json body = rec.json_body();
                std::string prompt;
                if (body.is_object() && body.contains("text_prompt") &&
                    body["text_prompt"].is_string())
                    prompt = body["text_prompt"].get<std::string>();
                answer = default_tts_reply(prompt);
                break;
            }
        }
    }
    // Without a queued delay, a delay set by the responder itself is left as it is.
    if (delay.count() > 0) answer->delay = delay;
    apply(*answer, raw_req, raw_res);
}

void FakeServices::apply(const Answer& answer, const void* raw_req, void* raw_res) {
    const auto& req = *static_cast<const httplib::Request*>(raw_req);
    auto& res = *static_cast<httplib::Response*>(raw_res);
    if (answer.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // The wait gives up mutex_ while it sleeps, so other requests and the test go on. It ends
        // early when the destructor sets stopping_, and the answer is then carried out at once.
        stopping_cv_.wait_for(lock, answer.delay, [this] { return stopping_; });
    }
    if (answer.drop) {
        drop_connection(port_, req.remote_port);
        return;
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k.c_str(), v);
    if (answer.cut_body) {
        // The provider runs after this function has returned, so the lambda shares ownership of
        // the body. An empty body is replaced by 64 characters to have something to cut.
        auto body =
            std::make_shared<std::string>(answer.body.empty() ? std::string(64, 'x') : answer.body);
        res.set_content_provider(body->size(), answer.content_type,
                                 [body](size_t, size_t, httplib::DataSink& sink) {
                                     // The full size was announced but half is written, 32 of 64
                                     // bytes for the filler. Returning false makes httplib give up
                                     // on the connection, so the client sees the body end too
                                     // soon.
                                     sink.write(body->data(), body->size() / 2);
                                     return false;
                                 });
        return;
    }
    res.set_content(answer.body, answer.content_type);
}

}  // namespace qelvo::fakes
