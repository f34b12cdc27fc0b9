/*
 * Prepares a script for speech and records the result. The script is first packed into blocks of
 * whole sentences; each block is then voiced on its own, its audio saved as a file and a database
 * row inserted that points to the file. The two functions share no state, and the caller supplies
 * the index that places a block within its project.
 */
#include "services/audio.h"

#include "db/pool.h"
#include "providers/mock_tts.h"
#include "providers/tts.h"
#include "services/storage.h"
#include "util/ids.h"
#include "util/text.h"

namespace qelvo {

std::vector<std::string> split_script_into_blocks(std::string_view script) {
    std::vector<std::string> blocks;
    const std::string_view trimmed = text::trim(script);
    if (trimmed.empty()) return blocks;
    std::string block;
    size_t length = 0;
    for (const auto& sentence : split_sentences(trimmed)) {
        const size_t h = text::count_code_points(sentence);
        // Tested before adding, so a block closes when the next sentence would overflow it:
        // lengths 200, 90 and 20 give blocks of 290 and 20. The empty check lets an overlong
        // sentence start a block without pushing an empty one first.
        if (!block.empty() && length + h > kMaxBlockChars) {
            blocks.push_back(std::move(block));
            block.clear();
            length = 0;
        }
        // Joined with no separator, so length stays the exact count of the block.
        block += sentence;
        length += h;
    }
    if (!block.empty()) blocks.push_back(std::move(block));
    return blocks;
}

std::string synthesize_block(db::Pool& pool, const std::filesystem::path& storage_dir,
                             const std::string& project_id, int32_t index, const std::string& text,
                             const std::optional<std::string>& api_key,
                             const std::optional<std::string>& speaker, int32_t speech_rate) {
    TtsParams params;
    params.text = text;
    params.speaker = speaker;
    params.format = "mp3";
    params.speech_rate = speech_rate;

    // A key of blanks is still a key: only an absent or empty one means none.
    const TtsResult result = (!api_key || api_key->empty())
                                 ? MockTtsProvider{}.synthesize(params)
                                 : TtsProvider{*api_key}.synthesize(params);

    // Speech comes first, so a failed synthesis leaves neither file nor row. The row needs the key
    // of the saved file.
    const StoredFile file = save_image(storage_dir, result.audio, result.format);
    const std::string& key = file.key();
    const std::string subtitle = result.subtitle.to_json_text();
    const std::string id = new_uuid();
    // The row records the voice actually used and the project's own rate;
    // only the request carries the clamped rate.
    const std::string used_speaker =
        (speaker && !speaker->empty()) ? *speaker : std::string(TTS_DEFAULT_SPEAKER);
    db::step("写入音频记录", [&] {
        // The connection is taken only now, so none is held during the slow speech request.
        auto conn = pool.acquire();
        conn.execute(
            "INSERT INTO audio_tracks (id, project_id, \"index\", text, storage_key, duration, "
            "original_duration, subtitle, speaker, speech_rate) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            id, project_id, index, text, key, result.duration, result.original_duration, subtitle,
            used_speaker, speech_rate);
    });
    return id;
}

}  // namespace qelvo
