#include "services/jobs.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "db/pool.h"
#include "db/preferred.h"
#include "error.h"
#include "util/executor.h"
#include "util/ids.h"
#include "util/stop.h"

namespace qelvo {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, Job> jobs;
};

// Leaked on purpose: a runner still going when the process exits may still
// update it.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

bool is_terminal(const std::string& status) { return status == "done" || status == "failed"; }

const char* const kAborted = "任务异常中止";

}  // namespace

ojson JobResult::to_json() const {
    ojson out = ojson::object();
    out["status"] = status;
    if (image_url) out["image_url"] = *image_url;
    if (error) out["error"] = *error;
    return out;
}

namespace jobs {

std::string now_ts() { return utc_now_text(); }

Job create_job(const std::string& kind, const std::string& project_id, uint64_t total) {
    Job job;
    job.created_at = now_ts();
    job.updated_at = job.created_at;
    job.id = new_hex_id();
    job.kind = kind;
    job.status = "pending";
    job.project_id = project_id;
    job.total = total;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.jobs.insert_or_assign(job.id, job).first->second;
}

std::optional<Job> get_job(const std::string& id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.jobs.find(id);
    if (it == r.jobs.end()) return std::nullopt;
    return it->second;
}

std::vector<Job> list_active(const std::string& project_id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<Job> out;
    for (const auto& [id, job] : r.jobs) {
        if (job.project_id == project_id && (job.status == "pending" || job.status == "running"))
            out.push_back(job);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Job& a, const Job& b) { return a.created_at > b.created_at; });
    return out;
}

bool with_job(const std::string& id, const std::function<void(Job&)>& change) {
    std::string now = now_ts();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.jobs.find(id);
    if (it == r.jobs.end()) return false;
    it->second.updated_at = std::move(now);
    change(it->second);
    return true;
}

ojson to_out(const Job& job) {
    ojson results = ojson::object();
    for (const auto& [key, result] : job.results) results[key] = result.to_json();
    ojson out = ojson::object();
    out["id"] = job.id;
    out["type"] = job.kind;
    out["status"] = job.status;
    out["total"] = job.total;
    out["done"] = job.done;
    out["failed"] = job.failed;
    out["results"] = std::move(results);
    out["error"] = job.error ? ojson(*job.error) : ojson(nullptr);
    out["created_at"] = job.created_at;
    return out;
}

ojson started_out(const Job& job) {
    ojson out = ojson::object();
    out["id"] = job.id;
    out["type"] = job.kind;
    out["status"] = job.status;
    out["total"] = job.total;
    out["project_id"] = job.project_id;
    return out;
}

void mark_running(const std::string& id) {
    with_job(id, [](Job& j) { j.status = "running"; });
}

void set_total(const std::string& id, uint64_t total) {
    with_job(id, [&](Job& j) { j.total = total; });
}

void item_succeeded(const std::string& id, const std::string& key, const std::string& image_url) {
    with_job(id, [&](Job& j) {
        j.done += 1;
        j.results[key] = JobResult{"ok", image_url, std::nullopt};
    });
}

void item_failed(const std::string& id, const std::string& key, const std::string& message) {
    with_job(id, [&](Job& j) {
        j.failed += 1;
        j.results[key] = JobResult{"error", std::nullopt, message};
    });
}

void finish_by_counts(const std::string& id) {
    with_job(id, [](Job& j) { j.status = (j.total >= 1 && j.done == 0) ? "failed" : "done"; });
}

void fail_job(const std::string& id, const std::string& message) {
    with_job(id, [&](Job& j) {
        j.status = "failed";
        j.error = message;
    });
}

namespace {

// Leaked on purpose, like the registry: a runner still going when the
// process exits keeps it alive.
JobRunner& process_runner() {
    static JobRunner* r = new JobRunner;
    return *r;
}

}  // namespace

void start_runner(const std::string& job_id, std::function<void()> body) {
    process_runner().start(job_id, std::move(body));
}

size_t shut_down(std::chrono::milliseconds wait) { return process_runner().shut_down(wait); }

}  // namespace jobs

// A thread whose body has returned lets go of itself (detaches) as its last
// act under the lock, so no ended thread waits to be joined; what it still
// runs after that touches only the state it shares, which it keeps alive.
struct JobRunner::Impl {
    struct Live {
        std::stop_source stop;
        std::thread thread;
    };
    mutable std::mutex mutex;
    std::condition_variable ended;
    std::unordered_map<std::string, Live> live;
    bool closed = false;
};

namespace {

// The job's body behind the boundary that turns whatever it throws into the
// job's end. A runner that throws after its final update must not turn a
// finished job into a failed one.
void run_job(const std::string& id, const std::function<void()>& body, std::stop_token stop) {
    auto fail_unless_ended = [&](const std::string& message) {
        jobs::with_job(id, [&](Job& j) {
            if (is_terminal(j.status)) return;
            j.status = "failed";
            j.error = message;
        });
    };
    // Jobs draw, encode and run FFmpeg (which inherits this) below the
    // bridge's threads, so polls and lists stay quick while they work.
    become_background_thread();
    // Someone waits for the job: its acquires go before the interactive
    // reads in line (within the pool's bound), or a batch beside many
    // callers would wait behind the whole line once per connection it takes.
    db::PreferredAcquires preferred;
    try {
        StopScope scope(std::move(stop));
        jobs::mark_running(id);
        body();
    } catch (const Stopped&) {
        fail_unless_ended(kAborted);
    } catch (const AppError& e) {
        fail_unless_ended(e.message);
    } catch (const std::exception& e) {
        fail_unless_ended(std::string(kAborted) + ": " + e.what());
    } catch (...) {
        fail_unless_ended(kAborted);
    }
}

}  // namespace

JobRunner::JobRunner() : impl_(std::make_shared<Impl>()) {}

JobRunner::~JobRunner() { shut_down(std::chrono::milliseconds::max()); }

void JobRunner::start(const std::string& job_id, std::function<void()> body) {
    Impl& r = *impl_;
    std::unique_lock lock(r.mutex);
    if (r.closed) {
        lock.unlock();
        jobs::fail_job(job_id, kAborted);
        return;
    }
    Impl::Live& entry = r.live[job_id];
    auto run = [impl = impl_, id = job_id, body = std::move(body),
                stop = entry.stop.get_token()]() mutable noexcept {
        run_job(id, body, std::move(stop));
        body = nullptr;  // its captures go before the job counts as ended
        std::lock_guard guard(impl->mutex);
        auto it = impl->live.find(id);
        if (it != impl->live.end()) {
            it->second.thread.detach();
            impl->live.erase(it);
        }
        impl->ended.notify_all();
    };
    try {
        // Started under the lock: the thread's last act takes the lock, so
        // it cannot look for its entry before the entry holds it.
        entry.thread = std::thread(std::move(run));
    } catch (const std::exception& e) {
        r.live.erase(job_id);
        lock.unlock();
        // No thread: the job would otherwise stay "pending" for ever.
        jobs::fail_job(job_id, std::string(kAborted) + ": " + e.what());
    }
}

std::vector<std::string> JobRunner::live() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> ids;
    for (const auto& [id, entry] : impl_->live) ids.push_back(id);
    return ids;
}

size_t JobRunner::shut_down(std::chrono::milliseconds wait) {
    Impl& r = *impl_;
    std::unique_lock lock(r.mutex);
    r.closed = true;
    for (auto& [id, entry] : r.live) entry.stop.request_stop();
    const auto all_ended = [&] { return r.live.empty(); };
    if (wait == std::chrono::milliseconds::max())
        r.ended.wait(lock, all_ended);
    else
        r.ended.wait_for(lock, wait, all_ended);
    return r.live.size();
}

}  // namespace qelvo
