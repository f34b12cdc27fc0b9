#pragma once
// How the bridge frames a request (RFC 9112), apart from sockets and the
// library, so that one strict reading decides every request and a fuzzer can
// drive it with any bytes:
//  - the head: where it ends, and its limits (`scan_head`);
//  - what a whole head says of its body (`frame_request`), or why it is
//    refused: an ambiguous head (Content-Length with Transfer-Encoding,
//    obs-fold, a blank before a colon, two Host lines, two lengths) is a
//    400, a transfer coding other than chunked a 501, a content coding a
//    415, a length past the body limit a 413; so is a request line the
//    library would not read (400, 501 for a method, 505 for a version);
//  - a chunked body (`ChunkedDecoder`), strictly, within the body limit and
//    the line limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qelvo {

struct HeadLimits {
    size_t bytes = 64 * 1024;
    size_t lines = 100;  // header lines, beside the request line
    std::chrono::milliseconds deadline{10'000};
    // Any one line with its line end, the request line among them: at most
    // the 8 KiB the library reads of a line, so that every head it could
    // not read is refused here first, with the reason. A chunk-size line
    // and a trailer line keep to it too.
    size_t line = 8 * 1024;
};

// A Content-Length value: digits alone, and a number that fits in 64 bits.
std::optional<uint64_t> parse_content_length(std::string_view text);

// Where a request head stands in the bytes received so far. It ends at the
// first line after the request line that is a bare CRLF.
struct HeadScan {
    size_t scanned = 0;
    size_t line_start = 0;
    size_t lines = 0;  // whole lines, the request line among them
    size_t end = 0;    // the head's length once whole
};
enum class Head {
    Partial,
    Whole,
    LineTooLong,
    FieldTooLong,
    TooManyFields,
    TooLarge,
    BareLineFeed
};

// Scans on from where `s` stopped; `bytes` holds what came before too.
Head scan_head(std::string_view bytes, HeadScan& s, const HeadLimits& limits);

// What a whole head says of its body.
struct Framing {
    enum class Body { None, Length, Chunked };
    Body body = Body::None;
    uint64_t length = 0;  // for Body::Length
    // The peer waits for `100 Continue` before it sends the body.
    bool expect_continue = false;
};

// A refusal before anything else reads the request: its status and a
// message that names the fault.
struct HeadFault {
    int status;  // 400
    std::string message;
    // What the refused head says of its body, when it says it plainly (one
    // length, or chunked alone), whatever else is wrong with it: so much
    // of what follows is the peer's body.
    std::optional<Framing> framing;

    // "400 Bad Request"
    std::string status_line() const;
};

// The answer to a head that `scan_head` found beyond the limits.
HeadFault head_fault(Head fault, const HeadLimits& limits);

// The elements of a list header's value (`Connection`, a coding header),
// each without the blanks around it and in lower case; empty elements are
// allowed, and dropped.
std::vector<std::string> header_list(std::string_view value);

// Reads a whole head (`scan_head` said Whole). The request line is the
// library's to read: one it would not take (a method it does not know, a
// version but 1.0 and 1.1, a target it cannot split into a path and a
// query) is refused here, with the fault. `body_limit`: the longest body
// taken.
std::variant<Framing, HeadFault> frame_request(std::string_view head, uint64_t body_limit);

// A chunked body as it arrives, in pieces cut anywhere.
class ChunkedDecoder {
public:
    enum class State { Reading, Done, Broken, TooLarge, Stopped };

    ChunkedDecoder(uint64_t body_limit, size_t line_limit)
        : body_limit_(body_limit), line_limit_(line_limit) {}

    // Reads the framing in `in` and hands the data on to `data`; stops at
    // the body's end (after its trailer section), at a fault, or when `data`
    // returns false (Stopped). The number of bytes of `in` it used: what
    // follows the body's end is the next request's.
    size_t feed(std::string_view in, const std::function<bool(std::string_view)>& data);

    State state() const { return state_; }
    bool done() const { return state_ == State::Done; }
    uint64_t size() const { return size_; }  // of the data handed on so far
    // Why the framing is Broken or TooLarge.
    const std::string& fault() const { return fault_; }

private:
    enum class Step { SizeLine, Data, DataEnd, TrailerLine };

    bool end_of_line();  // false when it stopped the body
    void fail(State state, std::string fault);

    uint64_t body_limit_;
    size_t line_limit_;
    State state_ = State::Reading;
    Step step_ = Step::SizeLine;
    uint64_t left_ = 0;  // of the chunk's data
    uint64_t size_ = 0;
    size_t trailer_lines_ = 0;
    bool after_cr_ = false;
    std::string line_;  // the line being read, without its CRLF
    std::string fault_;
};

}  // namespace qelvo
