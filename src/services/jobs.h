#pragma once
// The job registry: one process-wide map from job id to Job behind one mutex
// held only for the map operation. Jobs live until the process exits; readers
// always get copies.
//
// A job-start command:
//     db::ensure_project(pool, project_id);                   // its own checks
//     Job job = jobs::create_job("batch_generate", project_id, total);
//     jobs::start_runner(job.id, [=] { run_batch(...); });    // owned copies only
//     return jobs::started_out(job);
//
// A runner (started on its own thread, marked running before it starts):
//     throw_if_stopped();                              // between steps (util/stop.h)
//     jobs::set_total(id, n);
//     jobs::item_succeeded(id, shot_id, storage_key);  or  jobs::item_failed(id, key, e.message);
//     jobs::finish_by_counts(id);                      or  jobs::fail_job(id, message);
// Special updates go through jobs::with_job(id, [&](Job& j) { ... }).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace qelvo {

namespace db {
class Pool;
}

struct JobResult {
    std::string status;                    // "ok" or "error"
    std::optional<std::string> image_url;  // "ok": what the item produced (key or id, never a URL)
    std::optional<std::string> error;      // "error": the item's AppError message

    // {status, image_url?, error?}: absent members are left out, never null.
    ojson to_json() const;
};

struct Job {
    std::string id;      // 32 lowercase hex digits
    std::string kind;    // "split", "tts", "batch_generate", "regenerate_shots", "compose_video"
    std::string status;  // "pending", "running", "done", "failed"
    std::string project_id;
    uint64_t total = 0;
    uint64_t done = 0;
    uint64_t failed = 0;
    std::map<std::string, JobResult> results;
    std::optional<std::string> error;
    std::string created_at;  // "%Y-%m-%dT%H:%M:%SZ"
    std::string updated_at;
};

namespace jobs {

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string now_ts();

// A new "pending" job, inserted before it is returned; the copy is what the
// start reply shows.
Job create_job(const std::string& kind, const std::string& project_id, uint64_t total);

std::optional<Job> get_job(const std::string& id);

// The project's pending and running jobs, newest `created_at` first.
std::vector<Job> list_active(const std::string& project_id);

// Applies `change` to the stored job under the lock, after stamping
// `updated_at`. The change must be quick and must not call the registry.
// False (and nothing changes) when the id is unknown.
bool with_job(const std::string& id, const std::function<void(Job&)>& change);

// {id, type, status, total, done, failed, results, error, created_at}
ojson to_out(const Job& job);
// {id, type, status, total, project_id}
ojson started_out(const Job& job);

// The runners' updates, each one atomic for readers.
void mark_running(const std::string& id);
void set_total(const std::string& id, uint64_t total);
void item_succeeded(const std::string& id, const std::string& key, const std::string& image_url);
void item_failed(const std::string& id, const std::string& key, const std::string& message);
// "failed" when total ≥ 1 and done = 0, else "done".
void finish_by_counts(const std::string& id);
// "failed" with the message in `error`.
void fail_job(const std::string& id, const std::string& message);

// Runs `body` as the job's runner on the process-wide JobRunner.
void start_runner(const std::string& job_id, std::function<void()> body);

// Stops the process-wide JobRunner (see JobRunner::shut_down); every
// front-end calls it before it exits.
size_t shut_down(std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace jobs

// The job runner: it owns the job threads and knows which jobs are live.
class JobRunner {
public:
    JobRunner();
    // Shuts down and waits for every runner to end.
    ~JobRunner();
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // Runs `body` on a thread of its own: marks the job running, binds the
    // job's stop signal to the thread (util/stop.h), then runs the body.
    // Anything the body throws ends at this boundary: Stopped fails the job
    // with "任务异常中止", an AppError with its message, any other exception
    // with "任务异常中止: …"; a job that already ended is left as it is. After
    // shut_down() no job starts: it fails at once with "任务异常中止".
    void start(const std::string& job_id, std::function<void()> body);

    // The ids of the jobs whose runner is still going.
    std::vector<std::string> live() const;

    // Tells every live job to stop (an ffmpeg child of a job is ended and
    // reaped), refuses new ones, and waits up to `wait` for the runners to
    // end. Returns how many were still going; those are left to end with the
    // process.
    size_t shut_down(std::chrono::milliseconds wait);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qelvo
