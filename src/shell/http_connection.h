#pragma once
// The bridge's HTTP server: cpp-httplib's, with our own reading of each
// connection. The library reads a socket 4 KB at a time and polls before
// every read, which caps a file upload near a quarter of what loopback
// carries; here a connection reads through one large buffer kept for its
// whole life, and the handler of a request may take the request's body
// straight from it (`current_body`), in pieces as large as the buffer.

#include <cstddef>
#include <functional>
#include <string_view>

#include <httplib.h>

namespace qelvo {

class HttpServer : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override;
};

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

}  // namespace qelvo
