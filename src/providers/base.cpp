/*
 * Converts a subtitle to JSON, keeping the sentence order; without sentences the list is [], not
 * null.
 */
#include "providers/base.h"

namespace qelvo {

json Subtitle::to_json() const {
    json list = json::array();
    for (const SubtitleSentence& s : sentences)
        list.push_back({{"start_ms", s.start_ms}, {"end_ms", s.end_ms}, {"text", s.text}});
    return {{"sentences", std::move(list)}, {"text", text}};
}

}  // namespace qelvo
