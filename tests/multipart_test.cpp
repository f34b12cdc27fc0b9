// The bridge's multipart/form-data reader: parts come out whole and exact
// however the body is cut into pieces, including contents that look like
// the start of a boundary, and part header lines as long as the cap.
#include "shell/multipart.h"

#include <optional>
#include <random>
#include <regex>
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
    std::string fault;
};

// The body fed at the given cuts (offsets, in increasing order), and then
// ended.
Read read_cut(std::string_view body, const std::vector<size_t>& cuts) {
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
    for (size_t to : cuts) {
        out.fed = reader.feed(body.substr(at, to - at)) && out.fed;
        at = to;
    }
    out.fed = reader.feed(body.substr(at)) && out.fed;
    reader.finish();
    out.complete = reader.complete();
    out.fault = reader.fault();
    return out;
}

// The body fed in pieces of the given sizes, in turn.
Read read(std::string_view body, const std::vector<size_t>& pieces) {
    std::vector<size_t> cuts;
    for (size_t i = 0, at = pieces[0]; at < body.size(); at += pieces[++i % pieces.size()])
        cuts.push_back(at);
    return read_cut(body, cuts);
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
        bool fed;  // whole: no fault found in the form before its end
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"cut before the closing boundary", whole.substr(0, whole.size() - 12), true,
         "the form ends without its closing boundary"},
        {"no boundary at all", "just text", true, "the form's first boundary is missing"},
        {"cut in a part's headers", whole.substr(0, whole.find("form-data")), true,
         "the form ends inside the headers of a part"},
        {"an unknown part header",
         "--" + std::string(kBoundary) + "\r\nX-Other: 1\r\n\r\nabc\r\n--" +
             std::string(kBoundary) + "--\r\n",
         false,
         "a part of the form has a header other than Content-Disposition form-data or "
         "Content-Type"},
        {"junk after a delimiter",
         "--" + std::string(kBoundary) +
             "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--" +
             std::string(kBoundary) + "zz",
         false, "a boundary of the form is followed by neither a line break nor --"},
    };
    for (const auto& c : cases) {
        for (size_t piece : {1, 3, 1 << 20}) {
            const Read got = read(c.body, {piece});
            EXPECT_FALSE(got.complete) << c.name << " piece " << piece;
            EXPECT_EQ(got.fault, c.fault) << c.name << " piece " << piece;
            // Fed whole, a body that is no form is known at once.
            if (piece == 1 << 20) {
                EXPECT_EQ(got.fed, c.fed) << c.name;
            }
        }
    }
}

// A part header line may be 65,536 bytes long with its CRLF, and one byte
// more is refused (and held no further), however the form is cut: in the
// line, at its CR, between CR and LF, in a boundary, in a part's content.
// Lines of every length up to the cap read alike whole and cut.
TEST(Multipart, PartHeaderLinesUpToTheCapAreReadWhereverTheFormIsCut) {
    constexpr size_t kCap = 65536;
    const std::string b(kBoundary);
    const std::string too_long = "a header line of a part of the form is longer than 65536 bytes";
    // The long line's length with its CRLF.
    for (size_t line : {size_t{12056}, size_t{30056}, size_t{48000}, kCap - 1, kCap, kCap + 1,
                        kCap + 2, size_t{100000}}) {
        for (bool in_name : {true, false}) {
            const std::string open =
                in_name ? "Content-Disposition: form-data; name=\""
                        : "Content-Disposition: form-data; name=\"note\"; filename=\"";
            const size_t fill = line - open.size() - 3;  // the closing quote and CRLF
            const std::string header = open + std::string(fill, in_name ? 'n' : 'f') + "\"\r\n";
            ASSERT_EQ(header.size(), line);
            const std::string body = "--" + b + "\r\n" + header +
                                     "Content-Type: text/plain\r\n\r\nfirst\r\n--" + b +
                                     "\r\nContent-Disposition: form-data; name=\"args\"\r\n\r\n{}"
                                     "\r\n--" +
                                     b + "--\r\n";
            const bool fits = line <= kCap;
            const std::vector<Part> parts = {{in_name ? std::string(fill, 'n') : "note", "first"},
                                             {"args", "{}"}};
            const size_t start = 2 + b.size() + 2;  // of the long line
            const size_t cr = start + line - 2;
            const size_t content = body.find("\r\n\r\nfirst") + 4;
            const std::vector<std::pair<std::string, std::vector<size_t>>> cuts = {
                {"whole", {}},
                {"in the first boundary", {3}},
                {"at the start of the line", {start}},
                {"in the line", {start + line / 2}},
                {"one byte into the line", {start + 1}},
                {"at its CR", {cr}},
                {"between its CR and LF", {cr + 1}},
                {"after its CRLF", {cr + 2}},
                {"in the content", {content + 2}},
                {"in the closing boundary", {body.size() - 5}},
                {"at each of these", {3, start + 1, start + line / 3, cr, cr + 1, content + 2}},
            };
            auto check = [&](const Read& got, const std::string& where) {
                const std::string what = "line " + std::to_string(line) +
                                         (in_name ? " (name) " : " (filename) ") + where;
                // Fed whole, a line past the cap is refused at once.
                if (where == "cut whole") {
                    EXPECT_EQ(got.fed, fits) << what;
                }
                EXPECT_EQ(got.complete, fits) << what;
                EXPECT_EQ(got.fault, fits ? "" : too_long) << what;
                if (fits)
                    EXPECT_TRUE(got.parts == parts) << what;
                else
                    EXPECT_TRUE(got.parts.empty()) << what;
            };
            for (const auto& [where, at] : cuts) check(read_cut(body, at), "cut " + where);
            for (size_t size : {1, 3, 4099}) check(read(body, {size}), std::to_string(size));
            check(read(body, {100, 65536}), "100 then 65536");
        }
    }
}

// A line of the grammar the reader takes, written as a regular expression.
// It backtracks, so only short lines are read with it here.
const std::regex kDispositionPattern(
    R"~(^Content-Disposition:\s*form-data;\s*name="(.*?)"(?:;\s*filename="(.*?)")?(?:;\s*filename\*=\S+)?\s*$)~",
    std::regex_constants::icase);

// The name a form gives its one part whose header is `line`, or nullopt when
// the reader refuses the line.
std::optional<std::string> part_name(const std::string& line) {
    const std::string b(kBoundary);
    const Read got = read("--" + b + "\r\n" + line + "\r\n\r\nv\r\n--" + b + "--\r\n", {1 << 20});
    if (!got.complete) return std::nullopt;
    if (got.parts.size() != 1) return "(" + std::to_string(got.parts.size()) + " parts)";
    return got.parts[0].name;
}

// Part headers as browsers and HTTP clients write them are read, with the
// part's name; other lines are refused. Quoted values have no escapes (a
// browser sends a quote in a name as %22): a value ends at the first quote
// after which the line reads on.
TEST(Multipart, PartHeadersAreReadAsBrowsersAndClientsWriteThem) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        // Browsers, curl, Python's requests, this bridge's own client library.
        {R"(Content-Disposition: form-data; name="args")", "args"},
        {R"(Content-Disposition: form-data; name="bytes"; filename="a.png")", "bytes"},
        {R"(Content-Disposition: form-data; name="bytes"; filename="")", "bytes"},
        {R"(Content-Disposition: form-data; name="bytes"; filename="a%22b.png")", "bytes"},
        {R"(Content-Disposition: form-data; name="bytes"; filename="dir\")", "bytes"},
        {R"(Content-Disposition: form-data; name="bytes"; filename*=utf-8''%E5%9B%BE.png)",
         "bytes"},
        {R"(Content-Disposition: form-data; name="bytes"; filename="a.png"; filename*=UTF-8''a.png)",
         "bytes"},
        {R"(content-disposition: FORM-DATA; NAME="args")", "args"},
        {R"(Content-Disposition:form-data;name="args";filename="a")", "args"},
        {"Content-Disposition: \tform-data;\t name=\"args\" \t", "args"},
        {"Content-Type: image/png", ""},
        // Go escapes quotes and backslashes with a backslash.
        {R"(Content-Disposition: form-data; name="a\"b"; filename="c\\d.png")", R"(a\"b)"},
        {R"(Content-Disposition: form-data; name="a"b")", R"(a"b)"},
        {R"(Content-Disposition: form-data; name="a"; filename="b"c")", "a"},
        {R"(Content-Disposition: form-data; name="a"; x="b")", R"(a"; x="b)"},
        {R"(Content-Disposition: form-data; name="")", ""},
        {R"(Content-Disposition: form-data; name="图")", "图"},
        // Refused.
        {R"(Content-Disposition: attachment; name="a")", std::nullopt},
        {R"(Content-Disposition : form-data; name="a")", std::nullopt},
        {R"(Content-Disposition: form-data; name=a)", std::nullopt},
        {R"(Content-Disposition: form-data; name="a)", std::nullopt},
        {R"(Content-Disposition: form-data; filename="a.png"; name="bytes")", std::nullopt},
        {R"(Content-Disposition: form-data; name="a"; size=3)", std::nullopt},
        {R"(Content-Disposition: form-data; name="a"; filename=b)", std::nullopt},
        {R"(Content-Disposition: form-data; name="a"; filename*=)", std::nullopt},
        {R"(Content-Disposition: form-data; name="a"; filename*=x y)", std::nullopt},
        {R"(Content-Disposition: form-data; name="a" x)", std::nullopt},
        {"Content-Disposition: form-data; name=\"a\rb\"", std::nullopt},
        {"Content-Disposition: form-data; name=\"a\"; filename=\"b\nc\"", std::nullopt},
        {"X-Other: 1", std::nullopt},
    };
    for (const auto& [line, name] : cases) EXPECT_EQ(part_name(line), name) << line;

    // Lines of every shape built from the grammar's words read as the
    // pattern reads them: the same lines taken, with the same names.
    const std::vector<std::string> openings = {
        "Content-Disposition: form-data; name=\"", "content-disposition:form-data;name=\"",
        "CONTENT-DISPOSITION:\t\vform-data; \fname=\"",
        "Content-Disposition: form-data; name=", "Content-Disposition: form-data; filename=\""};
    const std::vector<std::string> words = {
        "a",  "\"",           "\"",          ";",          " ",   "\t", "\r",  "\n",
        "=",  "filename=\"",  "FileName=\"", "filename*=", "x y", "\\", "%22", "; filename=\"",
        "; ", "; filename*=", "\" ",         "\";",        "\xE5"};
    std::mt19937 gen(38);
    for (int i = 0; i < 20000; ++i) {
        std::string line = openings[gen() % openings.size()];
        for (int n = static_cast<int>(gen() % 9); n > 0; --n) line += words[gen() % words.size()];
        if (line.find("\r\n") != std::string::npos) continue;  // two lines
        std::match_results<std::string::const_iterator> m;
        std::optional<std::string> expected;
        if (std::regex_match(line, m, kDispositionPattern)) expected = m[1].str();
        EXPECT_EQ(part_name(line), expected) << line;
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
