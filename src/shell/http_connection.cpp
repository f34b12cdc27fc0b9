#include "shell/http_connection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "json.h"
#include "shell/connection_threads.h"
#include "util/duration_text.h"

namespace qelvo {

namespace {

using Clock = std::chrono::steady_clock;

// Large enough that a read costs nothing beside the copy of its bytes,
// small enough to stay out of a connection's memory figures.
constexpr size_t kBufferSize = 256 * 1024;
// The longest body (on the wire, framing and all) that the reader takes
// with its head, so that its request takes a thread only once it is whole:
// what one read of a worker's buffer holds. The window's calls are far
// smaller; a longer body is read by its request's thread.
constexpr size_t kSmallBody = kBufferSize;
// What the reader takes from a socket at a time.
constexpr size_t kReadPiece = 16 * 1024;
// Connections at most, whatever the open-file limit allows.
constexpr size_t kMostConnections = 4096;
// New connections the kernel queues for the reader to accept.
constexpr int kBacklog = 256;
// The unfinished requests in the reader (heads, and small bodies with
// them) together at most.
constexpr size_t kHeadBytesTogether = 32u << 20;
// After a refusal, or the last request a connection may carry, the rest of
// what the peer sends is read and dropped for a while, so that the answers
// reach it: closing a socket with bytes unread resets the connection, and a
// reset throws away the answers the peer has not read yet. A refused request
// whose body is known (its length, from a head refused for whatever fault)
// allows the rest of its body and `kDrainBytes` more, up to `kDrainMost`; a
// chunked one, whose end is not known, `kDrainMost`; any other,
// `kDrainBytes` (`drain_size`). Draining ends when the peer closes, when it
// sends nothing for `kDrainTime`, or `kDrainLongest` after it began (both
// long enough for a client that a busy machine keeps waiting; the connection
// holds no thread meanwhile).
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
// fault, as the bridge answers a body it cannot read. (The fault may quote
// what the peer sent, in any bytes.) No reply may be framed, a refusal as
// much as a page: another port of 127.0.0.1 is the same site as the
// studio, and these answers go out before any handler sees the request.
std::string refusal(const HeadFault& fault) {
    const std::string body = dump(json(fault.message));
    return "HTTP/1.1 " + fault.status_line() +
           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nContent-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY"
           "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" +
           body;
}

// How much to read and drop after a request that ends its connection (see
// kDrainBytes), of which `body_received` bytes of the body have come.
size_t drain_size(const std::optional<Framing>& framing, uint64_t body_received) {
    if (!framing || framing->body == Framing::Body::None) return kDrainBytes;
    if (framing->body == Framing::Body::Chunked) return kDrainMost;
    const uint64_t rest = framing->length > body_received ? framing->length - body_received : 0;
    return static_cast<size_t>(std::min<uint64_t>(kDrainMost, rest + kDrainBytes));
}

// Where a request's body stands in `after`, the bytes that came after its
// head.
enum class BodyStand {
    Whole,   // all of it, or as far as its framing is broken: reading it
             // waits for nothing
    Coming,  // not yet, and small enough for the reader to take
    Large,   // longer than that, or its peer waits for `100 Continue`
};
// `chunks` follows a chunked body's framing (`fed`: the bytes of `after` it
// has read), so that a body that trickles in is read once.
BodyStand body_stand(const Framing& framing, std::string_view after, ChunkedDecoder& chunks,
                     size_t& fed) {
    if (framing.body == Framing::Body::None) return BodyStand::Whole;
    if (framing.expect_continue) return BodyStand::Large;
    if (framing.body == Framing::Body::Length) {
        if (after.size() >= framing.length) return BodyStand::Whole;
        return framing.length > kSmallBody ? BodyStand::Large : BodyStand::Coming;
    }
    fed += chunks.feed(after.substr(fed), [](std::string_view) { return true; });
    if (chunks.state() != ChunkedDecoder::State::Reading) return BodyStand::Whole;
    return fed > kSmallBody ? BodyStand::Large : BodyStand::Coming;
}

// Whether the peer ends the connection after this request (RFC 9112 §9.3):
// it says `close`, or speaks HTTP/1.0 without `keep-alive`. Options in any
// case, as a list.
bool peer_closes(const httplib::Request& req) {
    bool close = false;
    bool keep_alive = false;
    const auto options = req.headers.equal_range("Connection");
    for (auto it = options.first; it != options.second; ++it) {
        for (const std::string& option : header_list(it->second)) {
            close = close || option == "close";
            keep_alive = keep_alive || option == "keep-alive";
        }
    }
    return close || (req.version == "HTTP/1.0" && !keep_alive);
}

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

// The least rate of a body that a request's thread reads.
struct BodyRate {
    uint64_t bytes_per_second = 1024;
    std::chrono::milliseconds window{10'000};
};

// One connection's socket behind a buffer, on a worker: the bytes the reader
// received come first, and whatever the peer sent beyond the requests served
// here goes back to the reader.
class Connection final : public httplib::Stream {
public:
    Connection(int sock, std::string_view received, time_t read_timeout_sec,
               time_t write_timeout_sec, size_t max_body_size, size_t line_limit, BodyRate rate)
        : max_body(max_body_size),
          sock_(sock),
          read_timeout_ms_(static_cast<int>(read_timeout_sec * 1000)),
          write_timeout_ms_(static_cast<int>(write_timeout_sec * 1000)),
          capacity_(std::max(kBufferSize, received.size())),
          buffer_(capacity_ == kBufferSize ? thread_buffer()
                                           : (own_ = std::make_unique<char[]>(capacity_)).get()),
          end_(received.size()),
          line_limit_(line_limit),
          rate_(rate) {
        std::memcpy(buffer_, received.data(), received.size());
        // Blocking writes end after the same time the library's poll before
        // each of them would wait (reads wait in `receive`).
        timeval wt{write_timeout_sec, 0};
        ::setsockopt(sock_, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
    }
    ~Connection() override { body_ended(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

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

    const size_t max_body;

    // A request's body, read past the library.
    class Body final : public RequestBody {
    public:
        explicit Body(Connection& c) : c_(c) {}
        std::optional<uint64_t> length() const override {
            if (c_.framing_.body == Framing::Body::Length) return c_.framing_.length;
            return std::nullopt;
        }
        uint64_t received() const override {
            return c_.framing_.body == Framing::Body::Chunked ? c_.chunked_.size() : received_;
        }
        End read(const std::function<bool(std::string_view)>& sink) override {
            const End end = read_on(sink);
            c_.body_ended();
            return end;
        }
        std::string fault() const override {
            if (!c_.stalled_) return c_.chunked_.fault();
            return "the body came at less than " + std::to_string(c_.rate_.bytes_per_second) +
                   " bytes a second over " + duration_text(c_.rate_.window);
        }

    private:
        End read_on(const std::function<bool(std::string_view)>& sink) {
            const bool chunked = c_.framing_.body == Framing::Body::Chunked;
            for (;;) {
                if (chunked) {
                    switch (c_.chunked_.state()) {
                        case ChunkedDecoder::State::Reading:
                            break;
                        case ChunkedDecoder::State::Done:
                            return End::Whole;
                        case ChunkedDecoder::State::Broken:
                            return End::Broken;
                        case ChunkedDecoder::State::TooLarge:
                            return End::TooLarge;
                        case ChunkedDecoder::State::Stopped:
                            return End::Stopped;
                    }
                } else if (received_ == c_.framing_.length) {
                    return End::Whole;
                }
                if (c_.buffered() == 0) {
                    const ssize_t n = c_.receive(c_.buffer_, c_.capacity_);
                    if (n <= 0) return c_.stalled_ ? End::TooSlow : End::CutShort;
                    c_.begin_ = 0;
                    c_.end_ = static_cast<size_t>(n);
                }
                if (chunked) {
                    // The decoder stops at the body's end: what follows is
                    // the next request's.
                    const size_t used = c_.chunked_.feed(c_.unread(), sink);
                    c_.begin_ += used;
                    c_.taken_ += used;
                    continue;
                }
                const size_t n = static_cast<size_t>(
                    std::min<uint64_t>(c_.framing_.length - received_, c_.buffered()));
                const std::string_view piece(c_.buffer_ + c_.begin_, n);
                c_.begin_ += n;
                c_.taken_ += n;
                received_ += n;
                if (!sink(piece)) return End::Stopped;
            }
        }

        Connection& c_;
        uint64_t received_ = 0;
    };

    // Starts a request whose head is whole in the buffer (`head` bytes).
    void next_request(size_t head, Framing framing) {
        body_.reset();
        closing = false;
        head_read = false;
        taken_ = 0;
        head_ = head;
        framing_ = framing;
        chunked_ = ChunkedDecoder(max_body, line_limit_);
        waited_ = {};
        moved_ = 0;
        stalled_ = false;
    }
    // Called once when the request's body is read, or will be read no more
    // (a reader of large bodies is then free for another).
    std::function<void()> on_body_end;
    void body_ended() {
        if (auto done = std::exchange(on_body_end, nullptr)) done();
    }
    // Whether the connection ends after this request: the library could not
    // read its head, it was refused, or it left part of its body unread (or
    // may have), so that the next request's first bytes are unknown.
    bool ends() const { return !head_read || closing || body_unread(); }
    bool closing = false;
    // The requests the connection may still carry after this one; 0 for
    // the last (the keep-alive count is spent, or the server stops).
    size_t requests_left = 0;
    bool head_read = false;  // by the library, which then routes the request
    bool trusted = false;
    bool body_unread() const {
        switch (framing_.body) {
            case Framing::Body::None:
                return false;
            case Framing::Body::Length:
                return taken_ < head_ || taken_ - head_ < framing_.length;
            case Framing::Body::Chunked:
                return !chunked_.done();
        }
        return true;
    }
    bool has_body() const { return framing_.body != Framing::Body::None; }
    // How much to read and drop after this request, when it ends the
    // connection (`drain_size`); what the buffer holds has come already.
    size_t to_drain() const {
        const uint64_t came = taken_ + buffered();
        return drain_size(framing_, came > head_ ? came - head_ : 0);
    }
    // The body, read past the library; null once the library has begun
    // reading it itself.
    RequestBody* body() {
        if (!has_body() || (taken_ > head_ && !body_)) return nullptr;
        if (!body_) body_.emplace(*this);
        return &*body_;
    }

private:
    // What has come of the body, waiting up to the read time-out for a
    // byte. The body must keep up the least rate: over every `window` spent
    // waiting for it, that rate's worth of bytes (a wait, not a whole time:
    // a handler that takes its time does not count against the peer).
    ssize_t receive(char* ptr, size_t size) {
        const auto read_timeout = std::chrono::milliseconds(read_timeout_ms_);
        Clock::duration waited_here{};
        for (;;) {
            ssize_t n;
            do {
                n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n > 0) moved_ += static_cast<uint64_t>(n);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
            if (waited_here >= read_timeout) return -1;  // nothing came in time
            const auto wait = std::min(read_timeout - waited_here, rate_.window - waited_);
            const auto began = Clock::now();
            wait_for(sock_, POLLIN,
                     static_cast<int>(std::max<int64_t>(
                         1, std::chrono::ceil<std::chrono::milliseconds>(wait).count())));
            const auto spent = Clock::now() - began;
            waited_here += spent;
            waited_ += spent;
            if (waited_ >= rate_.window) {
                const auto least =
                    rate_.bytes_per_second * static_cast<uint64_t>(rate_.window.count()) / 1000;
                if (moved_ < least) {
                    stalled_ = true;
                    errno = ETIMEDOUT;
                    return -1;
                }
                waited_ = {};
                moved_ = 0;
            }
        }
    }
    ssize_t taken(const char* bytes, ssize_t n) {
        if (n <= 0) return n;
        const size_t count = static_cast<size_t>(n);
        // A chunked body the library reads itself is followed to its end
        // all the same, so that the connection goes on only after a whole one.
        if (framing_.body == Framing::Body::Chunked && taken_ + count > head_) {
            const size_t skip = taken_ < head_ ? head_ - taken_ : 0;
            chunked_.feed({bytes + skip, count - skip}, [](std::string_view) { return true; });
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
    size_t line_limit_;
    size_t taken_ = 0;  // bytes of this request read so far, its head among them
    size_t head_ = 0;
    Framing framing_;
    ChunkedDecoder chunked_{0, 0};
    BodyRate rate_;
    Clock::duration waited_{};  // for the body, in the current window
    uint64_t moved_ = 0;        // of the body, in the current window
    bool stalled_ = false;      // it came slower than `rate_`
};

}  // namespace

struct HttpServer::Loop {
    explicit Loop(HttpServer& s) : server(s), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Loop() {
        if (wake >= 0) ::close(wake);
    }

    // A connection that the reader holds.
    struct Held {
        enum class Phase {
            Waiting,   // for a request
            Head,      // its head coming
            Body,      // its small body coming, after a whole head
            Queued,    // for a reader of its large body (unread meanwhile)
            Draining,  // after a refusal, or its last request
        };
        Phase phase = Phase::Waiting;
        std::string head;  // received bytes not handed on
        HeadScan scan;
        Framing framing;                       // once the head is whole
        std::optional<ChunkedDecoder> chunks;  // a chunked body's framing, as it comes
        size_t chunks_fed = 0;                 // body bytes `chunks` has read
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
    size_t large_body_ceiling = 64;
    BodyRate body_rate;

    // Shared with the workers.
    std::mutex mutex;
    std::vector<Returned> returned;
    size_t large_bodies_ended = 0;  // since the reader last looked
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
    size_t large_bodies = 0;  // being read by their requests' threads
    // Requests waiting for a reader of their large bodies, oldest first (a
    // connection's age tells it from a later one on the same descriptor).
    std::deque<std::pair<int, uint64_t>> queued;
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
        // The library listens with a backlog of 5: a burst of new
        // connections (a page's, a crowd's) would have some dropped, and
        // their clients try again only a second later.
        ::listen(listener, kBacklog);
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
        if (h.phase == Held::Phase::Queued) return;  // an event from before it was queued
        if (h.phase == Held::Phase::Draining) {
            drain_from(fd, h);
            return;
        }
        char piece[kReadPiece];
        for (int round = 0; round < 8; ++round) {
            const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n == 0 && h.phase == Held::Phase::Body) {
                // The peer sends no more: its request is answered as it is
                // (its body cut short), at once.
                hand_on(fd, h, false);
                return;
            }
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

    // Hands a whole request on, or refuses a head beyond the limits or
    // framed in a way the server does not take; false when the connection
    // has left the reader (or waits, unread, for a reader of its body).
    bool settle(int fd, Held& h) {
        if (h.phase == Held::Phase::Head) {
            const Head verdict = scan_head(h.head, h.scan, limits);
            if (verdict == Head::Partial) return true;
            if (verdict != Head::Whole) {
                refuse(h, fd, refusal(head_fault(verdict, limits)), kDrainBytes);
                return true;
            }
            auto framed = frame_request(std::string_view(h.head).substr(0, h.scan.end),
                                        server.payload_max_length_);
            if (auto* refused = std::get_if<HeadFault>(&framed)) {
                // Its body may be large: so much is read and dropped that the
                // refusal is not lost to a reset.
                refuse(h, fd, refusal(*refused),
                       drain_size(refused->framing, h.head.size() - h.scan.end));
                return true;
            }
            h.framing = std::get<Framing>(framed);
            h.phase = Held::Phase::Body;
            if (h.framing.body == Framing::Body::Chunked)
                h.chunks.emplace(server.payload_max_length_, limits.line);
        }
        ChunkedDecoder none(0, 0);
        switch (body_stand(h.framing, std::string_view(h.head).substr(h.scan.end),
                           h.chunks ? *h.chunks : none, h.chunks_fed)) {
            case BodyStand::Coming:
                return true;
            case BodyStand::Whole:
                hand_on(fd, h, false);
                return false;
            case BodyStand::Large:
                read_large_body(fd, h);
                return false;
        }
        return true;
    }

    // A large body is read by its request's thread, of which only
    // `large_body_ceiling` at once; beyond them the request waits here,
    // unread and without a thread, for one to end (`take_returned`), up to
    // the head deadline.
    void read_large_body(int fd, Held& h) {
        if (large_bodies < large_body_ceiling) {
            hand_on(fd, h, true);
            return;
        }
        h.phase = Held::Phase::Queued;
        h.deadline = Clock::now() + limits.deadline;
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        queued.emplace_back(fd, h.age);
    }

    void read_queued_bodies() {
        while (large_bodies < large_body_ceiling && !queued.empty()) {
            const auto [fd, age] = queued.front();
            queued.pop_front();
            auto it = held.find(fd);
            if (it == held.end() || it->second.age != age ||
                it->second.phase != Held::Phase::Queued)
                continue;  // closed, or refused meanwhile
            hand_on(fd, it->second, true);
        }
    }

    // Answers a head, then reads and drops what else comes for a while.
    void refuse(Held& h, int fd, std::string_view answer, size_t drain_bytes) {
        send_now(fd, answer);
        ::shutdown(fd, SHUT_WR);
        head_bytes -= h.head.size();
        std::string().swap(h.head);
        h.chunks.reset();
        drain(h, drain_bytes);
    }

    static void drain(Held& h, size_t bytes) {
        h.phase = Held::Phase::Draining;
        h.drain_left = bytes;
        const auto now = Clock::now();
        h.drain_end = now + kDrainLongest;
        h.deadline = now + kDrainTime;
    }

    // `large_body`: the request's thread reads its body, as one of the
    // `large_body_ceiling`.
    void hand_on(int fd, Held& h, bool large_body) {
        std::string received = std::move(h.head);
        const size_t served = h.served;
        const bool trusted = h.trusted;
        head_bytes -= received.size();
        held.erase(fd);
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        set_blocking(fd, true);
        ++busy;
        if (large_body) ++large_bodies;
        try {
            workers->enqueue(
                [this, fd, received = std::move(received), served, trusted, large_body]() mutable {
                    serve_requests(fd, std::move(received), served, trusted, large_body);
                });
        } catch (...) {
            --busy;
            if (large_body) --large_bodies;
            ::close(fd);
        }
    }

    // On a worker: its large body is read, or will be read no more.
    void large_body_ended() {
        std::lock_guard lock(mutex);
        ++large_bodies_ended;
        signal();
    }

    void take_returned() {
        uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(wake, &count, sizeof count);
        std::vector<Returned> back;
        {
            std::lock_guard lock(mutex);
            back.swap(returned);
            large_bodies -= std::exchange(large_bodies_ended, 0);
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
        read_queued_bodies();
        keep_within_limits();
    }

    void sweep(Clock::time_point now) {
        std::vector<int> late;
        for (const auto& [fd, h] : held)
            if (now >= h.deadline) late.push_back(fd);
        for (int fd : late) {
            // A request that did not come whole in time, or found no reader
            // of its body, is told so; a connection that sent nothing more
            // just closes.
            Held& h = held[fd];
            const size_t body_came = h.head.size() > h.scan.end ? h.head.size() - h.scan.end : 0;
            switch (h.phase) {
                case Held::Phase::Head:
                    refuse(h, fd,
                           refusal({408,
                                    "the request head did not come whole within " +
                                        duration_text(limits.deadline),
                                    std::nullopt}),
                           kDrainBytes);
                    break;
                case Held::Phase::Body:
                    refuse(h, fd,
                           refusal({408,
                                    "the request body did not come whole within " +
                                        duration_text(limits.deadline),
                                    std::nullopt}),
                           drain_size(h.framing, body_came));
                    break;
                case Held::Phase::Queued:
                    watch(fd);
                    refuse(h, fd,
                           refusal({503,
                                    "the server reads as many large request bodies as it may "
                                    "at once: send this one again later",
                                    std::nullopt}),
                           drain_size(h.framing, body_came));
                    break;
                default:
                    close_held(fd);
            }
        }
        if (!accepting && now >= accept_again) {
            accepting = true;
            watch(listener);
        }
    }

    // On a worker: the requests whose heads are whole in `received`, then
    // the connection goes back to the reader, to wait for its next request
    // or to be drained after a refusal, or closes.
    // `large_body`: the first request's body is a large one, read here as
    // one of the `large_body_ceiling`.
    void serve_requests(int fd, std::string received, size_t served, bool trusted,
                        bool large_body) {
        bool again = false;
        std::optional<size_t> drain;
        {
            Connection c(fd, received, server.read_timeout_sec_, server.write_timeout_sec_,
                         server.payload_max_length_, limits.line, body_rate);
            std::string().swap(received);
            if (large_body) c.on_body_end = [this] { large_body_ended(); };
            c.trusted = trusted;
            current_connection = &c;
            bool waited = false;
            bool first = true;  // the request the reader handed on
            for (;;) {
                HeadScan scan;
                const Head head = scan_head(c.unread(), scan, limits);
                std::optional<Framing> framing;
                if (head == Head::Whole) {
                    auto framed =
                        frame_request(c.unread().substr(0, scan.end), server.payload_max_length_);
                    if (auto* f = std::get_if<Framing>(&framed)) framing = *f;
                }
                // The request the reader handed on is served as it is; a
                // later one only when its body is here whole, so that no
                // body that trickles in holds this thread (the reader takes
                // the rest, as it took the first).
                bool here = framing.has_value();
                if (here && !first) {
                    ChunkedDecoder chunks(server.payload_max_length_, limits.line);
                    size_t fed = 0;
                    here = body_stand(*framing, c.unread().substr(scan.end), chunks, fed) ==
                           BodyStand::Whole;
                }
                if (!here) {
                    // A client that calls again at once finds its thread
                    // still here; any other goes back to the reader, which
                    // also refuses a head it would not take.
                    if ((head == Head::Partial || framing) && !waited) {
                        waited = true;
                        if (c.take_more(kStay)) continue;
                        if (!framing) break;  // the peer left in the middle of a head
                    }
                    again = true;
                    break;
                }
                waited = false;
                first = false;
                c.next_request(scan.end, *framing);
                ++served;
                const bool last = served >= server.keep_alive_max_count_ || stopped;
                c.requests_left = last ? 0 : server.keep_alive_max_count_ - served;
                // (The library's own reading of whether the peer closes
                // knows `Keep-Alive` in one case only; the connection's
                // `closing` decides.)
                bool library_closes = false;
                const bool ok =
                    server.process_request(c, last, library_closes, [&](httplib::Request& req) {
                        c.head_read = true;
                        // Neither a length nor a transfer coding: the body is
                        // empty, where the library would read to the end of
                        // the connection.
                        if (!c.has_body() && !req.has_header("Transfer-Encoding"))
                            req.set_header("Content-Length", "0");
                        if (peer_closes(req)) c.closing = true;
                    });
                c.body_ended();
                // A refused request, one whose body was not read whole (a
                // head the library could not read among them: answered 400,
                // 414 or 416 before any handler), and the last request the
                // connection may carry end the connection once what the peer
                // still sends has been dropped: its replies are not lost to
                // a reset.
                if (ok && (c.ends() || last)) drain = c.to_drain();
                if (!ok || last || c.ends()) break;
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
        queued.clear();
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
            if (reply_handler_) reply_handler_(req, res);
            res.set_header("X-Content-Type-Options", "nosniff");
            if (!current_connection) return;
            // A connection that ends after this reply says so, so that the
            // client sends its next request on a new one; an HTTP/1.0
            // client keeps its connection only when told.
            // The last request the connection carries ends it too, whatever
            // the library's reading of the peer's version.
            if (current_connection->ends() || current_connection->requests_left == 0) {
                res.headers.erase("Keep-Alive");
                res.headers.erase("Connection");
                res.set_header("Connection", "close");
                return;
            }
            if (req.version == "HTTP/1.0") {
                res.headers.erase("Connection");
                res.set_header("Connection", "keep-alive");
            }
            // The library's `max` is the whole count, on every reply.
            if (res.has_header("Keep-Alive")) {
                res.headers.erase("Keep-Alive");
                res.set_header("Keep-Alive",
                               "timeout=" + std::to_string(keep_alive_timeout_sec_) +
                                   ", max=" + std::to_string(current_connection->requests_left));
            }
        });
}

HttpServer& HttpServer::Get(const std::string& pattern, Handler handler) {
    httplib::Server::Get(pattern, std::move(handler));
    return *this;
}
HttpServer& HttpServer::Post(const std::string& pattern, Handler handler) {
    httplib::Server::Post(pattern, std::move(handler));
    return *this;
}
HttpServer& HttpServer::Post(const std::string& pattern, HandlerWithContentReader handler) {
    httplib::Server::Post(pattern, std::move(handler));
    return *this;
}
HttpServer& HttpServer::set_pre_routing_handler(HandlerWithResponse handler) {
    httplib::Server::set_pre_routing_handler(std::move(handler));
    return *this;
}
HttpServer& HttpServer::set_error_handler(HandlerWithResponse handler) {
    httplib::Server::set_error_handler(std::move(handler));
    return *this;
}
HttpServer& HttpServer::set_exception_handler(ExceptionHandler handler) {
    httplib::Server::set_exception_handler(std::move(handler));
    return *this;
}
HttpServer& HttpServer::set_expect_100_continue_handler(Expect100ContinueHandler handler) {
    httplib::Server::set_expect_100_continue_handler(std::move(handler));
    return *this;
}
HttpServer& HttpServer::set_reply_handler(Handler handler) {
    reply_handler_ = std::move(handler);
    return *this;
}
HttpServer& HttpServer::set_keep_alive_timeout(time_t sec) {
    httplib::Server::set_keep_alive_timeout(sec);
    return *this;
}
HttpServer& HttpServer::set_keep_alive_max_count(size_t count) {
    httplib::Server::set_keep_alive_max_count(count);
    return *this;
}
HttpServer& HttpServer::set_payload_max_length(size_t length) {
    httplib::Server::set_payload_max_length(length);
    return *this;
}
HttpServer& HttpServer::set_socket_options(httplib::SocketOptions options) {
    httplib::Server::set_socket_options(std::move(options));
    return *this;
}

HttpServer::~HttpServer() {
    const int sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
}

void HttpServer::set_head_limits(const HeadLimits& limits) { loop_->limits = limits; }
void HttpServer::set_connection_limit(size_t connections) { loop_->connection_limit = connections; }
void HttpServer::set_worker_ceiling(size_t threads) { loop_->worker_ceiling = threads; }
void HttpServer::set_large_body_ceiling(size_t requests) {
    loop_->large_body_ceiling = std::max<size_t>(requests, 1);
}
void HttpServer::set_body_rate(uint64_t bytes_per_second, std::chrono::milliseconds window) {
    loop_->body_rate = {bytes_per_second, std::max(window, std::chrono::milliseconds(1))};
}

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

RequestBody* current_body(const httplib::Request&) {
    return current_connection ? current_connection->body() : nullptr;
}

}  // namespace qelvo
