/*
 * Turns a prompt and an aspect ratio into SVG text built by string concatenation. The ratio picks
 * a pixel size, the shorter side of that size sets the margin and font sizes, and three centred
 * lines are placed around the middle: a fixed title, the ratio with the size, and the prompt. User
 * text passes through the escaping helper before it enters the markup. No state is kept between
 * calls.
 */
#include "providers/mock.h"

#include <algorithm>
#include <cstdio>

#include "providers/jimeng.h"
#include "util/text.h"

namespace qelvo {
namespace {

// & first, so the entities written for < and > are not escaped again.
std::string escape_xml_text(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// No decimals, halves to the even neighbour (977.5 → 978, 794.5 → 794).
std::string whole(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

// Counts code points, not bytes, so a Chinese character is never cut in half. A prompt of 81
// becomes its first 80 plus the ellipsis. The caller escapes the result afterwards, so the cut
// can't split an entity such as &amp;.
std::string label_of(const std::string& prompt) {
    if (text::count_code_points(prompt) <= 80) return prompt;
    return std::string(text::first_code_points(prompt, 80)) + "\u2026";
}

}  // namespace

GeneratedImage MockImageProvider::generate(const std::string& prompt,
                                           const ImageGenParams& params) const {
    const std::string aspect = params.aspect_ratio.value_or("1:1");
    const std::string size = image_size_for(aspect);
    // The size has the form "WxH"; the digits on either side of the x become the canvas width and
    // height.
    const size_t x = size.find('x');
    const int64_t w = std::stoll(size.substr(0, x));
    const int64_t h = std::stoll(size.substr(x + 1));

    // The shorter side drives the layout, so wide and tall cards get the same proportions. For
    // 1024 the margin p is 64 and the title font f is 46; f2 truncates 27.6 to 27 and f3 truncates
    // 25.3 to 25. The floors of 16 and 14 apply to small cards.
    const int64_t m = std::min(w, h);
    const int64_t p = std::max<int64_t>(m / 16, 16);
    const int64_t f = std::max<int64_t>(m / 22, 14);
    const auto f2 = static_cast<int64_t>(static_cast<double>(f) * 0.6);
    const auto f3 = static_cast<int64_t>(static_cast<double>(f) * 0.55);
    const double cx = static_cast<double>(w) / 2.0;
    const double half_h = static_cast<double>(h) / 2.0;
    // These are text baselines, spaced by the title font. With h = 1024 and f = 46 they are 489,
    // 558 and 622.
    const double y1 = half_h - static_cast<double>(f) / 2.0;
    const double y2 = half_h + static_cast<double>(f);
    const double y3 =
        half_h + static_cast<double>(static_cast<int64_t>(static_cast<double>(f) * 2.4));

    const auto n = [](int64_t v) { return std::to_string(v); };
    std::string svg;
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + n(w) + "\" height=\"" + n(h) +
           "\" font-family=\"sans-serif\">\n";
    svg += "  <rect width=\"100%\" height=\"100%\" fill=\"#f5f5f7\"/>\n";
    // The frame sits p inside each edge, hence 2 * p off both dimensions.
    svg += "  <rect x=\"" + n(p) + "\" y=\"" + n(p) + "\" width=\"" + n(w - 2 * p) +
           "\" height=\"" + n(h - 2 * p) + "\" rx=\"" + n(p) +
           "\" fill=\"none\" stroke=\"#0071e3\" stroke-width=\"2\" stroke-dasharray=\"8 8\"/>\n";
    svg += "  <text x=\"" + whole(cx) + "\" y=\"" + whole(y1) +
           "\" text-anchor=\"middle\" font-size=\"" + n(f) +
           "\" fill=\"#1d1d1f\">MOCK 占位图</text>\n";
    // The aspect ratio is free user text: escaped like the label.
    svg += "  <text x=\"" + whole(cx) + "\" y=\"" + whole(y2) +
           "\" text-anchor=\"middle\" font-size=\"" + n(f2) + "\" fill=\"#6e6e73\">" +
           escape_xml_text(aspect) + " \u00b7 " + size + "</text>\n";
    svg += "  <text x=\"" + whole(cx) + "\" y=\"" + whole(y3) +
           "\" text-anchor=\"middle\" font-size=\"" + n(f3) + "\" fill=\"#86868b\">" +
           escape_xml_text(label_of(prompt)) + "</text>\n";
    svg += "</svg>";

    GeneratedImage image;
    image.bytes = std::move(svg);
    image.mime = "image/svg+xml";
    image.ext = "svg";
    image.meta = {{"aspect_ratio", aspect}, {"provider", "mock"}, {"size", size}};
    return image;
}

}  // namespace qelvo
