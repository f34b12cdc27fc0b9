#include "shell/http_framing.h"

#include <cstring>
#include <vector>

namespace qelvo {

namespace {

bool is_tchar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes a line of the head or of the chunked framing may not hold: the
// controls but HT (a CR inside a line among them), and DEL.
bool is_forbidden(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

HeadFault bad_request(std::string message) { return {400, std::move(message), std::nullopt}; }

std::string too_long(uint64_t limit) {
    return "the body is longer than the limit of " + std::to_string(limit) + " bytes";
}

// The methods the library routes; it answers any other with an empty 400.
bool known_method(std::string_view method) {
    for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"})
        if (method == known) return true;
    return false;
}

// The library splits a target (up to a fragment) at every `?` and takes
// the non-empty parts as the path and the query; with a third part it
// reads no further.
bool splits_in_two(std::string_view target) {
    target = target.substr(0, target.find('#'));
    size_t parts = 0;
    while (true) {
        const size_t mark = target.find('?');
        if (mark != 0 && !target.empty()) ++parts;
        if (mark == std::string_view::npos) break;
        target.remove_prefix(mark + 1);
    }
    return parts <= 2;
}

}  // namespace

std::string HeadFault::status_line() const {
    switch (status) {
        case 400:
            return "400 Bad Request";
        case 408:
            return "408 Request Timeout";
        case 413:
            return "413 Payload Too Large";
        case 414:
            return "414 URI Too Long";
        case 415:
            return "415 Unsupported Media Type";
        case 431:
            return "431 Request Header Fields Too Large";
        case 501:
            return "501 Not Implemented";
        case 503:
            return "503 Service Unavailable";
        case 505:
            return "505 HTTP Version Not Supported";
    }
    return std::to_string(status) + " Error";
}

std::vector<std::string> header_list(std::string_view value) {
    std::vector<std::string> list;
    while (true) {
        const size_t comma = value.find(',');
        const std::string_view element = trim_blanks(value.substr(0, comma));
        if (!element.empty()) list.push_back(lower(element));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return list;
}

std::optional<uint64_t> parse_content_length(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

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
        // The library reads only lines that end in CRLF: a head in bare LF
        // would never end for it. Refused at once rather than at the deadline.
        if (length < 2 || bytes[at - 1] != '\r') return Head::BareLineFeed;
        if (s.lines == 1) {
            if (length > limits.line) return Head::LineTooLong;
        } else if (length == 2) {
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

HeadFault head_fault(Head fault, const HeadLimits& limits) {
    switch (fault) {
        case Head::LineTooLong:
            return {414,
                    "the request line is longer than " + std::to_string(limits.line) + " bytes",
                    std::nullopt};
        case Head::FieldTooLong:
            return {431, "a header line is longer than " + std::to_string(limits.line) + " bytes",
                    std::nullopt};
        case Head::TooManyFields:
            return {
                431,
                "the request head has more than " + std::to_string(limits.lines) + " header lines",
                std::nullopt};
        case Head::BareLineFeed:
            return bad_request("a line of the request head does not end in CRLF");
        default:
            return {431,
                    "the request head is longer than " + std::to_string(limits.bytes) + " bytes",
                    std::nullopt};
    }
}

std::variant<Framing, HeadFault> frame_request(std::string_view head, uint64_t body_limit) {
    const size_t first_end = head.find("\r\n");
    if (first_end == std::string_view::npos) return bad_request("the request head is not whole");
    // The first fault is the answer; the lines after it are still read for
    // what they say of the body, which the refusal then knows.
    std::optional<HeadFault> fault;
    auto refuse = [&fault](HeadFault f) {
        if (!fault) fault = std::move(f);
    };
    // method SP request-target SP HTTP-version, and nothing else: the
    // library trims blanks around the version, so a version read here from
    // a line it reads otherwise would decide the framing two ways.
    const std::string_view request_line = head.substr(0, first_end);
    const size_t sp1 = request_line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
    bool http10 = false;
    if (sp2 == std::string_view::npos) {
        refuse(bad_request("the request line is malformed"));
    } else {
        const std::string_view method = request_line.substr(0, sp1);
        const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string_view version = request_line.substr(sp2 + 1);
        bool well_formed = !method.empty() && !target.empty() && version.size() == 8 &&
                           version.starts_with("HTTP/1.") && version[7] >= '0' && version[7] <= '9';
        for (char c : method) well_formed = well_formed && is_tchar(c);
        for (char c : target) well_formed = well_formed && c > ' ' && c < 0x7f;
        http10 = version == "HTTP/1.0";
        if (!well_formed)
            refuse(bad_request("the request line is malformed"));
        else if (!known_method(method))
            refuse({501, "the method `" + std::string(method) + "` is not taken", std::nullopt});
        else if (!http10 && version != "HTTP/1.1")
            refuse({505,
                    "the version `" + std::string(version) + "` is not taken: HTTP/1.1 or HTTP/1.0",
                    std::nullopt});
        else if (!splits_in_two(target))
            refuse(bad_request("the query of the request target holds a `?`"));
    }

    size_t hosts = 0;
    std::vector<std::string_view> lengths;
    std::string codings;  // every Transfer-Encoding line's list, joined
    bool transfer_coded = false;
    std::optional<std::string> content_codings;  // every Content-Encoding line's, joined
    bool expect_continue = false;
    for (size_t at = first_end + 2; at < head.size();) {
        const size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos || end == at) break;  // the blank line
        const std::string_view line = head.substr(at, end - at);
        at = end + 2;
        // A continuation line (obs-fold) would join a value that another
        // reader sees split.
        if (is_blank(line.front())) {
            refuse(bad_request("a header line starts with a blank (obs-fold)"));
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            refuse(bad_request("a header line has no colon"));
            continue;
        }
        const std::string_view name = line.substr(0, colon);
        bool token = !name.empty();
        for (char c : name) token = token && is_tchar(c);
        if (!token) {
            refuse(bad_request(name.empty() ? "a header line has no name"
                                            : "the header name `" + std::string(name) +
                                                  "` is not a token (a blank before the colon?)"));
            continue;
        }
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        bool controls = false;
        for (char c : value) controls = controls || is_forbidden(static_cast<unsigned char>(c));
        if (controls)
            refuse(
                bad_request("the value of `" + std::string(name) + "` holds a control character"));
        const std::string key = lower(name);
        if (key == "host") {
            ++hosts;
        } else if (key == "content-length") {
            lengths.push_back(value);
        } else if (key == "transfer-encoding") {
            transfer_coded = true;
            if (!codings.empty()) codings += ',';
            codings += value;
        } else if (key == "content-encoding") {
            if (content_codings) {
                *content_codings += ", ";
                *content_codings += value;
            } else {
                content_codings = std::string(value);
            }
        } else if (key == "expect") {
            expect_continue = expect_continue || lower(value) == "100-continue";
        }
    }

    // What the head says of its body, when it says it one way only.
    std::optional<Framing> said;
    const std::vector<std::string> transfer = header_list(codings);
    uint64_t length = 0;
    const bool one_length = lengths.size() == 1;
    bool length_read = false;  // the one length is a number
    if (one_length) {
        if (const auto n = parse_content_length(lengths[0])) {
            length = *n;
            length_read = true;
        }
    }
    if (transfer_coded && lengths.empty() && !http10 && transfer.size() == 1 &&
        transfer[0] == "chunked")
        said = Framing{Framing::Body::Chunked, 0, expect_continue};
    else if (!transfer_coded && lengths.empty())
        said = Framing{Framing::Body::None, 0, expect_continue};
    else if (!transfer_coded && length_read)
        said =
            Framing{length ? Framing::Body::Length : Framing::Body::None, length, expect_continue};

    if (hosts > 1) refuse(bad_request("the request has more than one Host"));
    if (transfer_coded && !lengths.empty())
        refuse(bad_request("the request has both a Content-Length and a Transfer-Encoding"));
    if (lengths.size() > 1) refuse(bad_request("the request has more than one Content-Length"));
    if (content_codings) {
        // Any coding but identity, on any line, is refused: the body is read
        // as it is.
        const std::vector<std::string> list = header_list(*content_codings);
        bool identity = !list.empty();
        for (const std::string& coding : list) identity = identity && coding == "identity";
        if (!identity)
            refuse({415,
                    "the Content-Encoding `" + *content_codings +
                        "` is not taken: send the body as it is",
                    std::nullopt});
    }
    if (transfer_coded) {
        if (http10) refuse(bad_request("an HTTP/1.0 request has a Transfer-Encoding"));
        // Chunked alone is read.
        if (transfer.size() != 1 || transfer[0] != "chunked")
            refuse({501,
                    "the Transfer-Encoding `" + codings + "` is not taken: chunked alone is read",
                    std::nullopt});
    } else if (one_length) {
        if (!length_read)
            refuse(
                bad_request("the Content-Length `" + std::string(lengths[0]) + "` is malformed"));
        else if (length > body_limit)
            refuse({413, too_long(body_limit), std::nullopt});
    }
    if (fault) {
        fault->framing = said;
        return *std::move(fault);
    }
    return *said;
}

void ChunkedDecoder::fail(State state, std::string fault) {
    state_ = state;
    fault_ = std::move(fault);
}

size_t ChunkedDecoder::feed(std::string_view in,
                            const std::function<bool(std::string_view)>& data) {
    size_t i = 0;
    while (i < in.size() && state_ == State::Reading) {
        if (step_ == Step::Data) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - i));
            left_ -= n;
            size_ += n;
            const bool more = data(in.substr(i, n));
            i += n;
            if (left_ == 0) step_ = Step::DataEnd;
            if (!more) state_ = State::Stopped;
            continue;
        }
        const char c = in[i++];
        if (step_ == Step::DataEnd) {
            if (c != (after_cr_ ? '\n' : '\r')) {
                fail(State::Broken, "a chunk's data is not followed by CRLF");
            } else if (after_cr_) {
                after_cr_ = false;
                step_ = Step::SizeLine;
            } else {
                after_cr_ = true;
            }
            continue;
        }
        // A line: the chunk size with its extensions, or a trailer field.
        if (after_cr_) {
            after_cr_ = false;
            if (c != '\n') {
                fail(State::Broken, "a line of the chunked framing holds a bare CR");
                break;
            }
            if (!end_of_line()) break;
            continue;
        }
        if (c == '\r') {
            after_cr_ = true;
        } else if (c == '\n') {
            fail(State::Broken, "a line of the chunked framing does not end in CRLF");
        } else if (is_forbidden(static_cast<unsigned char>(c))) {
            fail(State::Broken, "a line of the chunked framing holds a control character");
        } else {
            line_ += c;
        }
        if (state_ == State::Reading && line_.size() + 2 > line_limit_)
            fail(State::Broken,
                 step_ == Step::SizeLine
                     ? "a chunk-size line is longer than " + std::to_string(line_limit_) + " bytes"
                     : "a trailer line is longer than " + std::to_string(line_limit_) + " bytes");
    }
    return i;
}

bool ChunkedDecoder::end_of_line() {
    const std::string line = std::move(line_);
    line_.clear();
    if (step_ == Step::TrailerLine) {
        if (line.empty()) {
            state_ = State::Done;
            return false;
        }
        const size_t colon = line.find(':');
        bool field = colon != std::string::npos && colon > 0;
        for (size_t k = 0; field && k < colon; ++k) field = is_tchar(line[k]);
        if (!field) {
            fail(State::Broken, "a trailer line is not a header field");
            return false;
        }
        // As many trailer lines as header lines (the head's default).
        if (++trailer_lines_ > HeadLimits{}.lines) {
            fail(State::Broken, "the trailer section has more than " +
                                    std::to_string(HeadLimits{}.lines) + " lines");
            return false;
        }
        return true;
    }
    // chunk-size [ BWS ";" chunk-ext ]: hex digits only, no sign, no "0x".
    size_t digits = 0;
    uint64_t size = 0;
    bool overflow = false;
    for (int d; digits < line.size() && (d = hex_digit(line[digits])) >= 0; ++digits) {
        if (size > (UINT64_MAX >> 4)) overflow = true;
        size = (size << 4) | static_cast<uint64_t>(d);
    }
    size_t after = digits;
    while (after < line.size() && is_blank(line[after])) ++after;
    if (digits == 0 || (after < line.size() && line[after] != ';') ||
        (after == line.size() && after != digits)) {
        fail(State::Broken, "a chunk size is not a hexadecimal number");
        return false;
    }
    if (overflow || size > body_limit_ - size_) {
        fail(State::TooLarge,
             "the body is longer than the limit of " + std::to_string(body_limit_) + " bytes");
        return false;
    }
    if (size == 0) {
        step_ = Step::TrailerLine;
    } else {
        left_ = size;
        step_ = Step::Data;
    }
    return true;
}

}  // namespace qelvo
