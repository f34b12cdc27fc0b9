// Text read as it arrives: what a reader leaves unread comes back to it with
// what follows, and however the text is cut, the reader is handed a few
// times the text in all, never the square of a long token's length.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/pieces.h"

namespace qelvo {
namespace {

// A reader of words that each end with a space, which counts what it is
// handed and notes every text it is handed.
struct Words {
    std::vector<std::string> words;
    size_t handed = 0;
    std::vector<std::string_view> texts;
    size_t read(std::string_view text) {
        handed += text.size();
        texts.push_back(text);
        size_t used = 0;
        for (size_t end; (end = text.find(' ', used)) != std::string_view::npos; used = end + 1)
            words.emplace_back(text.substr(used, end - used));
        return used;
    }
};

TEST(CarriedText, LongTokensCutAnywhereAreHandedOnAFewTimesAtMost) {
    // Long words among short ones.
    std::vector<std::string> words = {"ab", std::string(512 * 1024, 'k'), "c", "d"};
    words.push_back(std::string(100 * 1000, 'm'));
    words.push_back(std::string(5000, 'e'));
    words.push_back("f");
    std::string text;
    for (const auto& w : words) text += w + " ";
    for (size_t cut : {1, 2, 3, 64, 4095, 4097, 70000, 1 << 20}) {
        Words reader;
        CarriedText carried(4096);
        for (size_t at = 0; at < text.size(); at += cut)
            carried.feed(std::string_view(text).substr(at, cut),
                         [&](std::string_view t) { return reader.read(t); });
        reader.read(carried.held());
        EXPECT_EQ(reader.words, words) << "cut " << cut;
        EXPECT_LE(reader.handed, 4 * text.size()) << "cut " << cut;
    }
}

TEST(CarriedText, ALargeArrivalAfterAShortTokenIsReadWhereItLies) {
    Words reader;
    CarriedText carried(4096);
    auto read = [&](std::string_view t) { return reader.read(t); };
    carried.feed("one tw", read);
    const std::string bulk = "o " + std::string(1 << 20, 'b') + " three ";
    carried.feed(bulk, read);
    EXPECT_EQ(reader.words,
              (std::vector<std::string>{"one", "two", std::string(1 << 20, 'b'), "three"}));
    EXPECT_TRUE(carried.held().empty());
    // The long word was handed on in place, not copied onto what was held.
    bool in_place = false;
    for (const auto t : reader.texts)
        in_place =
            in_place || (t.data() >= bulk.data() &&
                         t.data() + t.size() <= bulk.data() + bulk.size() && t.size() > (1 << 20));
    EXPECT_TRUE(in_place);
}

}  // namespace
}  // namespace qelvo
