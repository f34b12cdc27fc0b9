// Job polling: the window asks for a job by id until it ends, and for the
// unfinished jobs of a project when it opens one.
#include "services/jobs.h"

#include "commands/registry.h"
#include "db/queries.h"

namespace qelvo {
namespace {

Reply get_job(const Call& call) {
    auto job = jobs::get_job(call.text("jobId"));
    if (!job) throw not_found("任务不存在");
    return jobs::to_out(*job);
}

Reply list_active_jobs(const Call& call) {
    const std::string project_id = call.text("projectId");
    // The project first: a deleted project is not found even while its jobs run.
    db::ensure_project(*call.state().pool, project_id);
    ojson out = ojson::array();
    for (const Job& job : jobs::list_active(project_id)) out.push_back(jobs::to_out(job));
    return out;
}

}  // namespace

std::vector<CommandSpec> job_commands() {
    return {
        {"get_job", {{"jobId", ArgKind::Text}}, get_job},
        {"list_active_jobs", {{"projectId", ArgKind::Text}}, list_active_jobs},
    };
}

}  // namespace qelvo
