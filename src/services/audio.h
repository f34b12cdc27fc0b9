#pragma once
// Narration: the script cut into synthesis blocks of whole sentences, and the
// synthesis and storing of one block as a narration track.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/keyed_lock.h"

namespace qelvo {

namespace db {
class Pool;
}

// The most characters (code points) a block holds, unless a single sentence
// is longer on its own.
inline constexpr size_t kMaxBlockChars = 300;

// The script's sentences packed in order into blocks of at most 300
// characters; a longer sentence stays whole as its own block. Blanks between
// sentences are dropped. Empty for a script with nothing to say.
std::vector<std::string> split_script_into_blocks(std::string_view script);

// Synthesises one block (the placeholder speech without a key), stores its
// audio and inserts its `audio_tracks` row. Returns the new track's id;
// throws the block's AppError.
std::string synthesize_block(db::Pool& pool, const std::filesystem::path& storage_dir,
                             const std::string& project_id, int32_t index, const std::string& text,
                             const std::optional<std::string>& api_key,
                             const std::optional<std::string>& speaker, int32_t speech_rate);

// A project's narration tracks and their files. A narration replaces them
// holding it exclusive; the work that reads them holds it shared: shots from
// narration while reading the tracks, a composition until FFmpeg has read
// their files. So neither ever sees a half-replaced narration, and a new
// narration never deletes files that a composition is still reading.
class NarrationLock : public KeyedLock {
public:
    NarrationLock(std::string_view project_id, Mode mode)
        : KeyedLock("narration/" + std::string(project_id), mode) {}
};

}  // namespace qelvo
