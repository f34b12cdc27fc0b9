#include "shell/multipart.h"

#include <cstring>

namespace qelvo {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// The longest header line of a part, its CRLF included: as long as a
// request's whole head.
constexpr size_t kHeaderLine = 64 * 1024;
constexpr size_t kNone = std::string_view::npos;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// White space around the parameters of a part's header (CR and LF alone
// among them: the line ends only at CRLF).
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What may follow the quoted name in a Content-Disposition line:
//   [; filename="<file>"] [; filename*=<value>] and white space
// judged from any position of the rest of the line. A quoted value ends at
// the first quote after which the line reads on (see disposition_name), so
// each position is judged from what is found once: where the line's last
// word begins and ends, and the quote that ends a file name.
class DispositionTail {
public:
    explicit DispositionTail(std::string_view text) : text_(text), end_(text.size()) {
        while (end_ > 0 && is_space(text_[end_ - 1])) --end_;
        last_word_ = end_;
        while (last_word_ > 0 && !is_space(text_[last_word_ - 1])) --last_word_;
    }

    // Whether the text from `at` reads as what follows the name. Asked for
    // positions in increasing order.
    bool after_name(size_t at) { return ends_line(at) || file_name(at); }

private:
    // White space alone, or `; filename*=<value>` and white space: the
    // value is the line's last word.
    bool ends_line(size_t at) const {
        if (at >= end_) return true;
        const size_t value = parameter(at, "filename*=");
        return value != kNone && value >= last_word_ && value < end_;
    }

    // `; filename="<file>"` and what ends the line, the file name without
    // CR or LF.
    bool file_name(size_t at) {
        const size_t from = parameter(at, "filename=\"");
        if (from == kNone) return false;
        // The names start further on at each call, and a scan tells for every
        // start up to where it stopped: the text is scanned once in all.
        if (from >= scanned_) {
            quote_ = kNone;
            size_t r = from;
            for (; r < text_.size() && text_[r] != '\r' && text_[r] != '\n'; ++r) {
                if (text_[r] == '"' && ends_line(r + 1)) {
                    quote_ = r;
                    break;
                }
            }
            scanned_ = r + 1;
        }
        return quote_ != kNone;
    }

    // Where the value of `; <name>` at `at` begins (`name` ends with its
    // `=` or `="`), or kNone.
    size_t parameter(size_t at, std::string_view name) const {
        if (at >= text_.size() || text_[at] != ';') return kNone;
        ++at;
        while (at < text_.size() && is_space(text_[at])) ++at;
        if (!starts_with_ignoring_case(text_.substr(at), name)) return kNone;
        return at + name.size();
    }

    std::string_view text_;
    size_t end_;        // after the last character that is not white space
    size_t last_word_;  // where the last run without white space begins
    size_t scanned_ = 0;
    size_t quote_ = kNone;  // the quote found by the last scan
};

// The part's name from its Content-Disposition line:
//   Content-Disposition: form-data; name="<name>"[; filename="<file>"][; filename*=<value>]
// names in any case, white space after the colon, each semicolon and at the
// end. Quoted values are taken as browsers write them, without escapes (a
// browser sends a quote inside a name as %22; a client that escapes one with
// a backslash gets the backslash in the name): a value ends at the first
// quote after which the rest of the line reads, and holds no CR or LF.
// nullopt for any other line. Read in one pass and a scan: a line as long as
// the cap costs no more than a short one per byte.
std::optional<std::string_view> disposition_name(std::string_view line) {
    size_t at = 0;
    auto word = [&](std::string_view w) {
        if (!starts_with_ignoring_case(line.substr(at), w)) return false;
        at += w.size();
        return true;
    };
    auto spaces = [&] {
        while (at < line.size() && is_space(line[at])) ++at;
    };
    if (!word("content-disposition:")) return std::nullopt;
    spaces();
    if (!word("form-data;")) return std::nullopt;
    spaces();
    if (!word("name=\"")) return std::nullopt;
    const std::string_view rest = line.substr(at);
    DispositionTail tail(rest);
    for (size_t q = 0; q < rest.size() && rest[q] != '\r' && rest[q] != '\n'; ++q)
        if (rest[q] == '"' && tail.after_name(q + 1)) return rest.substr(0, q);
    return std::nullopt;
}

}  // namespace

// RFC 2045 parameters after the media type: `; name=value`, the value a
// token or a quoted string, names in any case, in any order.
std::optional<std::string> multipart_boundary(std::string_view content_type) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t at = content_type.find(';');
    while (at != std::string_view::npos && at < content_type.size()) {
        ++at;  // past the ';'
        while (at < content_type.size() && blank(content_type[at])) ++at;
        const size_t name_end = content_type.find_first_of("=;", at);
        std::string_view name = content_type.substr(
            at, name_end == std::string_view::npos ? std::string_view::npos : name_end - at);
        while (!name.empty() && blank(name.back())) name.remove_suffix(1);
        if (name_end == std::string_view::npos) break;
        at = name_end;
        if (content_type[at] == ';') continue;  // a name without a value
        ++at;                                   // past the '='
        while (at < content_type.size() && blank(content_type[at])) ++at;
        std::string value;
        if (at < content_type.size() && content_type[at] == '"') {
            for (++at; at < content_type.size() && content_type[at] != '"'; ++at) {
                if (content_type[at] == '\\' && at + 1 < content_type.size()) ++at;
                value += content_type[at];
            }
            if (at >= content_type.size()) return std::nullopt;  // never closed
            ++at;
        } else {
            while (at < content_type.size() && content_type[at] != ';' && !blank(content_type[at]))
                value += content_type[at++];
        }
        if (starts_with_ignoring_case(name, "boundary") && name.size() == 8) {
            if (value.empty()) return std::nullopt;
            return value;
        }
        at = content_type.find(';', at);
    }
    return std::nullopt;
}

MultipartReader::MultipartReader(std::string_view boundary, PartStart start, PartData data)
    : first_("--" + std::string(boundary) + "\r\n"),
      delimiter_("\r\n--" + std::string(boundary)),
      start_(std::move(start)),
      data_(std::move(data)),
      carry_(delimiter_.size() + 4096) {}

bool MultipartReader::feed(std::string_view piece) {
    if (state_ == State::Invalid) return false;
    if (state_ == State::Done) return true;  // the epilogue is ignored
    carry_.feed(piece, [this](std::string_view text) { return run(text); });
    return state_ != State::Invalid;
}

void MultipartReader::finish() {
    if (state_ != State::Invalid && state_ != State::Done) run(carry_.held());
    carry_.clear();
}

std::string_view MultipartReader::fault() const {
    switch (state_) {
        case State::Preamble:
            return "the form's first boundary is missing";
        case State::Headers:
            return "the form ends inside the headers of a part";
        case State::Body:
        case State::AfterDelimiter:
            return "the form ends without its closing boundary";
        case State::Invalid:
            return invalid_;
        case State::Done:
            break;
    }
    return {};
}

// The headers a browser or HTTP client gives a form part. Anything else is
// not a form this bridge reads.
bool MultipartReader::header_line(std::string_view line) {
    if (starts_with_ignoring_case(line, "content-type:")) return true;
    const auto name = disposition_name(line);
    if (!name) return false;
    name_ = *name;
    return true;
}

size_t MultipartReader::run(std::string_view input) {
    size_t used = 0;
    for (;;) {
        const std::string_view rest = input.substr(used);
        switch (state_) {
            case State::Preamble: {
                // glibc's memmem is linear in the text: a boundary of dashes
                // in a preamble of dashes would cost a plain search the
                // boundary's length at every byte.
                const void* found =
                    ::memmem(rest.data(), rest.size(), first_.data(), first_.size());
                const size_t at =
                    found ? static_cast<size_t>(static_cast<const char*>(found) - rest.data())
                          : std::string_view::npos;
                if (at == std::string_view::npos) {
                    // Keep what could be the start of the first boundary.
                    if (rest.size() >= first_.size()) used += rest.size() - first_.size() + 1;
                    return used;
                }
                used += at + first_.size();
                name_.clear();
                state_ = State::Headers;
                break;
            }
            case State::Headers: {
                // A header line is held whole until it ends, up to the cap.
                const auto at = rest.substr(0, kHeaderLine).find(kCrlf);
                if (at == std::string_view::npos) {
                    if (rest.size() >= kHeaderLine) {
                        invalid_ = "a header line of a part of the form is longer than 65536 bytes";
                        state_ = State::Invalid;
                    }
                    return used;
                }
                used += at + kCrlf.size();
                if (at == 0) {
                    start_(name_);
                    state_ = State::Body;
                } else if (!header_line(rest.substr(0, at))) {
                    invalid_ =
                        "a part of the form has a header other than Content-Disposition "
                        "form-data or Content-Type";
                    state_ = State::Invalid;
                    return used;
                }
                break;
            }
            case State::Body: {
                const auto at = rest.find(delimiter_);
                if (at == std::string_view::npos) {
                    // All but what could be the start of the delimiter.
                    if (rest.size() >= delimiter_.size()) {
                        const size_t n = rest.size() - delimiter_.size() + 1;
                        data_(rest.substr(0, n));
                        used += n;
                    }
                    return used;
                }
                if (at > 0) data_(rest.substr(0, at));
                used += at + delimiter_.size();
                state_ = State::AfterDelimiter;
                break;
            }
            case State::AfterDelimiter:
                if (rest.size() < 2) return used;
                if (rest.substr(0, 2) == kCrlf) {
                    used += 2;
                    name_.clear();
                    state_ = State::Headers;
                } else if (rest.substr(0, 2) == "--") {
                    used = input.size();
                    state_ = State::Done;
                    return used;
                } else {
                    invalid_ = "a boundary of the form is followed by neither a line break nor --";
                    state_ = State::Invalid;
                    return used;
                }
                break;
            case State::Done:
            case State::Invalid:
                used = input.size();
                return used;
        }
    }
}

}  // namespace qelvo
