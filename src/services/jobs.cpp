#include "services/jobs.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "db/pool.h"
#include "error.h"
#include "util/ids.h"

namespace qelvo {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, Job> jobs;
};

// Leaked on purpose: detached runner threads may still update it while the
// process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

bool is_terminal(const std::string& status) { return status == "done" || status == "failed"; }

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

void start_runner(const std::string& job_id, std::function<void()> body) {
    auto run = [id = job_id, body = std::move(body)]() noexcept {
        // A runner that throws after its final update must not turn a
        // finished job into a failed one.
        auto fail_unless_ended = [&](const std::string& message) {
            with_job(id, [&](Job& j) {
                if (is_terminal(j.status)) return;
                j.status = "failed";
                j.error = message;
            });
        };
        try {
            mark_running(id);
            body();
        } catch (const AppError& e) {
            fail_unless_ended(e.message);
        } catch (const std::exception& e) {
            fail_unless_ended(std::string("任务异常中止: ") + e.what());
        } catch (...) {
            fail_unless_ended("任务异常中止");
        }
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::exception& e) {
        // No thread: the job would otherwise stay "pending" for ever.
        fail_job(job_id, std::string("任务异常中止: ") + e.what());
    }
}

}  // namespace jobs

}  // namespace qelvo
