#include "shell/http_connection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qelvo {

namespace {

// Large enough that a read costs nothing beside the copy of its bytes,
// small enough to stay out of a connection's memory figures.
constexpr size_t kBufferSize = 256 * 1024;

bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

void address_of(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
    }
    ip = text;
}

class Connection;
thread_local Connection* current_connection = nullptr;

// One connection's socket behind a buffer that lives as long as it does:
// whatever the peer sent beyond one request waits there for the next.
class Connection final : public httplib::Stream {
public:
    Connection(int sock, time_t read_timeout_sec, time_t write_timeout_sec, size_t max_body_size)
        : max_body(max_body_size),
          sock_(sock),
          read_timeout_ms_(static_cast<int>(read_timeout_sec * 1000)),
          write_timeout_ms_(static_cast<int>(write_timeout_sec * 1000)),
          buffer_(new char[kBufferSize]) {
        // Blocking reads and writes end after the same time the library's
        // poll before each of them would wait.
        timeval rt{read_timeout_sec, 0};
        timeval wt{write_timeout_sec, 0};
        ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
        ::setsockopt(sock_, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
    }

    bool is_readable() const override {
        return buffered() > 0 || wait_for(sock_, POLLIN, read_timeout_ms_);
    }
    bool is_writable() const override { return wait_for(sock_, POLLOUT, write_timeout_ms_); }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (buffered() == 0) {
            // A read as large as the buffer skips it.
            if (size >= kBufferSize) return head_checked(ptr, receive(ptr, size));
            const ssize_t n = receive(buffer_.get(), kBufferSize);
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, buffered());
        std::memcpy(ptr, buffer_.get() + begin_, n);
        begin_ += n;
        return head_checked(ptr, static_cast<ssize_t>(n));
    }

    ssize_t write(const char* ptr, size_t size) override {
        ssize_t n;
        do {
            n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            address_of(addr, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            address_of(addr, ip, port);
    }
    socket_t socket() const override { return sock_; }

    size_t buffered() const { return end_ - begin_; }

    const size_t max_body;  // a longer body is the library's to refuse

    // A request's body, read past the library.
    class Body final : public RequestBody {
    public:
        Body(Connection& c, size_t length) : c_(c), remaining_(length) {}
        size_t remaining() const override { return remaining_; }
        bool read(const std::function<bool(std::string_view)>& sink) override {
            while (remaining_ > 0) {
                if (c_.buffered() == 0) {
                    const ssize_t n = c_.receive(c_.buffer_.get(), kBufferSize);
                    if (n <= 0) return false;
                    c_.begin_ = 0;
                    c_.end_ = static_cast<size_t>(n);
                }
                const size_t n = std::min(remaining_, c_.buffered());
                const std::string_view piece(c_.buffer_.get() + c_.begin_, n);
                c_.begin_ += n;
                remaining_ -= n;
                if (!sink(piece)) return false;
            }
            return true;
        }

    private:
        Connection& c_;
        size_t remaining_;
    };

    // Starts a request: any body read past the library belongs to the last one.
    void next_request() {
        body_.reset();
        in_head_ = true;
        head_lines_ = 0;
        line_length_ = 0;
    }
    // Whether the last request left part of its body unread, so that the
    // next request's first bytes are unknown.
    bool body_unread() const { return body_ && body_->remaining() > 0; }
    RequestBody* body(size_t length) {
        if (!body_) body_.emplace(*this, length);
        return &*body_;
    }

private:
    ssize_t receive(char* ptr, size_t size) {
        ssize_t n;
        do {
            n = ::recv(sock_, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    // A header line longer than the library takes ends the reading of the
    // request here, whichever way the library would treat it: the request
    // then fails as unreadable, so no header after such a line goes unseen
    // while the request is still served. The request line keeps the
    // library's own limit and answer.
    ssize_t head_checked(const char* ptr, ssize_t n) {
        for (ssize_t i = 0; in_head_ && i < n; ++i) {
            if (ptr[i] != '\n') {
                if (++line_length_ >= CPPHTTPLIB_HEADER_MAX_LENGTH && head_lines_ > 0) return -1;
                continue;
            }
            // A line of nothing (or a lone CR) after the request line ends the head.
            if (head_lines_ > 0 && line_length_ <= 1) in_head_ = false;
            ++head_lines_;
            line_length_ = 0;
        }
        return n;
    }

    int sock_;
    int read_timeout_ms_;
    int write_timeout_ms_;
    // Left uninitialised: a connection of small requests touches a page or
    // two of it, and only those count in the process's memory.
    std::unique_ptr<char[]> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    std::optional<Body> body_;
    bool in_head_ = true;
    size_t head_lines_ = 0;
    size_t line_length_ = 0;
};

}  // namespace

bool HttpServer::process_and_close_socket(socket_t sock) {
    bool ok = false;
    {
        Connection connection(sock, read_timeout_sec_, write_timeout_sec_, payload_max_length_);
        current_connection = &connection;
        // The next request, within the keep-alive time; looked for in short
        // steps so that a stopped server lets its idle connections go.
        auto next_request = [&] {
            if (connection.buffered() > 0) return true;
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
            while (svr_sock_ != INVALID_SOCKET) {
                if (wait_for(sock, POLLIN, 50)) return true;
                if (std::chrono::steady_clock::now() >= deadline) return false;
            }
            return false;
        };
        for (size_t count = keep_alive_max_count_;
             count > 0 && svr_sock_ != INVALID_SOCKET && next_request(); --count) {
            bool closed = false;
            connection.next_request();
            ok = process_request(connection, count == 1, closed, nullptr);
            if (!ok || closed || connection.body_unread()) break;
        }
        current_connection = nullptr;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

RequestBody* current_body(const httplib::Request& req) {
    if (!current_connection || req.has_header("Transfer-Encoding") ||
        req.has_header("Content-Encoding") || !req.has_header("Content-Length"))
        return nullptr;
    const std::string text = req.get_header_value("Content-Length");
    char* end = nullptr;
    errno = 0;
    const unsigned long long length = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-' ||
        length > current_connection->max_body)
        return nullptr;
    return current_connection->body(static_cast<size_t>(length));
}

}  // namespace qelvo
