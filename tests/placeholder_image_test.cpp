// The placeholder image: a byte-exact SVG card.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/mock.h"

namespace qelvo {
namespace {

struct Numbers {
    const char* aspect;
    int w, h, p, inner_w, inner_h, f, f2, f3, cx, y1, y2, y3;
};

std::string expected_svg(const Numbers& n, const std::string& second_line,
                         const std::string& label) {
    const auto s = [](int v) { return std::to_string(v); };
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + s(n.w) + "\" height=\"" + s(n.h) +
           "\" font-family=\"sans-serif\">\n"
           "  <rect width=\"100%\" height=\"100%\" fill=\"#f5f5f7\"/>\n"
           "  <rect x=\"" +
           s(n.p) + "\" y=\"" + s(n.p) + "\" width=\"" + s(n.inner_w) + "\" height=\"" +
           s(n.inner_h) + "\" rx=\"" + s(n.p) +
           "\" fill=\"none\" stroke=\"#0071e3\" stroke-width=\"2\" stroke-dasharray=\"8 8\"/>\n"
           "  <text x=\"" +
           s(n.cx) + "\" y=\"" + s(n.y1) + "\" text-anchor=\"middle\" font-size=\"" + s(n.f) +
           "\" fill=\"#1d1d1f\">MOCK 占位图</text>\n"
           "  <text x=\"" +
           s(n.cx) + "\" y=\"" + s(n.y2) + "\" text-anchor=\"middle\" font-size=\"" + s(n.f2) +
           "\" fill=\"#6e6e73\">" + second_line +
           "</text>\n"
           "  <text x=\"" +
           s(n.cx) + "\" y=\"" + s(n.y3) + "\" text-anchor=\"middle\" font-size=\"" + s(n.f3) +
           "\" fill=\"#86868b\">" + label +
           "</text>\n"
           "</svg>";
}

TEST(PlaceholderImage, EverySizeDrawsTheCardByteForByte) {
    // The expected numbers of every size that can occur ("5:4" stands for
    // every ratio outside the table).
    const std::vector<Numbers> table = {
        {"1:1", 2048, 2048, 128, 1792, 1792, 93, 55, 51, 1024, 978, 1117, 1247},
        {"4:3", 2304, 1728, 108, 2088, 1512, 78, 46, 42, 1152, 825, 942, 1051},
        {"3:4", 1728, 2304, 108, 1512, 2088, 78, 46, 42, 864, 1113, 1230, 1339},
        {"3:2", 2496, 1664, 104, 2288, 1456, 75, 45, 41, 1248, 794, 907, 1012},
        {"2:3", 1664, 2496, 104, 1456, 2288, 75, 45, 41, 832, 1210, 1323, 1428},
        {"16:9", 2848, 1600, 100, 2648, 1400, 72, 43, 39, 1424, 764, 872, 972},
        {"9:16", 1600, 2848, 100, 1400, 2648, 72, 43, 39, 800, 1388, 1496, 1596},
        {"21:9", 3136, 1344, 84, 2968, 1176, 61, 36, 33, 1568, 642, 733, 818},
        {"5:4", 1024, 1024, 64, 896, 896, 46, 27, 25, 512, 489, 558, 622},
    };
    for (const Numbers& n : table) {
        ImageGenParams params;
        params.aspect_ratio = n.aspect;
        GeneratedImage image = MockImageProvider().generate("一只猫", params);
        const std::string size = std::to_string(n.w) + "x" + std::to_string(n.h);
        EXPECT_EQ(image.bytes, expected_svg(n, std::string(n.aspect) + " \u00b7 " + size, "一只猫"))
            << n.aspect;
        EXPECT_EQ(image.ext, "svg");
        EXPECT_EQ(image.mime, "image/svg+xml");
        EXPECT_EQ(image.meta,
                  (json{{"aspect_ratio", n.aspect}, {"provider", "mock"}, {"size", size}}));
    }
}

TEST(PlaceholderImage, AbsentRatioIsSquareAndReportedAsOneToOne) {
    GeneratedImage image = MockImageProvider().generate("p", {});
    EXPECT_EQ(dump(image.meta), R"({"aspect_ratio":"1:1","provider":"mock","size":"2048x2048"})");
    EXPECT_NE(image.bytes.find(">1:1 \u00b7 2048x2048<"), std::string::npos);
}

TEST(PlaceholderImage, LabelIsCutAt80CodePointsAndEscaped) {
    const auto label = [](const std::string& prompt, const std::string& aspect = "5:4") {
        ImageGenParams params;
        params.aspect_ratio = aspect;
        const std::string svg = MockImageProvider().generate(prompt, params).bytes;
        const std::string open = "fill=\"#86868b\">";
        const size_t from = svg.find(open) + open.size();
        return svg.substr(from, svg.find("</text>", from) - from);
    };
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += "字";
    EXPECT_EQ(label(eighty), eighty);
    EXPECT_EQ(label(eighty + "尾"), eighty + "\u2026");
    EXPECT_EQ(label(std::string(81, 'a')), std::string(80, 'a') + "\u2026");
    EXPECT_EQ(label("a<b & c"), "a&lt;b &amp; c");
    EXPECT_EQ(label("&lt;"), "&amp;lt;");
    EXPECT_EQ(label("say \"hi\" 'x'"), "say \"hi\" 'x'");
    // The cut counts characters before escaping: 79 letters and one "&".
    EXPECT_EQ(label(std::string(79, 'a') + "&" + "b"), std::string(79, 'a') + "&amp;\u2026");
}

TEST(PlaceholderImage, AspectRatioTextIsEscapedLikeTheLabel) {
    ImageGenParams params;
    params.aspect_ratio = "<svg onload=x>&";
    GeneratedImage image = MockImageProvider().generate("p", params);
    EXPECT_NE(image.bytes.find(">&lt;svg onload=x&gt;&amp; \u00b7 1024x1024</text>"),
              std::string::npos);
    EXPECT_EQ(image.bytes.find("<svg onload"), std::string::npos);
    EXPECT_EQ(image.meta["aspect_ratio"], "<svg onload=x>&");  // the record keeps the raw text
}

}  // namespace
}  // namespace qelvo
