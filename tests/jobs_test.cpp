/*
 * Exercises the in-memory job registry and the threads that run job bodies. Jobs are created,
 * changed by id through the registry functions and read back as copies, so a test must call
 * get_job again to see a change. Most tests share one process-wide registry and keep apart by
 * using their own project ids. Runner tests start a body on another thread and poll the job's
 * status until it is final, while the shutdown tests use a JobRunner of their own but still record
 * into the shared registry.
 */
#include "services/jobs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "db/preferred.h"
#include "error.h"
#include "json.h"
#include "util/stop.h"

namespace qelvo {
namespace {

// Waits (without a time limit of its own: ctest's guards the run) until the
// job reaches a final status.
Job wait_until_ended(const std::string& id) {
    for (;;) {
        auto job = jobs::get_job(id);
        // An unknown id would otherwise keep the loop polling forever; the throw ends the test
        // with a reason.
        if (!job) throw std::runtime_error("job vanished");
        if (job->status == "done" || job->status == "failed") return *job;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST(JobRegistry, NewJobRepliesInDeclaredOrder) {
    Job job = jobs::create_job("batch_generate", "p-new", 1);
    EXPECT_TRUE(std::regex_match(job.id, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(job.created_at, job.updated_at);
    EXPECT_TRUE(std::regex_match(job.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

    // Comparing the whole string pins key order and the explicit null error as well as the values.
    // It also shows that project_id and updated_at are not part of this reply.
    EXPECT_EQ(
        dump(jobs::to_out(job)),
        R"({"id":")" + job.id +
            R"(","type":"batch_generate","status":"pending","total":1,"done":0,"failed":0,"results":{},"error":null,"created_at":")" +
            job.created_at + R"("})");
    // The start reply is a shorter shape: it adds project_id and leaves out the progress counters,
    // results, error and creation time.
    EXPECT_EQ(
        dump(jobs::started_out(job)),
        R"({"id":")" + job.id +
            R"(","type":"batch_generate","status":"pending","total":1,"project_id":"p-new"})");
}

TEST(JobRegistry, UpdatesCountersResultsAndFinish) {
    Job job = jobs::create_job("tts", "p-upd", 3);
    jobs::mark_running(job.id);
    jobs::set_total(job.id, 3);
    jobs::item_succeeded(job.id, "track-1", "track-1");
    jobs::item_failed(job.id, "block_1", "语音服务网络异常");
    jobs::item_failed(job.id, "block_2", "x");
    jobs::finish_by_counts(job.id);

    Job got = *jobs::get_job(job.id);
    EXPECT_EQ(got.status, "done");  // one success is enough
    EXPECT_EQ(got.done, 1u);
    EXPECT_EQ(got.failed, 2u);
    ojson out = jobs::to_out(got);
    // The third argument of item_succeeded is replied as image_url whatever the job type, here a
    // track id for a tts job.
    EXPECT_EQ(dump(out["results"]["track-1"]), R"({"status":"ok","image_url":"track-1"})");
    EXPECT_EQ(dump(out["results"]["block_1"]), R"({"status":"error","error":"语音服务网络异常"})");
    EXPECT_TRUE(out["error"].is_null());

    // A second result for the same key replaces the first.
    jobs::item_succeeded(job.id, "block_1", "t2");
    EXPECT_EQ(jobs::get_job(job.id)->results.at("block_1").status, "ok");
}

TEST(JobRegistry, FinishByCountsLooksAtTotalAndDoneOnly) {
    struct Case {
        uint64_t total, done, failed;
        const char* status;
    };
    // A total of 0 ends as done even with nothing done; otherwise one done item is enough, so
    // 3/1/2 is done while 3/0/3 is failed. The last case, 2/0/0, has no recorded failures and
    // still ends as failed, so the failed counter does not decide.
    for (Case c : {Case{0, 0, 0, "done"}, Case{3, 0, 3, "failed"}, Case{3, 1, 2, "done"},
                   Case{2, 0, 0, "failed"}}) {
        Job job = jobs::create_job("batch_generate", "p-fin", c.total);
        jobs::with_job(job.id, [&](Job& j) {
            j.done = c.done;
            j.failed = c.failed;
        });
        jobs::finish_by_counts(job.id);
        Job got = *jobs::get_job(job.id);
        EXPECT_EQ(got.status, c.status) << c.total << "/" << c.done << "/" << c.failed;
        // Failing by counts leaves the job-level error unset; fail_job and a throwing runner are
        // what fill it in.
        EXPECT_FALSE(got.error.has_value());
    }
}

TEST(JobRegistry, UnknownIdsChangeNothing) {
    EXPECT_FALSE(jobs::get_job("").has_value());
    // The false result reports that no job matched, and the lookup after it confirms that the
    // attempt did not create one.
    EXPECT_FALSE(jobs::with_job("0123456789abcdef0123456789abcdef", [](Job& j) { j.done = 9; }));
    EXPECT_FALSE(jobs::get_job("0123456789abcdef0123456789abcdef").has_value());
    Job job = jobs::create_job("split", "p-case", 0);
    std::string upper = job.id;
    // std::toupper needs a value in the unsigned char range, hence the inner cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(jobs::get_job(upper).has_value());
}

TEST(JobRegistry, ListActiveNewestFirstAndOnlyUnfinished) {
    Job a = jobs::create_job("split", "p-list", 0);
    Job b = jobs::create_job("split", "p-list", 0);
    Job other = jobs::create_job("split", "p-other", 0);
    Job ended = jobs::create_job("tts", "p-list", 1);
    jobs::fail_job(ended.id, "boom");
    // An older job: its creation time set back by a minute.
    Job old = jobs::create_job("compose_video", "p-list", 1);
    // Setting this job to running puts both unfinished statuses in the list, as a and b are still
    // pending.
    jobs::with_job(old.id, [](Job& j) {
        j.status = "running";
        j.created_at = "2000-01-01T00:00:00Z";
    });

    auto list = jobs::list_active("p-list");
    ASSERT_EQ(list.size(), 3u);
    // Jobs a and b may share the same creation second, so their relative order is not asserted;
    // only the older job has a fixed place, at the end.
    std::set<std::string> first_two = {list[0].id, list[1].id};
    EXPECT_EQ(first_two, (std::set<std::string>{a.id, b.id}));
    EXPECT_EQ(list[2].id, old.id);
    EXPECT_TRUE(jobs::list_active("p-none").empty());

    Job kept = *jobs::get_job(ended.id);
    EXPECT_EQ(kept.status, "failed");
    EXPECT_EQ(kept.error, "boom");
}

TEST(JobRegistry, RunnerBoundaryTurnsThrowsIntoFailedJobs) {
    Job app = jobs::create_job("split", "p-run", 0);
    // Three kinds of throw, three error texts: an AppError's message is kept as it is, a
    // std::exception's what() follows a general prefix, and anything else, like the int below,
    // leaves the general text alone.
    jobs::start_runner(app.id, [] { throw AppError{"分镜失败，请稍后重试或修改脚本", "error"}; });
    Job other = jobs::create_job("split", "p-run", 0);
    jobs::start_runner(other.id, [] { throw std::runtime_error("disk on fire"); });
    Job odd = jobs::create_job("split", "p-run", 0);
    jobs::start_runner(odd.id, [] { throw 42; });

    EXPECT_EQ(wait_until_ended(app.id).error, "分镜失败，请稍后重试或修改脚本");
    EXPECT_EQ(wait_until_ended(other.id).error, "任务异常中止: disk on fire");
    EXPECT_EQ(wait_until_ended(odd.id).error, "任务异常中止");
}

TEST(JobRegistry, RunnerIsMarkedRunningAndAFinishedJobStaysFinished) {
    Job job = jobs::create_job("compose_video", "p-run2", 1);
    // Shared with the detached runner, which may outlive this test's frame.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool go = false;
        std::atomic<bool> saw_running{false};
    };
    auto gate = std::make_shared<Gate>();
    // The gate and the id are captured by value, so the body owns all it touches even if the test
    // returns first.
    jobs::start_runner(job.id, [gate, id = job.id] {
        // The status is read as the body's first act, so it shows that the job is marked running
        // before the body is entered.
        gate->saw_running = jobs::get_job(id)->status == "running";
        {
            std::unique_lock lock(gate->m);
            // The predicate covers a notify that comes before this wait begins: go is already true
            // and the body does not block.
            gate->cv.wait(lock, [&] { return gate->go; });
        }
        jobs::item_succeeded(id, "clip", "c1");
        jobs::finish_by_counts(id);
        // Thrown once the job is already done, this must neither turn the status to failed nor set
        // an error.
        throw std::runtime_error("after the end");
    });
    // The start reply is the created copy, whatever the runner does.
    EXPECT_EQ(jobs::started_out(job)["status"], "pending");
    {
        std::lock_guard lock(gate->m);
        gate->go = true;
    }
    gate->cv.notify_all();
    Job ended = wait_until_ended(job.id);
    EXPECT_TRUE(gate->saw_running);
    EXPECT_EQ(ended.status, "done");
    EXPECT_FALSE(ended.error.has_value());
    EXPECT_EQ(ended.results.at("clip").image_url, "c1");
}

TEST(JobRegistry, RunnersTakeConnectionsAsPreferredWaiters) {
    Job job = jobs::create_job("split", "p-preferred", 0);
    // The initial -1 means the body never ran, which keeps that case distinct from 0, where it ran
    // without the preferred flag.
    auto seen = std::make_shared<std::atomic<int>>(-1);
    jobs::start_runner(job.id, [seen, id = job.id] {
        *seen = db::PreferredAcquires::active() ? 1 : 0;
        // Finishing comes after the store to seen, so once the wait below returns the value is in
        // place.
        jobs::finish_by_counts(id);
    });
    wait_until_ended(job.id);
    EXPECT_EQ(*seen, 1);
    EXPECT_FALSE(db::PreferredAcquires::active());  // the caller's thread is untouched
}

// A runner of the test's own, so its shutdown leaves the process-wide one
// open for the other tests.
TEST(JobRunnerShutdown, StopsLiveJobsJoinsThemAndRefusesNewOnes) {
    JobRunner runner;
    std::atomic<int> bodies_run{0};
    // Works step by step until told to stop, as the runners do.
    Job stepping = jobs::create_job("batch_generate", "p-stop", 3);
    // This body has no normal exit: throw_if_stopped must throw to end the loop, so the job can
    // end only through the shutdown.
    runner.start(stepping.id, [&] {
        ++bodies_run;
        for (;;) {
            throw_if_stopped();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    Job quick = jobs::create_job("tts", "p-stop", 0);
    runner.start(quick.id, [&, id = quick.id] {
        ++bodies_run;
        jobs::finish_by_counts(id);
    });
    EXPECT_EQ(wait_until_ended(quick.id).status, "done");
    while (jobs::get_job(stepping.id)->status != "running")
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A job's record ends before its thread leaves the live list; give the
    // quick one's thread its moment, then only the stepping job is live.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline turns a thread that never leaves the list into a failed expectation below
    // instead of a hang.
    while (runner.live().size() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(runner.live(), std::vector<std::string>{stepping.id});

    // The result counts the runners still going when the time limit passes. The stepping body
    // checks for a stop about every 2 ms, so none are left.
    EXPECT_EQ(runner.shut_down(std::chrono::seconds(30)), 0u);
    EXPECT_TRUE(runner.live().empty());
    const Job stopped = *jobs::get_job(stepping.id);
    EXPECT_EQ(stopped.status, "failed");
    EXPECT_EQ(stopped.error, "任务异常中止");
    EXPECT_EQ(jobs::get_job(quick.id)->status, "done");  // an ended job stays as it was
    EXPECT_TRUE(jobs::list_active("p-stop").empty());

    // After the shutdown a job fails at once and its body never runs.
    Job late = jobs::create_job("split", "p-stop", 0);
    // The job is read right after start without polling, so the refusal has to be recorded before
    // start returns.
    runner.start(late.id, [&] { ++bodies_run; });
    EXPECT_EQ(jobs::get_job(late.id)->status, "failed");
    EXPECT_EQ(jobs::get_job(late.id)->error, "任务异常中止");
    // Two bodies ran, stepping and quick; had the late one run, the count would be 3.
    EXPECT_EQ(bodies_run, 2);
}

TEST(JobRunnerShutdown, ARunnerThatDoesNotStopInTimeIsCountedAndLeftGoing) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    Job stubborn = jobs::create_job("split", "p-stubborn", 0);
    JobRunner runner;
    // The body never calls throw_if_stopped, so a stop request has no effect on it and only
    // release lets it finish.
    runner.start(stubborn.id, [release, id = stubborn.id] {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        jobs::finish_by_counts(id);
    });
    // The 50 ms limit passes while the body still loops, so shut_down returns 1 and the job stays
    // on the live list.
    EXPECT_EQ(runner.shut_down(std::chrono::milliseconds(50)), 1u);
    EXPECT_EQ(runner.live(), std::vector<std::string>{stubborn.id});
    *release = true;  // the runner's destructor waits for it
}

}  // namespace
}  // namespace qelvo
