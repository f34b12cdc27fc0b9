/*
 * Turns the subtitle sentences of a list of audio tracks into shots on one timeline.
 * build_shot_units reads each track through sentences_of, shifts the times by the summed lengths
 * of the tracks before it, and appends the texts to one open unit until closes_unit sees a closing
 * mark. The open unit outlives the track loop, so a sentence left unfinished in one track goes on
 * in the next.
 */
#include "services/narration_shots.h"

#include <cmath>
#include <limits>

#include "util/text.h"

namespace qelvo {
namespace {

// Service times are outside values: sums saturate instead of overflowing.
int64_t add_saturating(int64_t a, int64_t b) {
    int64_t out;
    // An overflow needs two operands of the same sign, so the sign of b alone tells which limit
    // was passed.
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return out;
}

std::optional<int64_t> as_i64(const json& v) {
    if (v.is_number_integer()) {
        // Unsigned numbers count as integers too; one above 2^63 - 1 would turn negative in a
        // plain int64_t read, so it is refused here.
        if (v.is_number_unsigned()) {
            const auto u = v.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
            return static_cast<int64_t>(u);
        }
        return v.get<int64_t>();
    }
    return std::nullopt;
}

// A unit closes on a sentence whose last non-blank character is a full stop,
// question or exclamation mark (ASCII or full-width); commas, "." and line
// feeds do not close one.
bool closes_unit(std::string_view sentence) {
    const std::string_view t = text::trim_end(sentence);
    if (t.empty()) return false;
    char32_t last = 0;
    // Goes by code points because a full-width mark takes three bytes in UTF-8 and the last byte
    // alone would not identify it.
    for (auto c : text::code_points(t)) last = c.cp;
    return last == U'。' || last == U'？' || last == U'！' || last == U'!' || last == U'?';
}

}  // namespace

std::vector<SubtitleSentence> sentences_of(const std::optional<json>& subtitle) {
    std::vector<SubtitleSentence> out;
    if (!subtitle || !subtitle->is_object()) return out;
    auto list = subtitle->find("sentences");
    if (list == subtitle->end() || !list->is_array()) return out;
    for (const auto& s : *list) {
        if (!s.is_object()) continue;
        auto start = s.find("start_ms");
        auto end = s.find("end_ms");
        auto text = s.find("text");
        if (start == s.end() || end == s.end() || text == s.end() || !text->is_string()) continue;
        auto a = as_i64(*start);
        auto b = as_i64(*end);
        if (!a || !b) continue;
        out.push_back({*a, *b, text->get<std::string>()});
    }
    return out;
}

int64_t track_length_ms(double duration_seconds) {
    const double ms = duration_seconds * 1000.0;
    if (!(ms > 0.0)) return 0;  // negative, zero or NaN
    // 2^63 as a double; anything from there on saturates.
    if (ms >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    // The checks above keep the value in range for llround. 0.0625 s gives 62.5 and so 63.
    return std::llround(ms);
}

std::vector<ShotUnit> build_shot_units(const std::vector<db::AudioTrack>& tracks) {
    std::vector<ShotUnit> units;
    std::optional<ShotUnit> open;
    int64_t offset = 0;
    for (const auto& track : tracks) {
        for (const auto& s : sentences_of(track.subtitle)) {
            const int64_t start = add_saturating(s.start_ms, offset);
            const int64_t end = add_saturating(s.end_ms, offset);
            if (!open) open = ShotUnit{"", start, end};
            // While the unit holds only empty texts its start moves along, so the shot begins with
            // its first real text.
            if (open->content.empty()) open->start_ms = start;
            open->content += s.text;
            // A sentence that ends earlier than one before it must not pull the shot's end back.
            open->end_ms = std::max(open->end_ms, end);
            if (closes_unit(s.text)) {
                units.push_back(std::move(*open));
                // A moved-from optional still holds a value; without the reset the next sentence
                // would join the unit already handed over.
                open.reset();
            }
        }
        // Uses the track's duration, not its last sentence's end: after a 2.5 s track, a sentence
        // at 100 ms starts at 2600.
        offset = add_saturating(offset, track_length_ms(track.duration));
    }
    // Text after the last closing mark still becomes a shot.
    if (open) units.push_back(std::move(*open));
    return units;
}

}  // namespace qelvo
