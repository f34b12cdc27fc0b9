// Fuzz target: the bridge's multipart/form-data reader on any body, fed as
// a socket or the chunked coding delivers it, cut at any points, against
// the same body fed whole.
//
// The first two bytes choose the cuts, the third the boundary's length
// (1 to 8), the bytes after it the boundary; the rest is the body. Checked
// besides the sanitizers' findings: the same parts come out whole and cut
// (names, and each part's content), with the same verdict (complete, or the
// same fault); no empty content is handed on; a form that is not complete
// says why. Inputs reach past the cap of a part's header line (scripts/fuzz
// gives this target a larger -max_len), so lines of every length are read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/multipart.h"

namespace {

[[noreturn]] void finding(const char* what, std::string_view bytes) {
    std::fprintf(stderr, "FINDING: %s: %.*s\n", what,
                 static_cast<int>(std::min<size_t>(bytes.size(), 400)), bytes.data());
    std::abort();
}

// Cut points in (0, size], from the seed (a small linear congruential walk):
// steps of a few bytes, of up to a hundred, of up to 8 KiB, or a few cuts in
// all, as the seed says.
std::vector<size_t> cuts(uint16_t seed, size_t size) {
    static constexpr size_t kSteps[] = {3, 97, 8192, 40000};
    const size_t step = kSteps[seed % 4];
    std::vector<size_t> out;
    uint32_t x = seed | 1u;
    size_t at = 0;
    while (at < size) {
        x = x * 1103515245u + 12345u;
        at += 1 + (x >> 8) % step;
        out.push_back(std::min(at, size));
    }
    return out;
}

struct Part {
    std::string name, content;
    bool operator==(const Part&) const = default;
};

struct Form {
    std::vector<Part> parts;
    bool complete = false;
    std::string fault;
    bool operator==(const Form&) const = default;
};

Form read(std::string_view boundary, std::string_view body, const std::vector<size_t>& at) {
    Form out;
    qelvo::MultipartReader reader(
        boundary,
        [&](const std::string& name) {
            out.parts.push_back({name, ""});
        },
        [&](std::string_view data) {
            if (data.empty()) finding("empty content handed on", body);
            if (out.parts.empty()) finding("content before a part began", body);
            out.parts.back().content.append(data);
        });
    size_t from = 0;
    for (size_t to : at) {
        reader.feed(body.substr(from, to - from));
        from = to;
    }
    reader.finish();
    out.complete = reader.complete();
    out.fault = reader.fault();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint16_t seed = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const size_t boundary_size = 1 + data[2] % 8;
    if (size < 3 + boundary_size) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view boundary = input.substr(3, boundary_size);
    const std::string_view body = input.substr(3 + boundary_size);

    const Form whole = read(boundary, body, {body.size()});
    if (whole.complete != whole.fault.empty()) finding("a verdict without its fault", input);
    const Form cut = read(boundary, body, cuts(seed, body.size()));
    if (!(cut == whole)) finding("a form read cut differs from it whole", input);
    return 0;
}
