#pragma once
// The bridge's HTTP server: cpp-httplib's handling of a request, with our own
// handling of connections.
//
// One thread accepts the connections and reads the request heads of all of
// them (epoll). A connection takes a worker thread only once the head of its
// next request is whole, keeps it while that request runs, and goes back to
// the reader between requests. So a connection that idles, or sends its head
// slowly, holds a socket and a little memory but never a thread, and every
// head meets its limits before anything (the token check among them) looks
// at it:
//  - a request line longer than `HeadLimits::line` is refused with 414; a
//    header line longer than that, a head longer than `bytes` or with more
//    header lines than `lines`, with 431;
//  - a head must be whole within `deadline` of its first byte, or the
//    connection is answered 408; a connection waits for the first byte of
//    its next request for the keep-alive time;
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
//    ones being drained, then the oldest unfinished heads; never a request
//    that runs.
//
// A request with neither a length nor a transfer coding has an empty body;
// after a chunked body read whole, the connection goes on.
//
// A worker reads its connection through one large buffer: the library reads
// a socket 4 KB at a time and polls before every read, which caps a file
// upload near a quarter of what loopback carries. The handler of a request
// may take the request's body straight from that buffer (`current_body`), in
// pieces as large as the buffer.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <httplib.h>

namespace qelvo {

struct HeadLimits {
    size_t bytes = 64 * 1024;
    size_t lines = 100;  // header lines, beside the request line
    std::chrono::milliseconds deadline{10'000};
    // Any one line with its line end, the request line among them: at most
    // the 8 KiB the library reads of a line, so that every head it could
    // not read is refused here first, with the reason.
    size_t line = 8 * 1024;
};

class HttpServer : public httplib::Server {
public:
    HttpServer();
    ~HttpServer() override;

    // The library's handler after routing, before the reply goes out. (The
    // server keeps the library's slot for itself.)
    HttpServer& set_post_routing_handler(Handler handler);

    void set_head_limits(const HeadLimits& limits);
    // The most connections open at once. 0 (the default): taken from the
    // open-file limit when serving starts.
    void set_connection_limit(size_t connections);
    // The most requests running at once (beyond it they queue).
    void set_worker_ceiling(size_t threads);

    // Serves the bound socket until halt(); from one thread only. False when
    // it could not start.
    bool serve();
    // Ends serve(): no new connections or requests; the running ones finish
    // first. May come before serve() starts, which then returns at once.
    void halt();

private:
    struct Loop;
    std::unique_ptr<Loop> loop_;
    Handler post_routing_;
};

// Raises the soft limit of open files to the hard limit: every connection
// holds a file, and an upload a second one.
void raise_open_file_limit();

// The body of the request being handled on this thread, read as it arrives.
// Only for a body of known length sent as is (no chunked transfer coding, no
// content coding) that nothing has read yet; null otherwise.
class RequestBody {
public:
    virtual ~RequestBody() = default;
    // The bytes not read yet.
    virtual size_t remaining() const = 0;
    // Hands the body to `sink` in pieces until it ends, `sink` returns
    // false, or the peer fails to send it in time; true when all of it was read.
    virtual bool read(const std::function<bool(std::string_view)>& sink) = 0;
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
