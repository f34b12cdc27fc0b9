#include "shell/bridge.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <brotli/decode.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "args_scanner.h"
#include "embedded.h"
#include "services/export.h"
#include "services/storage.h"
#include "shell/allocator.h"
#include "shell/http_connection.h"
#include "shell/multipart.h"
#include "shell/plugins.h"
#include "util/ids.h"

namespace qelvo {

namespace {

constexpr const char* kCookieName = "qelvo_token";
constexpr const char* kShellCookieName = "qelvo_shell";

struct ShellServices {
    std::mutex mutex;
    std::map<std::string, ShellService, std::less<>> services;
};

ShellServices& shell_services() {
    static ShellServices* s = new ShellServices;
    return *s;
}

std::optional<ShellService> find_shell_service(std::string_view name) {
    auto& s = shell_services();
    std::lock_guard lock(s.mutex);
    auto it = s.services.find(name);
    if (it == s.services.end()) return std::nullopt;
    return it->second;
}

const char* mime_for(std::string_view path) {
    auto dot = path.rfind('.');
    auto ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

std::optional<std::string> brotli_decode(std::string_view in) {
    std::string out;
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    size_t avail_in = in.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buf[65536];
        size_t avail_out = sizeof buf;
        uint8_t* next_out = buf;
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                          nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

// Path, path + ".html", path + "/index.html", then the root page.
std::optional<embedded::File> resolve_page(const std::string& path) {
    const auto table = embedded::web_assets();
    for (const auto& candidate : {path, path + ".html", path + "/index.html"})
        if (auto f = embedded::find(table, candidate)) return f;
    return embedded::find(table, "/index.html");
}

std::string_view cookie_value(std::string_view cookies, std::string_view name) {
    while (!cookies.empty()) {
        auto end = cookies.find(';');
        auto part = cookies.substr(0, end);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name &&
            part[name.size()] == '=')
            return part.substr(name.size() + 1);
        if (end == std::string_view::npos) break;
        cookies.remove_prefix(end + 1);
    }
    return {};
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Pieces of a streamed reply: large enough that the per-write poll of the
// library costs nothing, small enough to stay out of the memory figures.
constexpr size_t kReplyPiece = 256 * 1024;

// Whether the request's Accept header names application/octet-stream.
bool wants_raw_bytes(const httplib::Request& req) {
    const std::string header = req.get_header_value("Accept");
    std::string_view accept = header;
    while (!accept.empty()) {
        auto end = accept.find(',');
        auto range = accept.substr(0, end);
        range = range.substr(0, range.find(';'));
        while (!range.empty() && (range.front() == ' ' || range.front() == '\t'))
            range.remove_prefix(1);
        while (!range.empty() && (range.back() == ' ' || range.back() == '\t'))
            range.remove_suffix(1);
        std::string lower(range);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == "application/octet-stream") return true;
        if (end == std::string_view::npos) break;
        accept.remove_prefix(end + 1);
    }
    return false;
}

// RFC 8187 ext-value: every byte outside attr-char percent-encoded.
std::string content_disposition(std::string_view filename) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "attachment; filename*=UTF-8''";
    for (unsigned char c : filename) {
        if (std::isalnum(c) ||
            std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A file reply goes out in pieces: as the raw bytes when the client asks for
// them, else as its JSON record written from the bytes as it is sent.
void send_download(httplib::Response& res, const httplib::Request& req,
                   std::shared_ptr<const ExportOut> file) {
    res.status = 200;
    if (wants_raw_bytes(req)) {
        res.set_header("Content-Disposition", content_disposition(file->filename));
        if (file->data.empty()) {
            res.set_content("", "application/octet-stream");
            return;
        }
        const size_t size = file->data.size();
        res.set_content_provider(size, "application/octet-stream",
                                 [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                     return sink.write(file->data.data() + offset,
                                                       std::min(length, kReplyPiece));
                                 });
        return;
    }
    auto writer = std::make_shared<ExportOutJson>(*file);
    auto piece = std::make_shared<std::string>(kReplyPiece, '\0');
    res.set_content_provider(writer->size(), "application/json; charset=utf-8",
                             [file, writer, piece](size_t, size_t length, httplib::DataSink& sink) {
                                 const size_t n =
                                     writer->read(piece->data(), std::min(length, piece->size()));
                                 return n > 0 && sink.write(piece->data(), n);
                             });
}

void send_outcome(httplib::Response& res, const httplib::Request& req, Outcome outcome) {
    if (outcome.kind == Outcome::Resolved && outcome.download) {
        send_download(res, req, std::move(outcome.download));
        return;
    }
    res.status = outcome.kind == Outcome::Resolved ? 200 : 400;
    res.body = std::move(outcome.body);
    res.set_header("Content-Type", "application/json; charset=utf-8");
}

// The longest request body the bridge reads, whatever its framing.
constexpr size_t kBodyLimit = 512u * 1024 * 1024;
// The most JSON text a call's arguments hold in memory beside the bytes of
// byte arrays, which go to spool files as they arrive. A long script is a
// few megabytes; parsed and decoded, the text is held several times over.
constexpr size_t kJsonLimit = 16u * 1024 * 1024;

// What a call holds in memory, at most, for each byte of JSON text it reads:
// the text, its parse, the decoded arguments, the command's copies (the
// database's among them) and a reply that echoes it, as create_project's
// does. Measured by bench/body_memory.py: 8.4 at most (update_shot and
// create_project; a string alone 4, a number 7).
constexpr size_t kHeldPerTextByte = 9;

// The studio's budget of what request bodies hold, all calls together: one
// call at the JSON cap fits beside the everyday room, and what the budget
// leaves of the 256 MiB the README promises is for what it does not count:
// the workers' buffers and stacks, the pieces of uploads on their way to a
// spool file, the database's caches. A call waits 10 s at most for room.
constexpr size_t kEverydayRoom = 16u * 1024 * 1024;
constexpr BodyBudget::Limits kStudioBodyBudget{kHeldPerTextByte * kJsonLimit + kEverydayRoom,
                                               kEverydayRoom, 256 * 1024, std::chrono::seconds(10)};

// What a call that holds `text` bytes of JSON text reserves.
size_t held_estimate(size_t text) { return kHeldPerTextByte * text; }

using PartStart = std::function<void(const std::string& name)>;
using PartData = std::function<bool(std::string_view data)>;  // false: stop
// Why a request's body could not be read whole: the status and the reason.
struct BodyFault {
    int status;
    std::string reason;
};

BodyFault too_much_json() {
    return {413, "the JSON arguments are longer than the limit of " + std::to_string(kJsonLimit) +
                     " bytes"};
}

BodyFault too_many_values() {
    return {413, "the JSON arguments hold more than the limit of " +
                     std::to_string(kMaxJsonValues) + " values"};
}

BodyFault studio_busy() {
    return {503,
            "the studio is busy: the calls in progress hold the memory that request bodies may "
            "take; send this call again later"};
}

// Hands a request's body on as it arrives, straight from the connection in
// large pieces: a multipart/form-data body part by part (`start` with a
// part's name, then `data` with its content), any other body through `data`
// alone. `data` returns false to stop reading, when it takes no more (its
// own fault is then the answer). When the body was cut short, or is not a
// whole form, what was handed on may be cut short too, and the fault says
// what was wrong.
std::optional<BodyFault> read_body(const httplib::Request& req, const PartStart& start,
                                   const PartData& data) {
    const bool multipart = req.is_multipart_form_data();
    bool stopped = false;  // by `data`
    std::optional<MultipartReader> form;
    if (multipart) {
        if (auto boundary = multipart_boundary(req.get_header_value("Content-Type")))
            form.emplace(*boundary, start, [&](std::string_view piece) {
                if (!stopped && !data(piece)) stopped = true;
            });
    }
    auto feed = [&](std::string_view piece) {
        if (form) return form->feed(piece) && !stopped;
        if (!multipart) stopped = !data(piece);
        return !stopped;
    };
    if (RequestBody* body = current_body(req)) {
        switch (body->read(feed)) {
            case RequestBody::End::Whole:
                // The form's reader holds back what it could not read yet.
                if (form) form->finish();
                break;
            case RequestBody::End::Stopped:  // by `data`, or a form that is not one
                break;
            case RequestBody::End::CutShort:
                if (auto length = body->length())
                    return BodyFault{400, "the body ended after " +
                                              std::to_string(body->received()) + " of its " +
                                              std::to_string(*length) + " bytes"};
                return BodyFault{400, "the chunked body ended after " +
                                          std::to_string(body->received()) +
                                          " bytes, before its end"};
            case RequestBody::End::Broken:
                return BodyFault{400, "the chunked framing is broken: " + body->fault()};
            case RequestBody::End::TooLarge:
                return BodyFault{413, body->fault()};
            case RequestBody::End::TooSlow:
                return BodyFault{408, body->fault()};
        }
    }
    if (stopped) return std::nullopt;  // `data`'s own fault is the answer
    if (multipart && !form)
        return BodyFault{400, "multipart/form-data without a boundary parameter"};
    if (form && !form->complete()) return BodyFault{400, std::string(form->fault())};
    return std::nullopt;
}

Outcome body_rejection(std::string_view command, std::string_view fault) {
    return {Outcome::Rejected, dump(json("invalid request body for command `" +
                                         std::string(command) + "`: " + std::string(fault)))};
}

// A body the bridge does not read whole is answered with its fault, and
// the connection ends.
void send_body_fault(httplib::Response& res, const httplib::Request& req, std::string_view command,
                     const BodyFault& fault) {
    send_outcome(res, req, body_rejection(command, fault.reason));
    res.status = fault.status;
    close_after_reply(res);
}

// The whole need of a body read as JSON text, when its length says it: it
// is reserved before anything is read, so that the call never waits while
// it holds memory.
std::optional<size_t> known_text(const httplib::Request& req) {
    if (req.is_multipart_form_data()) return std::nullopt;
    if (RequestBody* body = current_body(req))
        if (auto length = body->length()) return std::min<uint64_t>(*length, kJsonLimit);
    return std::nullopt;
}

// Reads a command's arguments from the request as they arrive. A JSON body
// is the argument object; a multipart/form-data body holds it in the part
// `args`, and a byte argument (the upload's `bytes`) as a file part of that
// name, which goes straight into its buffer. Other parts are ignored, as
// extra keys are. The JSON text held is reserved from the budget as it
// grows (`held`); what the call reserves beyond it goes back once the body
// is read.
std::optional<BodyFault> read_arguments(const httplib::Request& req, ArgumentReader& args,
                                        BodyBudget::Reservation& held) {
    if (RequestBody* body = current_body(req))
        if (auto length = body->length()) args.size_hint(static_cast<size_t>(*length));
    if (auto text = known_text(req))
        if (!held.grow_to(held_estimate(*text))) return studio_busy();
    bool in_args = !req.is_multipart_form_data();
    std::optional<BodyFault> refused;
    ByteSink* file = nullptr;
    auto fault = read_body(
        req,
        [&](const std::string& name) {
            in_args = name == "args";
            file = in_args ? nullptr : args.file_part(name);
        },
        [&](std::string_view data) {
            if (refused) return false;
            if (in_args) {
                args.feed(data);
                if (args.too_many_values())
                    refused = too_many_values();
                else if (args.text_size() > kJsonLimit)
                    refused = too_much_json();
                else if (!held.grow_to(held_estimate(args.text_size())))
                    refused = studio_busy();
            } else if (file) {
                file->append(data);
            }
            return !refused;
        });
    if (refused) return refused;
    if (!fault) held.shrink_to(held_estimate(args.text_size()));
    return fault;
}

// The whole argument text, for the shell services (small JSON only), held
// as read_arguments holds its text.
std::optional<BodyFault> read_text_arguments(const httplib::Request& req, std::string& text,
                                             BodyBudget::Reservation& held) {
    if (auto known = known_text(req))
        if (!held.grow_to(held_estimate(*known))) return studio_busy();
    bool in_args = !req.is_multipart_form_data();
    JsonValueCounter values;
    std::optional<BodyFault> refused;
    auto fault = read_body(
        req, [&](const std::string& name) { in_args = name == "args"; },
        [&](std::string_view data) {
            if (in_args) {
                text.append(data);
                values.feed(data);
            }
            if (values.count() > kMaxJsonValues)
                refused = too_many_values();
            else if (text.size() > kJsonLimit)
                refused = too_much_json();
            else if (!held.grow_to(held_estimate(text.size())))
                refused = studio_busy();
            return !refused;
        });
    if (refused) return refused;
    if (!fault) held.shrink_to(held_estimate(text.size()));
    return fault;
}

// A long reply goes out after the handler has returned: it is sent from a
// text that keeps the part of the call's reservation that covers it until
// it is out (or the connection ends), so that replies waiting for a slow
// reader cannot pile up beside the budget. The rest of the reservation goes
// back with the handler.
void hold_until_sent(httplib::Response& res, BodyBudget::Reservation held) {
    if (res.body.size() < kReplyPiece) return;  // a file's reply (a provider) among them
    held.shrink_to(res.body.size());
    auto text = std::make_shared<std::string>(std::move(res.body));
    auto kept = std::make_shared<BodyBudget::Reservation>(std::move(held));
    res.body.clear();
    const std::string type = res.get_header_value("Content-Type");
    res.headers.erase("Content-Type");
    res.set_content_provider(
        text->size(), type,
        [text](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(text->data() + offset, std::min(length, kReplyPiece));
        },
        [kept](bool) {});
}

// Whether the request comes with a body, as the server framed it.
bool has_body(const httplib::Request& req) { return current_body(req) != nullptr; }

}  // namespace

bool register_shell_service(std::string name, ShellService service) {
    auto& s = shell_services();
    std::lock_guard lock(s.mutex);
    s.services[std::move(name)] = std::move(service);
    return true;
}

std::string new_token() { return new_hex_id(); }

struct Bridge::Impl {
    const AppState* state;
    Dispatcher dispatcher;
    BridgeOptions options;
    BodyBudget body_budget;  // outlives the server's requests
    HttpServer server;
    int port = 0;

    Impl(const AppState* s, BridgeOptions o)
        : state(s),
          dispatcher(s),
          options(std::move(o)),
          body_budget(options.body_budget.value_or(kStudioBodyBudget)) {
        if (options.token.empty()) options.token = new_token();
    }

    bool host_allowed(const httplib::Request& req) const {
        const std::string host = req.get_header_value("Host");
        const std::string p = std::to_string(port);
        return host == "127.0.0.1:" + p || host == "localhost:" + p;
    }

    bool origin_allowed(const httplib::Request& req) const {
        if (!req.has_header("Origin")) return true;
        const std::string origin = req.get_header_value("Origin");
        const std::string p = std::to_string(port);
        return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
    }

    bool token_ok(const httplib::Request& req) const {
        const std::string auth = req.get_header_value("Authorization");
        if (auth.rfind("Bearer ", 0) == 0 && equal_constant_time(auth.substr(7), options.token))
            return true;
        const std::string cookies = req.get_header_value("Cookie");
        return equal_constant_time(cookie_value(cookies, kCookieName), options.token);
    }

    bool from_window(const httplib::Request& req) const {
        return !options.shell_secret.empty() &&
               equal_constant_time(cookie_value(req.get_header_value("Cookie"), kShellCookieName),
                                   options.shell_secret);
    }

    // Access check before any route: Host, Origin, then the token. The
    // token may arrive once in the query of a page load; it is then kept
    // in a cookie that scripts cannot read.
    httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res) {
        // A byte range may slice a page that is served, never a refusal (the
        // library would cut its text and say Content-Range).
        auto& ranges = const_cast<httplib::Request&>(req).ranges;
        httplib::Ranges asked = std::exchange(ranges, {});
        if (!host_allowed(req) || !origin_allowed(req)) {
            res.status = 403;
            res.set_content("forbidden", "text/plain");
            close_after_reply(res);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "GET" && req.has_param("token") &&
            equal_constant_time(req.get_param_value("token"), options.token)) {
            trust_connection();
            res.set_header("Set-Cookie", std::string(kCookieName) + "=" + options.token +
                                             "; Path=/; HttpOnly; SameSite=Strict");
            if (!options.shell_secret.empty() && req.has_param("shell") &&
                equal_constant_time(req.get_param_value("shell"), options.shell_secret)) {
                res.headers.emplace("Set-Cookie", std::string(kShellCookieName) + "=" +
                                                      options.shell_secret +
                                                      "; Path=/; HttpOnly; SameSite=Strict");
                res.headers.emplace("Set-Cookie", "qelvo_desktop=1; Path=/; SameSite=Strict");
            }
            // Back to the same page without the token; never to another host.
            std::string to = req.path;
            if (to.empty() || to[0] != '/' || to.rfind("//", 0) == 0 ||
                to.find('\\') != std::string::npos)
                to = "/";
            res.set_redirect(to);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!token_ok(req)) {
            res.status = 401;
            res.set_content("unauthorized", "text/plain");
            close_after_reply(res);
            return httplib::Server::HandlerResponse::Handled;
        }
        trust_connection();
        // Only the command route takes a body: any other request that comes
        // with one is answered before its body is read, and its connection
        // ends.
        if (has_body(req) && !(req.method == "POST" && is_command_path(req.path))) {
            close_after_reply(res);
            const bool post = req.method == "POST";
            res.status = post ? 404 : 405;
            res.set_content(dump(json(post ? "only POST /ipc/<command> takes a body"
                                           : "the method " + req.method +
                                                 " takes no body: only POST /ipc/<command> does")),
                            "application/json; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "GET" || req.method == "HEAD") ranges = std::move(asked);
        return httplib::Server::HandlerResponse::Unhandled;
    }

    // What the route of commands matches (`.` stops at a line break).
    static bool is_command_path(const std::string& path) {
        return path.size() > 5 && path.rfind("/ipc/", 0) == 0 &&
               path.find_first_of("\r\n", 5) == std::string::npos;
    }

    static bool is_asset_path(const std::string& path) {
        return path.rfind("/qelvo-asset/", 0) == 0;
    }

    // The media of this bridge's own state: each studio in a process serves
    // its own storage folder.
    void answer_asset(const httplib::Request& req, httplib::Response& res) const {
        // Whole files only: a Range header never slices the answer, and the
        // library compresses no body of this route (the file goes as stored).
        auto& raw = const_cast<httplib::Request&>(req);
        raw.ranges.clear();
        raw.headers.erase("Accept-Encoding");
        auto asset = serve_asset(state ? state->storage_dir : std::filesystem::path(), req.target);
        res.status = asset.status;
        if (asset.status == 200)
            res.set_content(std::move(asset.body), asset.content_type.c_str());
        else
            res.body = std::move(asset.body);
    }

    void answer_call(const std::string& name, const httplib::Request& req, httplib::Response& res,
                     BodyBudget::Reservation& held) {
        const bool plugin = is_plugin_command(name);
        const auto service = plugin ? std::nullopt : find_shell_service(name);
        if (plugin || service) {
            std::string text;
            if (auto fault = read_text_arguments(req, text, held)) {
                send_body_fault(res, req, name, *fault);
                return;
            }
            send_outcome(res, req,
                         plugin ? call_plugin(name, text, from_window(req)) : (*service)(text));
            return;
        }
        auto opened = dispatcher.open(name);
        if (auto* rejected = std::get_if<Outcome>(&opened)) {
            // Its body is never read: the connection ends after it.
            if (has_body(req)) close_after_reply(res);
            send_outcome(res, req, std::move(*rejected));
            return;
        }
        auto& pending = std::get<PendingCall>(opened);
        // Uploads go to a file as they arrive, beside the stored files.
        if (state) pending.arguments().spool_into(state->storage_dir);
        if (auto fault = read_arguments(req, pending.arguments(), held)) {
            // A body cut short is never run: an upload would store
            // part of the file.
            send_body_fault(res, req, name, *fault);
            return;
        }
        send_outcome(res, req, dispatcher.run(std::move(pending)));
        release_free_memory();
    }

    void install_routes() {
        // Connections wait for their next request on the server's reader,
        // and a request runs on a thread of its own (see http_connection.h):
        // a call that waits two minutes on an outside service never keeps a
        // poll of get_job waiting for a thread.
        server.set_keep_alive_timeout(5);
        // The library's default of 5 requests makes a page's client reopen
        // connections all the time, and some clients then send a request on
        // a connection the bridge is closing.
        server.set_keep_alive_max_count(1000);
        server.set_payload_max_length(kBodyLimit);
        server.set_socket_options([](int fd) {
            int yes = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        });

        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return admit(req, res);
        });

        // The name is matched decoded ("plugin%3Aupdater%7Ccheck" is
        // "plugin:updater|check") and then compared exactly.
        // A body announced with `Expect: 100-continue` comes only once the
        // request would be read: a refusal goes out in place of the 100.
        // (The server refused a length past the limit before.)
        server.set_expect_100_continue_handler(
            [this](const httplib::Request& req, httplib::Response& res) {
                if (admit(req, res) == httplib::Server::HandlerResponse::Handled) return res.status;
                return 100;
            });

        // The name is matched decoded ("plugin%3Aupdater%7Ccheck" is
        // "plugin:updater|check") and then compared exactly. The body is
        // read straight from the connection (read_body), never by the library.
        server.Post(R"(/ipc/(.+))", [this](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader&) {
            // Given back once everything the call held is gone (the locals
            // of answer_call), but for its reply's text.
            BodyBudget::Reservation held = body_budget.reservation();
            try {
                answer_call(req.matches[1], req, res, held);
            } catch (...) {
                send_outcome(
                    res, req,
                    {Outcome::Failed, R"({"message":"内部错误: 桥接失败","code":"error"})"});
            }
            hold_until_sent(res, std::move(held));
        });

        // `[\s\S]` where `.` would stop at a line break: the library matches
        // routes against the percent-decoded path, so "%0A" must not miss.
        server.Get(R"(/qelvo-asset/[\s\S]*)",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       answer_asset(req, res);
                   });

        // The library answers some requests itself, with an empty body, before
        // or instead of the routes: a Range header it cannot parse (416), a
        // method no route takes (404). Those are admitted like any request
        // (the 416 comes before the access check); then a GET or HEAD of an
        // asset is answered by the route's rules (a medium is served whole,
        // anything else is its plain "not found"), and any other with a JSON
        // string that names the fault.
        // A request it could not read (400) may carry none of its headers, so
        // its access cannot be checked: it is refused whatever it names. (The
        // server refuses the heads it would not read first, with the reason.)
        server.set_error_handler(httplib::Server::HandlerWithResponse(
            [this](const httplib::Request& req, httplib::Response& res) {
                if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
                const int status = res.status;
                res.status = -1;
                res.headers.clear();
                auto refuse = [&](int refusal, const std::string& fault) {
                    res.status = refusal;
                    res.set_content(dump(json(fault)), "application/json; charset=utf-8");
                    return httplib::Server::HandlerResponse::Handled;
                };
                if (status == 400) {
                    close_after_reply(res);
                    return refuse(400, "the request could not be read");
                }
                if (admit(req, res) == httplib::Server::HandlerResponse::Handled)
                    return httplib::Server::HandlerResponse::Handled;
                if (is_asset_path(req.path) && (req.method == "GET" || req.method == "HEAD")) {
                    answer_asset(req, res);
                    return httplib::Server::HandlerResponse::Handled;
                }
                if (status == 404)
                    return refuse(404, "no route takes " + req.method + " " + req.path);
                if (status == 416) return refuse(416, "the Range header is malformed");
                close_after_reply(res);
                return refuse(status, "the request could not be read");
            }));
        // Another port of 127.0.0.1 is the same site, so the strict cookie
        // goes along with whatever a page there frames or embeds: no reply
        // may be framed (a refusal as much as a page), and media load only
        // into the studio's own pages.
        // A missing medium is a bare 404: drop the text/plain type the
        // library gives every body without one (a refusal keeps its JSON
        // type). Media go whole, so no answer offers byte ranges (the
        // library offers them on HEAD).
        server.set_reply_handler([](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
            res.set_header("X-Frame-Options", "DENY");
            // Only what is served offers ranges (the library offers them on
            // every answer to HEAD).
            if (res.status < 200 || res.status > 299) res.headers.erase("Accept-Ranges");
            if (!is_asset_path(req.path)) return;
            res.set_header("Cross-Origin-Resource-Policy", "same-origin");
            if (res.status == 404 && res.get_header_value("Content-Type") == "text/plain")
                res.headers.erase("Content-Type");
            res.headers.erase("Accept-Ranges");
        });

        server.Get(R"(/[\s\S]*)", [](const httplib::Request& req, httplib::Response& res) {
            auto file = resolve_page(req.path);
            if (!file) {
                res.status = 404;
                res.set_content("not found", "text/plain");
                return;
            }
            const char* type = mime_for(file->path);
            const std::string accept = req.get_header_value("Accept-Encoding");
            if (accept.find("br") != std::string::npos) {
                res.set_header("Content-Encoding", "br");
                res.set_content(std::string(file->bytes()), type);
            } else if (auto plain = brotli_decode(file->bytes())) {
                res.set_content(std::move(*plain), type);
            } else {
                res.status = 500;
                res.set_content("broken asset", "text/plain");
            }
            res.set_header("Vary", "Accept-Encoding");
        });

        server.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
                res.status = 500;
                res.set_content("internal error", "text/plain");
            });
    }
};

Bridge::Bridge(const AppState* state, BridgeOptions options)
    : impl_(std::make_unique<Impl>(state, std::move(options))) {
    impl_->install_routes();
}

Bridge::~Bridge() { stop(); }

bool Bridge::bind(std::string& error) {
    int port =
        impl_->options.port == 0
            ? impl_->server.bind_to_any_port("127.0.0.1")
            : (impl_->server.bind_to_port("127.0.0.1", impl_->options.port) ? impl_->options.port
                                                                            : -1);
    if (port <= 0) {
        error = "无法监听 127.0.0.1:" + std::to_string(impl_->options.port);
        return false;
    }
    impl_->port = port;
    return true;
}

void Bridge::serve() { impl_->server.serve(); }
void Bridge::stop() { impl_->server.halt(); }

int Bridge::port() const { return impl_->port; }
const std::string& Bridge::token() const { return impl_->options.token; }
std::string Bridge::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->options.token;
}
std::string Bridge::window_url() const {
    return impl_->options.shell_secret.empty() ? url()
                                               : url() + "&shell=" + impl_->options.shell_secret;
}

}  // namespace qelvo
