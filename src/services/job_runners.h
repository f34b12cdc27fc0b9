#pragma once
// The runners of the generation jobs that rebuild a project's storyboard,
// draw its shots and synthesise its narration, and `replace_shots`, the one
// routine that swaps a project's shots.
//
// A runner is started by its command with jobs::start_runner (its own thread,
// marked running first) and reports only through the job record: a failure of
// the whole run is thrown as AppError and ends the job "failed" with its
// message at the runner boundary.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/narration_shots.h"
#include "services/storyboard.h"

namespace qelvo {

namespace db {
class Pool;
}

// Replaces all shots of the project with one "pending" shot per draft, in
// one transaction: the prompt is prompts[i] when present and non-empty, else
// the draft's own; start/end come from ranges[i] when given. The old shots'
// image files are removed only after the commit. Returns the number of shots
// written; throws AppError (code "error"), leaving old shots and files as they
// were.
size_t replace_shots(db::Pool& pool, const std::filesystem::path& storage_dir,
                     const std::string& project_id, const std::vector<ShotDraft>& drafts,
                     const std::vector<std::optional<std::string>>& prompts,
                     const std::vector<ShotUnit>* ranges = nullptr);

// Splits the script (the model's split for comics, sentences for videos),
// writes the prompts and replaces the shots.
void run_split(const std::string& job_id, db::Pool& pool, const std::filesystem::path& storage_dir,
               const std::string& project_id, const std::string& script,
               const std::optional<std::string>& api_key,
               const std::optional<std::string>& model_id);

// The overrides handed to every image of a batch.
struct BatchOptions {
    std::optional<std::string> aspect_ratio;
    bool only_pending = true;
    std::optional<int64_t> seed;
    std::optional<double> ref_strength;
};

// Draws the project's shots (only those without a selected image when
// `only_pending`) one after another; results keyed by shot id.
void run_batch_generate(const std::string& job_id, db::Pool& pool,
                        const std::filesystem::path& storage_dir, const std::string& project_id,
                        const BatchOptions& options, const std::optional<std::string>& api_key,
                        const std::optional<std::string>& model_id);

// Replaces the project's narration with one track per script block.
void run_tts(const std::string& job_id, db::Pool& pool, const std::filesystem::path& storage_dir,
             const std::string& project_id, const std::optional<std::string>& api_key,
             const std::optional<std::string>& speaker, int32_t speech_rate);

// Rebuilds the project's shots from the sentences of its narration tracks.
void run_regenerate_shots_from_audio(const std::string& job_id, db::Pool& pool,
                                     const std::filesystem::path& storage_dir,
                                     const std::string& project_id,
                                     const std::optional<std::string>& api_key,
                                     const std::optional<std::string>& model_id);

}  // namespace qelvo
