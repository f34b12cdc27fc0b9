#pragma once
// Reads a multipart/form-data body as it arrives, in pieces of any size,
// handing each part's name and then its content on. A part's content is
// passed on in runs as long as the pieces allow, never byte by byte, so a
// file part costs no more than copying it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/pieces.h"

namespace qelvo {

// The boundary named by a Content-Type header, or nullopt.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartReader {
public:
    using PartStart = std::function<void(const std::string& name)>;
    using PartData = std::function<void(std::string_view data)>;

    MultipartReader(std::string_view boundary, PartStart start, PartData data);

    // False once the body is known not to be multipart/form-data; what
    // follows is ignored then.
    bool feed(std::string_view piece);
    // The body has ended: reads what is still held back. The verdict below
    // is the form's only after this.
    void finish();
    // Whether the body ended with its closing boundary.
    bool complete() const { return state_ == State::Done; }
    // What is wrong with the form, when it is not complete (so far).
    std::string_view fault() const;

private:
    enum class State { Preamble, Headers, Body, AfterDelimiter, Done, Invalid };

    // Reads as much of `input` as it can; the number of bytes read.
    size_t run(std::string_view input);
    bool header_line(std::string_view line);

    std::string first_;      // "--" boundary CRLF
    std::string delimiter_;  // CRLF "--" boundary
    PartStart start_;
    PartData data_;
    State state_ = State::Preamble;
    std::string name_;  // of the part whose headers are being read
    // What could not be read yet (a header line not ended, or what could be
    // the start of a delimiter). A delimiter's length settles what could be
    // the start of one; a header line longer than that is held whole until
    // it ends.
    CarriedText carry_;
    std::string_view invalid_;  // why the body is not a form
};

}  // namespace qelvo
