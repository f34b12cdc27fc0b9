#include "shell/http_connection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/connection_threads.h"

namespace qelvo {

namespace {

using Clock = std::chrono::steady_clock;

// Large enough that a read costs nothing beside the copy of its bytes,
// small enough to stay out of a connection's memory figures.
constexpr size_t kBufferSize = 256 * 1024;
// What the reader takes from a socket at a time.
constexpr size_t kReadPiece = 16 * 1024;
// Connections at most, whatever the open-file limit allows.
constexpr size_t kMostConnections = 4096;
// The unfinished heads together at most.
constexpr size_t kHeadBytesTogether = 32u << 20;
// After a refusal the rest of what the peer sends is read and dropped for a
// while, so that the refusal reaches it: closing a socket with bytes unread
// resets the connection, and a reset throws away the answer the peer has not
// read yet. A refused head allows `kDrainBytes`; a refused request whose body
// is known, its body and 4 MiB more, up to `kDrainMost`. Draining ends when
// the peer closes, when it sends nothing for `kDrainTime`, or `kDrainLongest`
// after it began (both long enough for a client that a busy machine keeps
// waiting; the connection holds no thread meanwhile).
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr auto kDrainLongest = std::chrono::seconds(30);
constexpr size_t kDrainBytes = 4u << 20;
constexpr size_t kDrainMost = 64u << 20;
constexpr size_t kDrainPiece = 256 * 1024;
// How often the deadlines are looked at, and how long accepting pauses when
// no file is left for a connection and none can be freed.
constexpr auto kTick = std::chrono::milliseconds(100);
// How long a worker waits for the next request on its connection (in
// milliseconds) before it hands the connection back to the reader.
constexpr int kStay = 2;

// A refused head's answer: its status with a JSON string that names the
// fault, as the bridge answers a body it cannot read.
std::string refusal(std::string_view status, const std::string& fault) {
    const std::string body = "\"" + fault + "\"";
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + body;
}

std::string duration_text(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                                 : std::to_string(d.count()) + " ms";
}

// Where a request head stands in the bytes received so far. It ends, as the
// library reads it, at the first line after the request line that is a bare
// CRLF.
struct HeadScan {
    size_t scanned = 0;
    size_t line_start = 0;
    size_t lines = 0;  // whole lines, the request line among them
    size_t end = 0;    // the head's length once whole
};
enum class Head { Partial, Whole, LineTooLong, FieldTooLong, TooManyFields, TooLarge };

Head scan_head(std::string_view bytes, HeadScan& s, const HeadLimits& limits) {
    while (s.end == 0 && s.scanned < bytes.size()) {
        const void* found = std::memchr(bytes.data() + s.scanned, '\n', bytes.size() - s.scanned);
        if (!found) {
            s.scanned = bytes.size();
            break;
        }
        const size_t at = static_cast<size_t>(static_cast<const char*>(found) - bytes.data());
        const size_t length = at + 1 - s.line_start;
        s.scanned = at + 1;
        s.line_start = at + 1;
        ++s.lines;
        if (s.lines == 1) {
            if (length > limits.line) return Head::LineTooLong;
        } else if (length == 2 && bytes[at - 1] == '\r') {
            s.end = at + 1;
        } else if (length > limits.line) {
            return Head::FieldTooLong;
        } else if (s.lines - 1 > limits.lines) {
            return Head::TooManyFields;
        }
    }
    if (s.end) return s.end > limits.bytes ? Head::TooLarge : Head::Whole;
    // A line still coming is refused as soon as it is too long.
    if (bytes.size() - s.line_start > limits.line)
        return s.lines == 0 ? Head::LineTooLong : Head::FieldTooLong;
    return bytes.size() <= limits.bytes ? Head::Partial : Head::TooLarge;
}

// The answer to a head beyond the limits.
std::string head_refusal(Head fault, const HeadLimits& limits) {
    switch (fault) {
        case Head::LineTooLong:
            return refusal("414 URI Too Long", "the request line is longer than " +
                                                   std::to_string(limits.line) + " bytes");
        case Head::FieldTooLong:
            return refusal(
                "431 Request Header Fields Too Large",
                "a header line is longer than " + std::to_string(limits.line) + " bytes");
        case Head::TooManyFields:
            return refusal(
                "431 Request Header Fields Too Large",
                "the request head has more than " + std::to_string(limits.lines) + " header lines");
        default:
            return refusal(
                "431 Request Header Fields Too Large",
                "the request head is longer than " + std::to_string(limits.bytes) + " bytes");
    }
}

// Whether a whole head announces a body, and of what length: nullopt for a
// length not known in advance (chunked) or not readable.
struct BodyAnnounced {
    bool any = false;
    std::optional<size_t> length;
    bool chunked = false;  // in the chunked transfer coding, as the library reads it
    std::optional<std::string> length_text;  // the first Content-Length as sent
};

bool name_is(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    return true;
}

// A header line's value without the blanks around it.
std::string field_value(std::string_view line) {
    std::string_view value = line.substr(line.find(':') + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    return std::string(value);
}

BodyAnnounced announced_body(std::string_view head) {
    BodyAnnounced out;
    bool length_seen = false;
    size_t pos = head.find('\n');
    while (pos != std::string_view::npos && pos + 1 < head.size()) {
        const size_t next = head.find('\n', pos + 1);
        std::string_view line = head.substr(
            pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
        pos = next;
        if (name_is(line, "transfer-encoding")) {
            out.any = true;
            out.length.reset();
            out.chunked = strcasecmp(field_value(line).c_str(), "chunked") == 0;
            break;
        }
        if (!name_is(line, "content-length")) continue;
        const std::string value = field_value(line);
        if (!out.length_text) out.length_text = value;
        errno = 0;
        const unsigned long long n = std::strtoull(value.c_str(), nullptr, 10);
        const bool readable = !value.empty() &&
                              value.find_first_not_of("0123456789") == std::string::npos &&
                              errno == 0;
        if (length_seen || !readable) {
            // Twice, or not a number: whatever the library makes of it, the
            // end of this request is not known.
            out.any = true;
            out.length.reset();
            length_seen = true;
            continue;
        }
        length_seen = true;
        out.any = n > 0;
        out.length = static_cast<size_t>(n);
    }
    return out;
}

// Follows a chunked body through the bytes taken from the connection, to
// tell whether they ended exactly at its end (the library reads such a body
// up to its last line and never past it): then the next request starts
// right after it, and the connection can go on. Trailer fields, which the
// library does not read, leave it unfinished.
class ChunkedEnd {
public:
    void feed(std::string_view bytes) {
        for (size_t i = 0; i < bytes.size() && state_ != State::Broken;) {
            if (state_ == State::Data) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size() - i));
                left_ -= n;
                i += n;
                if (left_ == 0) state_ = State::DataEnd;
                continue;
            }
            const char c = bytes[i++];
            if (state_ == State::Done) {
                state_ = State::Broken;  // taken past its end: not a body we know
            } else if (c == '\n') {
                end_line();
            } else {
                if (length_ < sizeof start_) start_[length_] = c;
                ++length_;
                last_ = c;
            }
        }
    }
    bool done() const { return state_ == State::Done; }

private:
    enum class State { Size, Data, DataEnd, Last, Done, Broken };

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    void end_line() {
        const size_t length = length_;
        const bool crlf = length > 0 && last_ == '\r';
        length_ = 0;
        if (!crlf) {
            state_ = State::Broken;
            return;
        }
        switch (state_) {
            case State::Size: {
                // Hex digits, then the line end, an extension or blanks.
                const size_t known = std::min(length, sizeof start_);
                size_t digits = 0;
                uint64_t size = 0;
                for (int d; digits < known && digits < 15 && (d = hex_digit(start_[digits])) >= 0;
                     ++digits)
                    size = size * 16 + static_cast<uint64_t>(d);
                const char after = digits < known ? start_[digits] : '\0';
                if (digits == 0 || std::string_view("\r; \t").find(after) == std::string_view::npos)
                    state_ = State::Broken;
                else if (size == 0)
                    state_ = State::Last;
                else {
                    left_ = size;
                    state_ = State::Data;
                }
                break;
            }
            case State::DataEnd:
                state_ = length == 1 ? State::Size : State::Broken;
                break;
            case State::Last:
                state_ = length == 1 ? State::Done : State::Broken;
                break;
            default:
                state_ = State::Broken;
        }
    }

    State state_ = State::Size;
    uint64_t left_ = 0;  // of the chunk's data
    char start_[32] = {};
    size_t length_ = 0;  // of the line so far
    char last_ = 0;
};

void set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;
    ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

void send_now(int fd, std::string_view text) {
    ssize_t n;
    do {
        n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
}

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

// One connection's socket behind a buffer, on a worker: the bytes the reader
// received come first, and whatever the peer sent beyond the requests served
// here goes back to the reader.
class Connection final : public httplib::Stream {
public:
    Connection(int sock, std::string_view received, time_t read_timeout_sec,
               time_t write_timeout_sec, size_t max_body_size)
        : max_body(max_body_size),
          sock_(sock),
          read_timeout_ms_(static_cast<int>(read_timeout_sec * 1000)),
          write_timeout_ms_(static_cast<int>(write_timeout_sec * 1000)),
          capacity_(std::max(kBufferSize, received.size())),
          buffer_(capacity_ == kBufferSize ? thread_buffer()
                                           : (own_ = std::make_unique<char[]>(capacity_)).get()),
          end_(received.size()) {
        std::memcpy(buffer_, received.data(), received.size());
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
            if (size >= capacity_) return taken(ptr, receive(ptr, size));
            const ssize_t n = receive(buffer_, capacity_);
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, buffered());
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return taken(ptr, static_cast<ssize_t>(n));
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
    // Waits up to `ms` for more bytes and takes those that have come; false
    // when the peer has closed the connection or it failed.
    bool take_more(int ms) {
        if (!wait_for(sock_, POLLIN, ms)) return true;
        if (begin_ > 0) {
            std::memmove(buffer_, buffer_ + begin_, buffered());
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == capacity_) return true;
        ssize_t n;
        do {
            n = ::recv(sock_, buffer_ + end_, capacity_ - end_, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        end_ += static_cast<size_t>(n);
        return true;
    }
    std::string_view unread() const { return {buffer_ + begin_, buffered()}; }

    const size_t max_body;  // a longer body is the library's to refuse

    // A request's body, read past the library.
    class Body final : public RequestBody {
    public:
        Body(Connection& c, size_t length) : c_(c), remaining_(length) {}
        size_t remaining() const override { return remaining_; }
        bool read(const std::function<bool(std::string_view)>& sink) override {
            while (remaining_ > 0) {
                if (c_.buffered() == 0) {
                    const ssize_t n = c_.receive(c_.buffer_, c_.capacity_);
                    if (n <= 0) return false;
                    c_.begin_ = 0;
                    c_.end_ = static_cast<size_t>(n);
                }
                const size_t n = std::min(remaining_, c_.buffered());
                const std::string_view piece(c_.buffer_ + c_.begin_, n);
                c_.begin_ += n;
                c_.taken_ += n;
                remaining_ -= n;
                if (!sink(piece)) return false;
            }
            return true;
        }

    private:
        Connection& c_;
        size_t remaining_;
    };

    // Starts a request whose head is whole in the buffer (`head` bytes):
    // any body read past the library belongs to the last one.
    void next_request(size_t head, BodyAnnounced body) {
        body_.reset();
        closing = false;
        head_read = false;
        taken_ = 0;
        head_ = head;
        announced_ = body;
        chunked_ = ChunkedEnd();
    }
    // Whether the connection ends after this request: the library could not
    // read its head, it was refused, or it left part of its body unread (or
    // may have), so that the next request's first bytes are unknown.
    bool ends() const { return !head_read || closing || body_unread(); }
    bool closing = false;
    bool head_read = false;  // by the library, which then routes the request
    bool trusted = false;
    bool body_unread() const {
        if (!announced_.any) return false;
        if (announced_.chunked) return !chunked_.done();
        return !announced_.length || taken_ < head_ + *announced_.length;
    }
    const std::optional<std::string>& length_text() const { return announced_.length_text; }
    // How much to read and drop after this request, when it ends the
    // connection: the rest of its body and as much again as after a refused
    // head, or the most when the body's end is not known.
    size_t to_drain() const {
        if (announced_.any && !announced_.length) return kDrainMost;
        const size_t end = head_ + announced_.length.value_or(0);
        return std::min(kDrainMost, (end > taken_ ? end - taken_ : 0) + kDrainBytes);
    }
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
    ssize_t taken(const char* bytes, ssize_t n) {
        if (n <= 0) return n;
        const size_t count = static_cast<size_t>(n);
        if (announced_.chunked && taken_ + count > head_) {
            const size_t skip = taken_ < head_ ? head_ - taken_ : 0;
            chunked_.feed({bytes + skip, count - skip});
        }
        taken_ += count;
        return n;
    }

    int sock_;
    int read_timeout_ms_;
    int write_timeout_ms_;
    size_t capacity_;
    // The worker thread's buffer, kept from one request to the next: a fresh
    // mapping for each request, unmapped after it, would cost more than the
    // request (every unmapping interrupts each processor the process ran on).
    // Left uninitialised: small requests touch a page or two of it, and only
    // those count in the process's memory.
    static char* thread_buffer() {
        thread_local std::unique_ptr<char[]> buffer(new char[kBufferSize]);
        return buffer.get();
    }
    std::unique_ptr<char[]> own_;  // for more than a buffer's worth received
    char* buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    std::optional<Body> body_;
    size_t taken_ = 0;  // bytes of this request read so far, its head among them
    size_t head_ = 0;
    BodyAnnounced announced_;
    ChunkedEnd chunked_;
};

}  // namespace

struct HttpServer::Loop {
    explicit Loop(HttpServer& s) : server(s), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Loop() {
        if (wake >= 0) ::close(wake);
    }

    // A connection that the reader holds.
    struct Held {
        enum class Phase { Waiting, Head, Draining };
        Phase phase = Phase::Waiting;
        std::string head;  // received bytes not handed on
        HeadScan scan;
        Clock::time_point deadline;
        uint64_t age = 0;       // lower: held for longer
        size_t served = 0;      // requests served on it
        bool trusted = false;   // a request on it passed the token check
        size_t drain_left = 0;  // bytes still to drop after a refusal
        Clock::time_point drain_end;
    };
    // A connection a worker hands back between requests, or to be drained
    // after a refusal (`drain`: the bytes to drop at most).
    struct Returned {
        int fd;
        std::string received;
        size_t served;
        bool trusted;
        std::optional<size_t> drain;
    };

    HttpServer& server;
    HeadLimits limits;
    size_t connection_limit = 0;
    size_t worker_ceiling = 1024;

    // Shared with the workers.
    std::mutex mutex;
    std::vector<Returned> returned;
    bool stopping = false;
    std::atomic<bool> stopped{false};
    const int wake;
    std::atomic<size_t> busy{0};  // connections on workers
    std::unique_ptr<ConnectionThreads> workers;

    // The reader's own.
    int epoll = -1;
    int listener = -1;
    std::unordered_map<int, Held> held;
    uint64_t next_age = 0;
    size_t head_bytes = 0;
    std::unique_ptr<char[]> drain_buffer;
    size_t most = 0;  // connections at most
    bool accepting = true;
    Clock::time_point accept_again;

    void signal() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        stopped = true;
        signal();
    }

    bool run() {
        listener = server.svr_sock_;
        if (listener == INVALID_SOCKET || wake < 0) return false;
        {
            std::lock_guard lock(mutex);
            if (stopping) return true;
        }
        epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0) return false;
        set_blocking(listener, false);
        most = connection_limit ? connection_limit : limit_from_open_files();
        workers = std::make_unique<ConnectionThreads>(8, worker_ceiling);
        watch(wake);
        watch(listener);

        epoll_event events[256];
        auto next_tick = Clock::now() + kTick;
        while (!stopped) {
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
            const int n = ::epoll_wait(epoll, events, 256,
                                       static_cast<int>(std::max<int64_t>(wait.count(), 0)));
            for (int i = 0; i < n && !stopped; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake) {
                    take_returned();
                } else if (fd == listener) {
                    accept_some();
                } else {
                    read_from(fd);
                }
            }
            const auto now = Clock::now();
            if (now >= next_tick) {
                next_tick = now + kTick;
                sweep(now);
            }
        }
        finish();
        return true;
    }

    static size_t limit_from_open_files() {
        rlimit r{};
        size_t files = 1024;
        if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
            files = static_cast<size_t>(r.rlim_cur);
        else if (r.rlim_cur == RLIM_INFINITY)
            files = kMostConnections * 2;
        // Files beside the connections: uploads' spool files, the database,
        // outside calls, children's pipes.
        const size_t margin = std::clamp<size_t>(files / 8, 64, 1024);
        const size_t room = files > 2 * margin ? files - margin : files / 2;
        return std::clamp<size_t>(room, 1, kMostConnections);
    }

    void watch(int fd) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.fd = fd;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
    }

    void close_held(int fd) {
        auto it = held.find(fd);
        if (it == held.end()) return;
        head_bytes -= it->second.head.size();
        held.erase(it);
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
    }

    // Closes the connection that matters least. Connections on which no
    // request has passed the token check go first, so a crowd of peers
    // without the token cannot close the token holder's: among each kind an
    // idle kept-alive one, then one being drained after a refusal, then the
    // oldest unfinished head.
    bool shed_one() {
        int victim = -1;
        std::tuple<bool, int, uint64_t> best{true, 3, 0};
        for (const auto& [fd, h] : held) {
            const int rank = h.phase == Held::Phase::Waiting && h.served > 0 ? 0
                             : h.phase == Held::Phase::Draining              ? 1
                                                                             : 2;
            const std::tuple<bool, int, uint64_t> key{h.trusted, rank, h.age};
            if (victim < 0 || key < best) {
                victim = fd;
                best = key;
            }
        }
        if (victim < 0) return false;
        close_held(victim);
        return true;
    }

    void keep_within_limits() {
        while ((held.size() + busy.load() > most || head_bytes > kHeadBytesTogether) &&
               shed_one()) {
        }
    }

    void accept_some() {
        for (int i = 0; i < 64; ++i) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // No file for it: free one, or wait a moment for one.
                    if (shed_one()) continue;
                    pause_accepting();
                }
                return;
            }
            int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            Held h;
            h.deadline = Clock::now() + std::chrono::seconds(server.keep_alive_timeout_sec_);
            h.age = next_age++;
            held.emplace(fd, std::move(h));
            watch(fd);
            keep_within_limits();
        }
    }

    void pause_accepting() {
        if (!accepting) return;
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
        accepting = false;
        accept_again = Clock::now() + kTick;
    }

    void read_from(int fd) {
        auto it = held.find(fd);
        if (it == held.end()) return;
        Held& h = it->second;
        if (h.phase == Held::Phase::Draining) {
            drain_from(fd, h);
            return;
        }
        char piece[kReadPiece];
        for (int round = 0; round < 8; ++round) {
            const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {
                close_held(fd);
                return;
            }
            if (h.phase == Held::Phase::Waiting) {
                h.phase = Held::Phase::Head;
                h.deadline = Clock::now() + limits.deadline;
            }
            h.head.append(piece, static_cast<size_t>(n));
            head_bytes += static_cast<size_t>(n);
            if (!settle(fd, h)) return;
            if (h.phase == Held::Phase::Draining) {
                drain_from(fd, h);
                return;
            }
        }
        keep_within_limits();
    }

    // Drops what a refused peer still sends, a large piece at a time.
    void drain_from(int fd, Held& h) {
        if (!drain_buffer) drain_buffer = std::make_unique<char[]>(kDrainPiece);
        for (int round = 0; round < 8; ++round) {
            const ssize_t n = ::recv(fd, drain_buffer.get(), kDrainPiece, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0 || static_cast<size_t>(n) > h.drain_left) {
                close_held(fd);
                return;
            }
            h.drain_left -= static_cast<size_t>(n);
            h.deadline = std::min(Clock::now() + kDrainTime, h.drain_end);
        }
    }

    // Hands a whole head on, or refuses one beyond the limits; false when the
    // connection has left the reader.
    bool settle(int fd, Held& h) {
        const Head fault = scan_head(h.head, h.scan, limits);
        switch (fault) {
            case Head::Partial:
                return true;
            case Head::Whole:
                hand_on(fd, h);
                return false;
            default:
                refuse(h, fd, head_refusal(fault, limits));
                return true;
        }
    }

    // Answers a head, then reads and drops what else comes for a while.
    void refuse(Held& h, int fd, std::string_view answer) {
        send_now(fd, answer);
        ::shutdown(fd, SHUT_WR);
        head_bytes -= h.head.size();
        std::string().swap(h.head);
        drain(h, kDrainBytes);
    }

    static void drain(Held& h, size_t bytes) {
        h.phase = Held::Phase::Draining;
        h.drain_left = bytes;
        const auto now = Clock::now();
        h.drain_end = now + kDrainLongest;
        h.deadline = now + kDrainTime;
    }

    void hand_on(int fd, Held& h) {
        std::string received = std::move(h.head);
        const size_t served = h.served;
        const bool trusted = h.trusted;
        head_bytes -= received.size();
        held.erase(fd);
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        set_blocking(fd, true);
        ++busy;
        try {
            workers->enqueue([this, fd, received = std::move(received), served, trusted]() mutable {
                serve_requests(fd, std::move(received), served, trusted);
            });
        } catch (...) {
            --busy;
            ::close(fd);
        }
    }

    void take_returned() {
        uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(wake, &count, sizeof count);
        std::vector<Returned> back;
        {
            std::lock_guard lock(mutex);
            back.swap(returned);
        }
        for (auto& r : back) {
            set_blocking(r.fd, false);
            Held h;
            h.age = next_age++;
            h.served = r.served;
            h.trusted = r.trusted;
            if (r.drain) {
                drain(h, *r.drain);
            } else if (r.received.empty()) {
                h.deadline = Clock::now() + std::chrono::seconds(server.keep_alive_timeout_sec_);
            } else {
                h.phase = Held::Phase::Head;
                h.deadline = Clock::now() + limits.deadline;
                head_bytes += r.received.size();
                h.head = std::move(r.received);
            }
            auto& placed = held.emplace(r.fd, std::move(h)).first->second;
            watch(r.fd);
            if (!placed.head.empty()) settle(r.fd, placed);
        }
        keep_within_limits();
    }

    void sweep(Clock::time_point now) {
        std::vector<int> late;
        for (const auto& [fd, h] : held)
            if (now >= h.deadline) late.push_back(fd);
        for (int fd : late) {
            // A head that did not come whole in time is told so; a connection
            // that sent nothing more just closes.
            Held& h = held[fd];
            if (h.phase == Held::Phase::Head)
                refuse(
                    h, fd,
                    refusal("408 Request Timeout", "the request head did not come whole within " +
                                                       duration_text(limits.deadline)));
            else
                close_held(fd);
        }
        if (!accepting && now >= accept_again) {
            accepting = true;
            watch(listener);
        }
    }

    // On a worker: the requests whose heads are whole in `received`, then
    // the connection goes back to the reader, to wait for its next request
    // or to be drained after a refusal, or closes.
    void serve_requests(int fd, std::string received, size_t served, bool trusted) {
        bool again = false;
        std::optional<size_t> drain;
        {
            Connection c(fd, received, server.read_timeout_sec_, server.write_timeout_sec_,
                         server.payload_max_length_);
            std::string().swap(received);
            c.trusted = trusted;
            current_connection = &c;
            bool waited = false;
            for (;;) {
                HeadScan scan;
                if (scan_head(c.unread(), scan, limits) != Head::Whole) {
                    // A client that calls again at once finds its thread
                    // still here; any other goes back to the reader.
                    if (!waited) {
                        waited = true;
                        if (c.take_more(kStay)) continue;
                        break;
                    }
                    again = true;
                    break;
                }
                waited = false;
                c.next_request(scan.end, announced_body(c.unread().substr(0, scan.end)));
                ++served;
                const bool last = served >= server.keep_alive_max_count_ || stopped;
                bool closed = false;
                const bool ok = server.process_request(c, last, closed, [&](httplib::Request& req) {
                    c.head_read = true;
                    // Neither a length nor a transfer coding: the body is
                    // empty, where the library would read to the end of
                    // the connection. (The library drops a header without
                    // a value: a Content-Length sent empty is put back, for
                    // the handler to refuse.)
                    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
                        req.set_header("Content-Length", c.length_text().value_or("0"));
                });
                // A refused request, or one whose body was not read whole (a
                // head the library could not read among them: answered 400,
                // 414 or 416 before any handler), ends the connection once
                // what the peer still sends of it has been dropped.
                if (ok && c.ends()) drain = c.to_drain();
                if (!ok || closed || last || c.ends()) break;
            }
            current_connection = nullptr;
            trusted = c.trusted;
            if (again) received.assign(c.unread());
        }
        if (again || drain) {
            if (drain) ::shutdown(fd, SHUT_WR);
            std::lock_guard lock(mutex);
            if (!stopping) {
                returned.push_back({fd, std::move(received), served, trusted, drain});
                --busy;
                signal();
                return;
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        --busy;
    }

    void finish() {
        std::vector<Returned> back;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            back.swap(returned);
        }
        for (auto& r : back) ::close(r.fd);
        for (const auto& [fd, h] : held) ::close(fd);
        held.clear();
        head_bytes = 0;
        // The requests that run finish, and close their connections.
        workers->shutdown();
        ::close(epoll);
        epoll = -1;
        const int sock = server.svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
    }
};

HttpServer::HttpServer() : loop_(std::make_unique<Loop>(*this)) {
    httplib::Server::set_post_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) {
            if (post_routing_) post_routing_(req, res);
            res.set_header("X-Content-Type-Options", "nosniff");
            // A connection that ends after this reply says so, so that the
            // client sends its next request on a new one.
            if (current_connection && current_connection->ends()) {
                res.headers.erase("Keep-Alive");
                res.headers.erase("Connection");
                res.set_header("Connection", "close");
            }
        });
}

HttpServer& HttpServer::set_post_routing_handler(Handler handler) {
    post_routing_ = std::move(handler);
    return *this;
}

HttpServer::~HttpServer() {
    const int sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
}

void HttpServer::set_head_limits(const HeadLimits& limits) { loop_->limits = limits; }
void HttpServer::set_connection_limit(size_t connections) { loop_->connection_limit = connections; }
void HttpServer::set_worker_ceiling(size_t threads) { loop_->worker_ceiling = threads; }

bool HttpServer::serve() { return loop_->run(); }
void HttpServer::halt() { loop_->stop(); }

void raise_open_file_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

void trust_connection() {
    if (current_connection) current_connection->trusted = true;
}

void close_after_reply(httplib::Response& res) {
    if (current_connection) current_connection->closing = true;
    res.set_header("Connection", "close");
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
