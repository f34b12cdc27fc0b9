#include "shell/multipart.h"

#include <regex>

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
    buffer_.append(piece);
    run();
    if (begin_ == buffer_.size())
        buffer_.clear();
    else
        buffer_.erase(0, begin_);
    begin_ = 0;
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

void MultipartReader::run() {
    for (;;) {
        const std::string_view rest(buffer_.data() + begin_, buffer_.size() - begin_);
        switch (state_) {
            case State::Preamble: {
                const auto at = rest.find(first_);
                if (at == std::string_view::npos) {
                    // Keep what could be the start of the first boundary.
                    if (rest.size() >= first_.size()) begin_ += rest.size() - first_.size() + 1;
                    return;
                }
                begin_ += at + first_.size();
                name_.clear();
                state_ = State::Headers;
                break;
            }
            case State::Headers: {
                const auto at = rest.find(kCrlf);
                if (at == std::string_view::npos) return;
                begin_ += at + kCrlf.size();
                if (at == 0) {
                    start_(name_);
                    state_ = State::Body;
                } else if (!header_line(rest.substr(0, at))) {
                    state_ = State::Invalid;
                    return;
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
                        begin_ += n;
                    }
                    return;
                }
                if (at > 0) data_(rest.substr(0, at));
                begin_ += at + delimiter_.size();
                state_ = State::AfterDelimiter;
                break;
            }
            case State::AfterDelimiter:
                if (rest.size() < 2) return;
                if (rest.substr(0, 2) == kCrlf) {
                    begin_ += 2;
                    name_.clear();
                    state_ = State::Headers;
                } else if (rest.substr(0, 2) == "--") {
                    begin_ = buffer_.size();
                    state_ = State::Done;
                    return;
                } else {
                    state_ = State::Invalid;
                    return;
                }
                break;
            case State::Done:
            case State::Invalid:
                begin_ = buffer_.size();
                return;
        }
    }
}

}  // namespace qelvo
