#pragma once
// The bridge's HTTP server: cpp-httplib's handling of a request, with our own
// handling of connections.
//
// One thread accepts the connections and reads the request heads of all of
// them (epoll), and the bodies that are small (up to the size of a worker's
// buffer, 256 KiB on the wire). A connection takes a worker thread only once
// its next request is whole, head and small body, keeps it while that request
// runs, and goes back to the reader between requests. So a connection that
// idles, or sends its request slowly, holds a socket and a little memory but
// never a thread, and every head meets its limits before anything (the token
// check among them) looks at it:
//  - a request line longer than `HeadLimits::line` is refused with 414; a
//    header line longer than that, a head longer than `bytes` or with more
//    header lines than `lines`, with 431; a line that does not end in CRLF
//    with 400;
//  - the head is framed strictly (`frame_request`): an ambiguous head, a
//    transfer or content coding the server does not take, or a length past
//    the body limit is refused at once (400, 501, 415, 413), before any
//    worker or the token check sees it;
//  - a head must be whole within `deadline` of its first byte, and a small
//    body with it, or the connection is answered 408; a connection waits
//    for the first byte of its next request for the keep-alive time;
//  - a larger body, or one whose peer waits for `100 Continue`, is read by
//    its request's thread, of which only a few at once
//    (`set_large_body_ceiling`): beyond them a request waits in the reader,
//    unread and without a thread, up to `deadline`, and is then refused
//    with 503. Such a body must keep up a rate while it is read
//    (`set_body_rate`), else it ends (`RequestBody::End::TooSlow`). So no
//    number of slow bodies keeps the threads from other requests;
//  - each refusal of a head comes with a JSON string that names the fault;
//    the connection then closes, once what the peer still sends has been
//    read and dropped for a while (else the peer could get a reset in place
//    of the answer). A refused request and one whose body was not read whole
//    end their connections the same way, and their replies say so;
//  - when the open connections near the limit (the open-file limit less a
//    margin for files, the database and children), or the heads being read
//    grow too large together, the reader closes connections on which no
//    request passed the token check (`trust_connection`) before any that
//    did; among each kind idle kept-alive connections first, then refused
//    ones being drained, then the oldest unfinished requests; never a
//    request that runs;
//  - after the last request a connection may carry (the keep-alive count),
//    what the peer still sends is read and dropped as after a refusal, so
//    that every reply sent reaches it.
//
// A request with neither a length nor a transfer coding has an empty body;
// after a chunked body read whole, trailer fields and all, the connection
// goes on.
//
// A worker reads its connection through one large buffer: the library reads
// a socket 4 KB at a time and polls before every read, which caps a file
// upload near a quarter of what loopback carries. The handler of a request
// may take the request's body straight from that buffer (`current_body`), in
// pieces as large as the buffer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "shell/http_framing.h"

namespace qelvo {

// The library's server is a private base: its handler after routing is this
// server's own (it says when a connection closes), so no caller may reach
// the library's setter of it, nor take the server as the library's.
class HttpServer : private httplib::Server {
public:
    using httplib::Server::ExceptionHandler;
    using httplib::Server::Expect100ContinueHandler;
    using httplib::Server::Handler;
    using httplib::Server::HandlerResponse;
    using httplib::Server::HandlerWithContentReader;
    using httplib::Server::HandlerWithResponse;

    HttpServer();
    ~HttpServer() override;

    HttpServer& Get(const std::string& pattern, Handler handler);
    HttpServer& Post(const std::string& pattern, Handler handler);
    HttpServer& Post(const std::string& pattern, HandlerWithContentReader handler);
    HttpServer& set_pre_routing_handler(HandlerWithResponse handler);
    HttpServer& set_error_handler(HandlerWithResponse handler);
    HttpServer& set_exception_handler(ExceptionHandler handler);
    // Answers a request that says `Expect: 100-continue`: 100 to let its body
    // come, or the status of the refusal put in the response.
    HttpServer& set_expect_100_continue_handler(Expect100ContinueHandler handler);
    // After routing, before the reply goes out.
    HttpServer& set_reply_handler(Handler handler);
    HttpServer& set_keep_alive_timeout(time_t sec);
    HttpServer& set_keep_alive_max_count(size_t count);
    // The longest request body, whatever its framing.
    HttpServer& set_payload_max_length(size_t length);
    HttpServer& set_socket_options(httplib::SocketOptions options);
    using httplib::Server::bind_to_any_port;
    using httplib::Server::bind_to_port;

    void set_head_limits(const HeadLimits& limits);
    // The most connections open at once. 0 (the default): taken from the
    // open-file limit when serving starts.
    void set_connection_limit(size_t connections);
    // The most requests running at once (beyond it they queue).
    void set_worker_ceiling(size_t threads);
    // The most requests at once whose bodies their own threads read (the
    // bodies too large for the reader, or announced with `Expect:
    // 100-continue`); well under the worker ceiling, so that slow bodies
    // never hold every thread.
    void set_large_body_ceiling(size_t requests);
    // A body that a request's thread reads must come at `bytes_per_second`
    // at least: less over `window` of waiting for it ends it.
    void set_body_rate(uint64_t bytes_per_second, std::chrono::milliseconds window);

    // Serves the bound socket until halt(); from one thread only. False when
    // it could not start.
    bool serve();
    // Ends serve(): no new connections or requests; the running ones finish
    // first. May come before serve() starts, which then returns at once.
    void halt();

private:
    struct Loop;
    std::unique_ptr<Loop> loop_;
    Handler reply_handler_;
};

// Raises the soft limit of open files to the hard limit: every connection
// holds a file, and an upload a second one.
void raise_open_file_limit();

// The body of the request being handled on this thread, read as it arrives
// straight from the connection: a length's worth, or a chunked body decoded
// strictly (`ChunkedDecoder`), within the body limit. Null when the request
// has no body, or the library has begun reading it.
class RequestBody {
public:
    enum class End {
        Whole,
        Stopped,   // the sink returned false
        CutShort,  // the peer closed, or sent nothing in time
        Broken,    // the chunked framing is not RFC 9112's
        TooLarge,  // longer than the body limit
        TooSlow,   // it came slower than the server's least rate
    };
    virtual ~RequestBody() = default;
    // The length the head announced; nullopt for a chunked body.
    virtual std::optional<uint64_t> length() const = 0;
    // The body's bytes handed on so far.
    virtual uint64_t received() const = 0;
    // Hands the body to `sink` in pieces until it ends.
    virtual End read(const std::function<bool(std::string_view)>& sink) = 0;
    // Why it ended Broken, TooLarge or TooSlow.
    virtual std::string fault() const = 0;
};
RequestBody* current_body(const httplib::Request& req);

// Marks the connection of the request being handled on this thread as the
// token holder's: near the open-file limit it is closed only when no other
// is left to close.
void trust_connection();

// Closes the connection of the request being handled on this thread once its
// reply is out (and says so in the reply). For refusals: a peer that is
// refused gets one answer per connection, so it can never pile up answers it
// does not read and hold a thread while they wait to be sent.
void close_after_reply(httplib::Response& res);

}  // namespace qelvo
