#include "shell/multipart.h"

#include <regex>

#include "util/pieces.h"

namespace qelvo {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// The longest header line of a part: as long as a request's whole head.
constexpr size_t kHeaderLine = 64 * 1024;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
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
      data_(std::move(data)) {}

bool MultipartReader::feed(std::string_view piece) {
    if (state_ == State::Invalid) return false;
    if (state_ == State::Done) return true;  // the epilogue is ignored
    // A delimiter's length settles what could be the start of one; a header
    // line longer than that is kept whole until it ends.
    read_joined(carry_, piece, delimiter_.size() + 4096,
                [this](std::string_view text) { return run(text); });
    return state_ != State::Invalid;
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
    static const std::regex disposition(
        R"~(^Content-Disposition:\s*form-data;\s*name="(.*?)"(?:;\s*filename="(.*?)")?(?:;\s*filename\*=\S+)?\s*$)~",
        std::regex_constants::icase);
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(line.begin(), line.end(), m, disposition)) return false;
    name_ = m[1].str();
    return true;
}

size_t MultipartReader::run(std::string_view input) {
    size_t used = 0;
    for (;;) {
        const std::string_view rest = input.substr(used);
        switch (state_) {
            case State::Preamble: {
                const auto at = rest.find(first_);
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
                const auto at = rest.find(kCrlf);
                if (at == std::string_view::npos) {
                    // A header line is kept whole until it ends: not without end.
                    if (rest.size() > kHeaderLine) {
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
