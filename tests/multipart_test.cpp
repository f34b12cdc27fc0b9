// The bridge's multipart/form-data reader: parts come out whole and exact
// however the body is cut into pieces, including contents that look like
// the start of a boundary.
#include "shell/multipart.h"

#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace qelvo {
namespace {

struct Part {
    std::string name, content;
    bool operator==(const Part&) const = default;
};

constexpr std::string_view kBoundary = "----qelvoBoundary7MA4YWxk";

std::string form(const std::vector<Part>& parts, std::string_view preamble = "",
                 std::string_view epilogue = "\r\n") {
    std::string body(preamble);
    for (const auto& p : parts) {
        body += "--" + std::string(kBoundary) + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.name == "bytes") body += "; filename=\"a.png\"";
        body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
    }
    return body + "--" + std::string(kBoundary) + "--" + std::string(epilogue);
}

struct Read {
    std::vector<Part> parts;
    bool fed = true;
    bool complete = false;
};

// The body fed in pieces of the given sizes, in turn.
Read read(std::string_view body, const std::vector<size_t>& pieces) {
    Read out;
    MultipartReader reader(
        kBoundary,
        [&](const std::string& name) {
            out.parts.push_back({name, ""});
        },
        [&](std::string_view data) {
            EXPECT_FALSE(data.empty());
            out.parts.back().content.append(data);
        });
    size_t at = 0;
    for (size_t i = 0; at < body.size(); ++i) {
        const size_t n = pieces[i % pieces.size()];
        out.fed = reader.feed(body.substr(at, n)) && out.fed;
        at += n;
    }
    out.complete = reader.complete();
    return out;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

TEST(Multipart, PartsComeOutExactInPiecesOfAnySize) {
    const std::string b(kBoundary);
    const std::vector<std::vector<Part>> forms = {
        {{"args", R"({"shotId":"s","filename":"a.png"})"}, {"bytes", random_bytes(70000, 3)}},
        {{"bytes", "\r\n--" + b.substr(0, 10) + "\r\n--" + b.substr(0, b.size() - 1) + "x\r\n-"},
         {"args", "{}"}},
        {{"bytes", ""}, {"note", "\r\n"}, {"args", "--" + b}},
        {{"bytes", std::string(1, '\r')}},
        // A header line longer than what is joined from the next piece.
        {{std::string(9000, 'n'), "x"}, {"bytes", random_bytes(300000, 4)}},
    };
    for (size_t f = 0; f < forms.size(); ++f) {
        for (const auto& [preamble, epilogue] : std::vector<std::pair<std::string, std::string>>{
                 {"", "\r\n"}, {"ignored preamble\r\n", ""}, {"", "\r\nepilogue"}}) {
            const std::string body = form(forms[f], preamble, epilogue);
            // Even sizes, and a small piece before a large one (which
            // leaves a little unread to join with much).
            for (const auto& pieces : std::vector<std::vector<size_t>>{
                     {1}, {2}, {3}, {5}, {7}, {64}, {4096}, {1 << 20}, {100, 65536}}) {
                const Read got = read(body, pieces);
                const auto where =
                    "form " + std::to_string(f) + " pieces " + std::to_string(pieces.back());
                EXPECT_TRUE(got.fed) << where;
                EXPECT_TRUE(got.complete) << where;
                EXPECT_TRUE(got.parts == forms[f]) << where;
            }
        }
    }
}

TEST(Multipart, BodiesThatAreNotWholeFormsAreNoticed) {
    const std::string whole = form({{"args", "{}"}, {"bytes", "RIFF"}});
    struct Case {
        std::string name, body;
        bool fed, complete;
    };
    const std::vector<Case> cases = {
        {"cut before the closing boundary", whole.substr(0, whole.size() - 12), true, false},
        {"no boundary at all", "just text", true, false},
        {"an unknown part header",
         "--" + std::string(kBoundary) + "\r\nX-Other: 1\r\n\r\nabc\r\n--" +
             std::string(kBoundary) + "--\r\n",
         false, false},
        {"junk after a delimiter",
         "--" + std::string(kBoundary) +
             "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--" +
             std::string(kBoundary) + "zz",
         false, false},
    };
    for (const auto& c : cases) {
        for (size_t piece : {1, 3, 1 << 20}) {
            const Read got = read(c.body, {piece});
            EXPECT_EQ(got.fed, c.fed) << c.name << " piece " << piece;
            EXPECT_EQ(got.complete, c.complete) << c.name << " piece " << piece;
        }
    }
}

TEST(Multipart, BoundaryComesFromTheContentType) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"multipart/form-data; boundary=abc", "abc"},
        {R"(multipart/form-data; boundary="a b")", "a b"},
        {"multipart/form-data; boundary=abc; charset=utf-8", "abc"},
        {"multipart/form-data; charset=utf-8; boundary=abc", "abc"},
        {R"(multipart/form-data;boundary="a;b=c";charset=utf-8)", "a;b=c"},
        {R"(multipart/form-data; charset="x; boundary=no"; boundary=yes)", "yes"},
        {R"(multipart/form-data; boundary="a\"b")", "a\"b"},
        {"multipart/form-data; BOUNDARY=abc", "abc"},
        {"multipart/form-data; boundary = abc ", "abc"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=; charset=utf-8", std::nullopt},
        {R"(multipart/form-data; boundary="abc)", std::nullopt},
        {"multipart/form-data; xboundary=abc", std::nullopt},
        {"multipart/form-data; charset", std::nullopt},
    };
    for (const auto& [type, boundary] : cases)
        EXPECT_EQ(multipart_boundary(type), boundary) << type;
}

}  // namespace
}  // namespace qelvo
