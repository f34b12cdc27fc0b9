// The job-start commands of the generation jobs: storyboard split, batch
// images, narration and shots from narration. Each checks its input, creates
// the job, starts the runner on its own thread with owned copies of what it
// needs and replies at once with the job as created.
#include "commands/registry.h"
#include "db/pool.h"
#include "db/queries.h"
#include "services/audio.h"
#include "services/job_runners.h"
#include "services/jobs.h"
#include "util/text.h"

namespace qelvo {
namespace {

db::Pool& pool_of(const Call& call) { return *call.state().pool; }

// A project's narration voice and rate, as stored.
struct Voice {
    std::optional<std::string> speaker;
    int32_t rate = 0;

    // Reads the columns by name, so a query that fills a Voice has to select both tts_speaker and
    // tts_speech_rate. A project without a chosen speaker leaves speaker empty, and that is passed
    // on to the runner as it is.
    static Voice from_row(const db::Row& r) {
        return {r.opt_text("tts_speaker"), r.i32("tts_speech_rate")};
    }
};

Reply split_storyboard(const Call& call) {
    const std::string project_id = call.text("projectId");
    // Loaded even when the body brings its own script, since value_or below needs the fallback at
    // hand.
    const std::string saved = db::load_project_script(pool_of(call), project_id);
    // A script in the body is used even when it is empty.
    const std::string script = call.record().opt_text("script").value_or(saved);
    // With a saved script and an empty text in the body, the empty text wins and the call ends
    // here; with the field left out, the saved script is used. The check precedes create_job, so
    // no job exists for a refused call.
    if (text::is_blank(script)) throw AppError::make("请先填写脚本再分镜", "missing_script");

    // The total starts at 0 because no count of the work has been taken at this point, unlike in
    // generate_audio.
    const Job job = jobs::create_job("split", project_id, 0);
    // The runner gets the pool by pointer, the one thing it does not own, so the pool must outlive
    // the runner's thread.
    db::Pool* pool = call.state().pool;
    // The captures are evaluated here, while the call is still alive; the lambda body reads its
    // own copies and does not touch call. Capturing call by reference would leave the runner with
    // a dangling one after the reply.
    jobs::start_runner(job.id,
                       [id = job.id, pool, storage = call.state().storage_dir, project_id, script,
                        key = call.opt_text("apiKey"), model = call.opt_text("modelId")] {
                           run_split(id, *pool, storage, project_id, script, key, model);
                       });
    return jobs::started_out(job);
}

Reply generate_batch(const Call& call) {
    const std::string project_id = call.text("projectId");
    db::ensure_project(pool_of(call), project_id);
    // LIMIT 1 makes this a test for existence, not a count. A project without shots is not
    // refused: its job is still created and started.
    const bool has_shots = db::step("查询分镜", [&] {
        auto conn = pool_of(call).acquire();
        return conn.query("SELECT 1 FROM shots WHERE project_id = ? LIMIT 1", project_id)
            .optional<int64_t>()
            .has_value();
    });

    const auto body = call.record();
    BatchOptions options;
    // Fields left out of the body stay empty in the options, so the runner can tell an absent
    // value from a given one. only_pending is a plain flag, and the command table gives it true as
    // its default.
    options.aspect_ratio = body.opt_text("aspect_ratio");
    options.only_pending = body.boolean("only_pending");
    options.seed = body.opt_int("seed");
    options.ref_strength = body.opt_float("ref_strength");

    // The total is 1 or 0, not the number of shots: a project with 12 shots starts at 1 just like
    // a project with one.
    const Job job = jobs::create_job("batch_generate", project_id, has_shots ? 1 : 0);
    db::Pool* pool = call.state().pool;
    jobs::start_runner(job.id,
                       [id = job.id, pool, storage = call.state().storage_dir, project_id, options,
                        key = call.opt_text("apiKey"), model = call.opt_text("modelId")] {
                           run_batch_generate(id, *pool, storage, project_id, options, key, model);
                       });
    return jobs::started_out(job);
}

Reply generate_audio(const Call& call) {
    const std::string project_id = call.text("projectId");
    db::ensure_project(pool_of(call), project_id);
    // The saved script is the single source here; the body of this command has no fields.
    const std::string script = db::load_project_script(pool_of(call), project_id);
    if (text::is_blank(script)) throw AppError::make("请先填写脚本再生成语音", "missing_script");
    // The count serves as the job's total. The runner is handed neither the script nor the blocks,
    // just the project id.
    const size_t blocks = split_script_into_blocks(script).size();

    // Read now: the runner uses the voice and rate as they were at the start.
    const auto voice = db::step("查询项目音色/语速", [&] {
        auto conn = pool_of(call).acquire();
        // one() needs exactly this row to exist, which the project check above has established.
        return conn
            .query("SELECT tts_speaker, tts_speech_rate FROM projects WHERE id = ?", project_id)
            .one<Voice>();
    });

    const Job job = jobs::create_job("tts", project_id, blocks);
    db::Pool* pool = call.state().pool;
    // voice is captured by value, so a change of the project's voice or rate while the job runs
    // does not reach it.
    jobs::start_runner(job.id, [id = job.id, pool, storage = call.state().storage_dir, project_id,
                                key = call.opt_text("apiKey"), voice] {
        run_tts(id, *pool, storage, project_id, key, voice.speaker, voice.rate);
    });
    return jobs::started_out(job);
}

Reply regenerate_shots_from_audio(const Call& call) {
    const std::string project_id = call.text("projectId");
    db::ensure_project(pool_of(call), project_id);
    const bool has_tracks = db::step("查询语音记录", [&] {
        auto conn = pool_of(call).acquire();
        return conn.query("SELECT 1 FROM audio_tracks WHERE project_id = ? LIMIT 1", project_id)
            .optional<int64_t>()
            .has_value();
    });
    // Shots are derived from stored narration, so a project without a track is turned away before
    // a job is created.
    if (!has_tracks) throw AppError::make("请先在「脚本分镜」页生成语音再派生分镜", "error");

    const Job job = jobs::create_job("regenerate_shots", project_id, 0);
    db::Pool* pool = call.state().pool;
    jobs::start_runner(job.id, [id = job.id, pool, storage = call.state().storage_dir, project_id,
                                key = call.opt_text("apiKey"), model = call.opt_text("modelId")] {
        run_regenerate_shots_from_audio(id, *pool, storage, project_id, key, model);
    });
    return jobs::started_out(job);
}

}  // namespace

std::vector<CommandSpec> generation_job_commands() {
    using K = ArgKind;
    using F = FieldKind;
    // An argument missing from a command's list is also not read by its handler: narration takes
    // no modelId, and deriving shots from narration takes no body.
    return {
        {"split_storyboard",
         {{"projectId", K::Text},
          {"body", K::Record},
          {"apiKey", K::OptText},
          {"modelId", K::OptText}},
         split_storyboard,
         RecordSpec{"SplitIn", {{"script", F::OptText}}}},
        {"generate_batch",
         {{"projectId", K::Text},
          {"body", K::Record},
          {"apiKey", K::OptText},
          {"modelId", K::OptText}},
         generate_batch,
         RecordSpec{"BatchGenerateIn",
                    {{"aspect_ratio", F::OptText},
                     {"only_pending", F::Bool, true},
                     {"seed", F::OptInt64},
                     {"ref_strength", F::OptFloat}}}},
        {"generate_audio",
         {{"projectId", K::Text}, {"body", K::Record}, {"apiKey", K::OptText}},
         generate_audio,
         RecordSpec{"GenerateAudioIn", {}}},
        {"regenerate_shots_from_audio",
         {{"projectId", K::Text}, {"apiKey", K::OptText}, {"modelId", K::OptText}},
         regenerate_shots_from_audio},
    };
}

}  // namespace qelvo
