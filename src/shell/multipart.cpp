#include "shell/multipart.h"

#include <regex>

#include "util/pieces.h"

namespace qelvo {

namespace {

constexpr std::string_view kCrlf = "\r\n";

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

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    const auto at = content_type.find("boundary=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view boundary = content_type.substr(at + 9);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty()) return std::nullopt;
    return std::string(boundary);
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
                if (at == std::string_view::npos) return used;
                used += at + kCrlf.size();
                if (at == 0) {
                    start_(name_);
                    state_ = State::Body;
                } else if (!header_line(rest.substr(0, at))) {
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
