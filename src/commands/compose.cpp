// compose_video: starts the video composition of a project as a job whose
// one item, "clip", is the new clip.
#include "commands/registry.h"
#include "db/pool.h"
#include "db/queries.h"
#include "services/jobs.h"
#include "services/video.h"

namespace qelvo {

namespace {

// Records the composition's outcome; its error code is not kept.
void run_compose(const AppState& state, const std::string& job_id, const std::string& project_id) {
    try {
        // The whole composition runs before with_job is entered, so the job is touched just once,
        // to record the outcome.
        const ComposeOut out = compose(state, project_id);
        jobs::with_job(job_id, [&](Job& job) {
            // Matches the total of 1 the job was created with. The failure branch sets failed to 1
            // instead and leaves done alone.
            job.done = 1;
            job.results["clip"] = JobResult{"ok", out.clip_id, std::nullopt};
            job.status = "done";
        });
    } catch (const AppError& e) {
        jobs::with_job(job_id, [&](Job& job) {
            job.error = e.message;
            job.failed = 1;
            job.results["clip"] = JobResult{"error", std::nullopt, e.message};
            job.status = "failed";
        });
    }
}

Reply compose_video(const Call& call) {
    const AppState& state = call.state();
    const std::string project_id = call.text("projectId");
    db::ensure_project(*state.pool, project_id);
    const bool narrated = db::step("查询语音记录", [&] {
        auto conn = state.pool->acquire();
        return conn.query("SELECT 1 FROM audio_tracks WHERE project_id = ? LIMIT 1", project_id)
            .optional<int64_t>()
            .has_value();
    });
    // Checked before create_job, so a refused call leaves no job behind.
    if (!narrated) throw AppError::make("请先在「脚本分镜」页生成语音后再合成视频", "error");

    const Job job = jobs::create_job("compose_video", project_id, 1);
    // The runner may outlive this call, so it captures by value. state is a reference here, but
    // capturing it by name copies the AppState it refers to.
    jobs::start_runner(
        job.id, [state, job_id = job.id, project_id] { run_compose(state, job_id, project_id); });
    return jobs::started_out(job);
}

}  // namespace

std::vector<CommandSpec> compose_commands() {
    using K = ArgKind;
    // The body is declared with no fields, and the handler does not read it.
    return {
        {"compose_video",
         {{"projectId", K::Text}, {"body", K::Record}},
         compose_video,
         RecordSpec{"ComposeVideoIn", {}}},
    };
}

}  // namespace qelvo
