#pragma once
// Shots derived from narration: the subtitle sentences of a project's tracks
// laid on one timeline and joined into shots that end at a sentence end.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/models.h"
#include "json.h"
#include "providers/base.h"

namespace qelvo {

// One shot derived from the narration; times in ms from the start of the
// first track.
struct ShotUnit {
    std::string content;
    int64_t start_ms = 0;
    int64_t end_ms = 0;

    bool operator==(const ShotUnit&) const = default;
};

// The sentences of one track's subtitle JSON (none counts as {}): elements
// with integer "start_ms"/"end_ms" and a string "text", others skipped.
std::vector<SubtitleSentence> sentences_of(const std::optional<json>& subtitle);

// The track's length on the timeline: duration × 1000 rounded to the nearest
// ms, halves away from zero; negative or not-a-number counts as 0.
int64_t track_length_ms(double duration_seconds);

// The shots of the tracks, in `index` order. Never fails; possibly empty.
std::vector<ShotUnit> build_shot_units(const std::vector<db::AudioTrack>& tracks);

}  // namespace qelvo
