/*
 * Carries out a project's generation jobs: building its shots from a script or from narration
 * tracks, drawing the shots and synthesising the narration. The two runners that rebuild shots
 * prepare drafts and prompts first, then hand them to one transactional swap whose count becomes
 * the job's final totals. The drawing and narration runners go item by item, record each result in
 * the job and let the final status follow from the counts. An item's own failure does not end
 * those loops, while a stop or an error outside an item leaves the runner as an exception.
 */
#include "services/job_runners.h"

#include "db/models.h"
#include "db/pool.h"
#include "db/queries.h"
#include "services/audio.h"
#include "services/generation.h"
#include "services/jobs.h"
#include "services/storage.h"
#include "util/ids.h"
#include "util/stop.h"
#include "util/text.h"

namespace qelvo {
namespace {

// The message an item records for a failure that is not an AppError.
std::string item_message(const std::exception& e) { return std::string("内部错误: ") + e.what(); }

// The last update of a job that rebuilt the shots: every shot written is done.
void finish_with_shots(const std::string& job_id, size_t written) {
    // Both counts and the status change in one registry call, so a poll cannot see "done" beside
    // the total of an earlier step.
    jobs::with_job(job_id, [&](Job& j) {
        j.total = written;
        j.done = written;
        j.status = "done";
    });
}

}  // namespace

// The vectors are matched by position, and `prompts` or `ranges` may be shorter than `drafts`.
// Empty `drafts` would clear the project and return 0, so both callers throw before passing such a
// list.
size_t replace_shots(db::Pool& pool, const std::filesystem::path& storage_dir,
                     const std::string& project_id, const std::vector<ShotDraft>& drafts,
                     const std::vector<std::optional<std::string>>& prompts,
                     const std::vector<ShotUnit>* ranges) {
    // The connection that checks the project is handed out of the step and also serves the key
    // query and the transaction.
    auto conn = db::step("查询项目", [&] {
        auto c = pool.acquire();
        if (!c.query("SELECT 1 FROM projects WHERE id = ?", project_id).optional<int64_t>())
            throw AppError::make("项目不存在", "error");
        return c;
    });
    // The keys are read before anything changes, so the files removed after
    // the commit are exactly those of the shots this transaction deleted.
    std::vector<std::string> old_keys;
    db::step("收集旧分镜图", [&] {
        conn.query(
                "SELECT si.storage_key FROM shot_images si JOIN shots s ON si.shot_id = s.id "
                "WHERE s.project_id = ?",
                project_id)
            .each([&](const db::Row& r) { old_keys.push_back(r.text("storage_key")); });
    });

    {
        // Held in an optional because it is opened inside one step and must live through the
        // following ones. A throw before the commit leaves this block with the old shots still in
        // place.
        std::optional<db::Tx> tx;
        db::step("开启事务", [&] { tx.emplace(conn); });
        db::step("清旧分镜",
                 [&] { conn.execute("DELETE FROM shots WHERE project_id = ?", project_id); });
        db::step("写入分镜", [&] {
            for (size_t i = 0; i < drafts.size(); ++i) {
                std::optional<std::string> prompt = drafts[i].prompt;
                // An empty prompt counts as missing. With three drafts and prompts {"a", ""}, shot
                // 0 gets "a" while shots 1 and 2 keep their drafts' own.
                if (i < prompts.size() && prompts[i] && !prompts[i]->empty()) prompt = prompts[i];
                // A shot without a range is stored with 0 for both times, as happens to every shot
                // from run_split.
                int64_t start = 0, end = 0;
                if (ranges && i < ranges->size()) {
                    start = (*ranges)[i].start_ms;
                    end = (*ranges)[i].end_ms;
                }
                // The stored index is the draft's position from 0, which run_batch_generate later
                // sorts by.
                conn.execute(
                    "INSERT INTO shots (id, project_id, \"index\", content, prompt, status, "
                    "start_ms, end_ms) VALUES (?, ?, ?, ?, ?, 'pending', ?, ?)",
                    new_uuid(), project_id, static_cast<int32_t>(i), drafts[i].content, prompt,
                    start, end);
            }
        });
        db::step("提交分镜", [&] { tx->commit(); });
    }

    for (const auto& key : old_keys) delete_image(storage_dir, key);
    return drafts.size();
}

void run_split(const std::string& job_id, db::Pool& pool, const std::filesystem::path& storage_dir,
               const std::string& project_id, const std::string& script,
               const std::optional<std::string>& api_key,
               const std::optional<std::string>& model_id) {
    // An unknown project yields no type and is treated as not video; replace_shots is what reports
    // it as missing.
    const auto type = db::step("查询项目", [&] {
        auto conn = pool.acquire();
        return conn.query("SELECT type FROM projects WHERE id = ?", project_id)
            .optional<std::string>();
    });
    const bool video = type && *type == "video";

    std::vector<ShotDraft> drafts;
    if (video) {
        drafts = split_script(script);
    } else {
        drafts = split_script_llm(script, api_key, model_id);
        // The plain split steps in only when the model returns nothing; an exception from the
        // model's split ends the run.
        if (drafts.empty()) drafts = naive_split(script);
    }
    // Thrown before the swap, so a script that yields no drafts leaves the existing shots alone.
    if (drafts.empty()) throw AppError::make("分镜失败，请稍后重试或修改脚本", "error");
    jobs::set_total(job_id, drafts.size());

    std::vector<std::string> contents;
    for (const auto& d : drafts) contents.push_back(d.content);
    const auto prompts = generate_shot_prompts(api_key, model_id, contents, video);
    // A stopped job keeps the old shots: the swap is all or nothing.
    throw_if_stopped();

    // The swap runs first, as an argument, so the job turns "done" only after the commit and the
    // removal of old files.
    finish_with_shots(job_id, replace_shots(pool, storage_dir, project_id, drafts, prompts));
}

void run_batch_generate(const std::string& job_id, db::Pool& pool,
                        const std::filesystem::path& storage_dir, const std::string& project_id,
                        const BatchOptions& options, const std::optional<std::string>& api_key,
                        const std::optional<std::string>& model_id) {
    // The shots are copied out here, so this connection is not held while the images are drawn.
    auto shots = db::step("查询分镜", [&] {
        auto conn = pool.acquire();
        return conn.query("SELECT * FROM shots WHERE project_id = ? ORDER BY \"index\"", project_id)
            .all<db::Shot>();
    });
    if (options.only_pending)
        std::erase_if(shots, [](const db::Shot& s) { return s.selected_image_id.has_value(); });
    // Counted after the filter: of 10 shots with 4 already selected, the total is 6. With none
    // left, the loop is skipped and the job ends "done".
    jobs::set_total(job_id, shots.size());

    const GenerateIn overrides{options.aspect_ratio, options.seed, options.ref_strength};
    for (const auto& shot : shots) {
        // Told to stop, the job ends between shots; each shot drawn so far
        // is whole (its file, row and selection written together).
        throw_if_stopped();
        try {
            const auto image =
                generate_for_shot(pool, storage_dir, shot, overrides, api_key, model_id);
            jobs::item_succeeded(job_id, shot.id, image.storage_key);
        } catch (const AppError& e) {
            jobs::item_failed(job_id, shot.id, e.message);
        } catch (const Stopped&) {
            // A stop ends the whole run here instead of being recorded as this shot's failure.
            throw;
        } catch (const std::exception& e) {
            jobs::item_failed(job_id, shot.id, item_message(e));
        }
    }
    // One success is enough for "done": 1 drawn and 5 failed of 6 is "done", 0 of 6 is "failed".
    jobs::finish_by_counts(job_id);
}

void run_tts(const std::string& job_id, db::Pool& pool, const std::filesystem::path& storage_dir,
             const std::string& project_id, const std::optional<std::string>& api_key,
             const std::optional<std::string>& speaker, int32_t speech_rate) {
    // Narrations of one project take turns: a second one waits for the first
    // and then replaces its tracks. Run at once, each would delete only the
    // tracks present when it started and the two would insert theirs side by
    // side, telling the story twice.
    NarrationLock turn{project_id, NarrationLock::Mode::Exclusive};
    // Read after the lock is taken, so a run that had to wait uses the script as it stands when
    // its turn comes.
    const std::string script = db::load_project_script(pool, project_id);
    // Checked before the deletion below, so a blank script does not cost the project its present
    // narration.
    if (text::is_blank(script)) throw AppError::make("请先填写脚本再生成语音", "missing_script");

    // The old narration goes first, statement by statement: a run that fails
    // later leaves the project without narration rather than a mix.
    std::vector<std::string> old_keys;
    try {
        auto conn = pool.acquire();
        conn.query("SELECT storage_key FROM audio_tracks WHERE project_id = ?", project_id)
            .each([&](const db::Row& r) { old_keys.push_back(r.text("storage_key")); });
    } catch (const std::exception&) {
        // A list cut short by a failed query is dropped; the run goes on and removes no old files.
        old_keys.clear();
    }
    try {
        auto conn = pool.acquire();
        conn.execute("DELETE FROM audio_tracks WHERE project_id = ?", project_id);
    } catch (const std::exception&) {
    }
    for (const auto& key : old_keys) delete_image(storage_dir, key);

    const auto blocks = split_script_into_blocks(script);
    if (blocks.empty()) throw AppError::make("脚本无可合成内容", "error");
    jobs::set_total(job_id, blocks.size());

    for (size_t i = 0; i < blocks.size(); ++i) {
        throw_if_stopped();
        // A failed block has no track id to be keyed by, so its position stands in: the third
        // block is "block_2".
        const std::string failed_key = "block_" + std::to_string(i);
        try {
            const std::string track_id =
                synthesize_block(pool, storage_dir, project_id, static_cast<int32_t>(i), blocks[i],
                                 api_key, speaker, speech_rate);
            jobs::item_succeeded(job_id, track_id, track_id);
        } catch (const AppError& e) {
            jobs::item_failed(job_id, failed_key, e.message);
        } catch (const Stopped&) {
            throw;
        } catch (const std::exception& e) {
            jobs::item_failed(job_id, failed_key, item_message(e));
        }
    }
    jobs::finish_by_counts(job_id);
}

void run_regenerate_shots_from_audio(const std::string& job_id, db::Pool& pool,
                                     const std::filesystem::path& storage_dir,
                                     const std::string& project_id,
                                     const std::optional<std::string>& api_key,
                                     const std::optional<std::string>& model_id) {
    // Read once a running narration has written all its tracks, never halfway.
    const auto tracks = [&] {
        // The shared lock ends with this lambda, so a new narration need not wait for the prompts
        // to be written.
        NarrationLock reading{project_id, NarrationLock::Mode::Shared};
        return db::step("查询语音记录", [&] {
            auto conn = pool.acquire();
            return conn
                .query("SELECT * FROM audio_tracks WHERE project_id = ? ORDER BY \"index\"",
                       project_id)
                .all<db::AudioTrack>();
        });
    }();
    if (tracks.empty()) throw AppError::make("请先生成语音再派生分镜", "error");

    const auto units = build_shot_units(tracks);
    if (units.empty()) throw AppError::make("语音无可派生分镜的内容", "error");
    jobs::set_total(job_id, units.size());

    std::vector<ShotDraft> drafts;
    std::vector<std::string> contents;
    for (const auto& u : units) {
        // No prompt of its own: if none is generated for this unit, the shot is stored without
        // one.
        drafts.push_back({u.content, std::nullopt});
        contents.push_back(u.content);
    }
    const auto prompts = generate_shot_prompts(api_key, model_id, contents, true);
    throw_if_stopped();

    // Drafts and units were filled in the same order, so each shot takes the start and end of the
    // unit its text came from.
    finish_with_shots(job_id,
                      replace_shots(pool, storage_dir, project_id, drafts, prompts, &units));
}

}  // namespace qelvo
