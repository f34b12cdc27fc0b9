// The batch image job against the fake image service.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_services.h"
#include "job_support.h"
#include "services/job_runners.h"
#include "services/jobs.h"

namespace qelvo {
namespace {

using fakes::Answer;
using fakes::FakeServices;
using fakes::Route;
using test::wait_job;

// Gives each test a studio and a fake image service, which SetUp() puts in place before any job
// starts.
class BatchJob : public ::testing::Test {
protected:
    void SetUp() override { fake.use_for_studio(); }

    // Starts a batch through the command and checks that the answer still says pending. Passing an
    // empty object as keys leaves out the API key and the model, which makes the placeholder draw.
    json start(const std::string& project_id, json body = json::object(),
               json keys = {{"apiKey", "k"}, {"modelId", "img"}}) {
        keys["projectId"] = project_id;
        keys["body"] = std::move(body);
        json started = studio.ok("generate_batch", keys);
        EXPECT_EQ(started.value("type", ""), "batch_generate");
        EXPECT_EQ(started.value("status", ""), "pending");
        return started;
    }

    // The inner join finds no row for a shot without a selected image, so the result is then empty
    // and not an error.
    std::optional<std::string> selected_key(const std::string& shot_id) {
        auto conn = test::pool_of(studio).acquire();
        return conn
            .query(
                "SELECT si.storage_key FROM shots s JOIN shot_images si ON "
                "si.id = s.selected_image_id WHERE s.id = ?",
                shot_id)
            .optional<std::string>();
    }

    test::Studio studio;
    FakeServices fake;
};

TEST_F(BatchJob, ThreeShotsEndDoneWithTheirNewImageKeys) {
    const auto project = test::make_project(studio, "comic", "");
    std::vector<std::string> shots;
    for (int i = 0; i < 3; ++i) shots.push_back(test::add_shot(studio, project, i, "镜头"));

    json started = start(project);
    // The total given at the start is not the number of shots: it is 1 here and becomes 3 once the
    // job has run.
    EXPECT_EQ(started["total"], 1);
    json job = wait_job(studio, started["id"]);
    EXPECT_EQ(job["status"], "done");
    EXPECT_EQ(job["total"], 3);
    EXPECT_EQ(job["done"], 3);
    EXPECT_EQ(job["failed"], 0);
    EXPECT_TRUE(job["error"].is_null());
    ASSERT_EQ(job["results"].size(), 3u);
    for (const auto& id : shots) {
        const auto key = selected_key(id);
        ASSERT_TRUE(key) << id;
        EXPECT_EQ(job["results"][id], json({{"status", "ok"}, {"image_url", *key}}));
        EXPECT_TRUE(std::filesystem::exists(studio.storage() / *key));
    }
    // One call for each shot. The count keeps growing over the test: still 3 after the rerun with
    // nothing pending, then 3 + 3 = 6 after the full redraw.
    EXPECT_EQ(fake.count(Route::Images), 3u);

    // A rerun finds nothing pending: it starts with total 1 and ends done with 0.
    json rerun_started = start(project);
    EXPECT_EQ(rerun_started["total"], 1);
    json rerun = wait_job(studio, rerun_started["id"]);
    EXPECT_EQ(rerun["status"], "done");
    EXPECT_EQ(rerun["total"], 0);
    EXPECT_EQ(rerun["results"], json::object());
    EXPECT_EQ(fake.count(Route::Images), 3u);

    // Without only_pending every shot is drawn again.
    json again = wait_job(studio, start(project, {{"only_pending", false}})["id"]);
    EXPECT_EQ(again["done"], 3);
    EXPECT_EQ(fake.count(Route::Images), 6u);
}

TEST_F(BatchJob, EveryShotFailingEndsFailedWithPerShotMessages) {
    fake.respond_with(Route::Images, [](const fakes::RecordedRequest&) {
        return Answer{.status = 500, .body = R"({"error":{"message":"down"}})"};
    });
    const auto project = test::make_project(studio, "comic", "");
    std::vector<std::string> shots;
    for (int i = 0; i < 3; ++i) shots.push_back(test::add_shot(studio, project, i, "镜头"));

    json job = wait_job(studio, start(project)["id"]);
    EXPECT_EQ(job["status"], "failed");
    // The job's own error stays null even when every shot fails; the reasons are kept per shot in
    // the results.
    EXPECT_TRUE(job["error"].is_null());
    EXPECT_EQ(job["done"], 0);
    EXPECT_EQ(job["failed"], 3);
    for (const auto& id : shots)
        EXPECT_EQ(job["results"][id],
                  json({{"status", "error"}, {"error", "生图服务返回错误（500）"}}));
}

TEST_F(BatchJob, OneFailureAmongThreeStillEndsDone) {
    int n = 0;
    // The handler runs on behalf of the service and not in the test's own flow, so the counter is
    // guarded.
    std::mutex m;
    fake.respond_with(Route::Images, [&](const fakes::RecordedRequest&) {
        std::lock_guard lock(m);
        if (++n == 2) return Answer{.status = 400, .body = "{}"};
        return FakeServices::image_reply(fake.file_url("p.png"));
    });
    const auto project = test::make_project(studio, "comic", "");
    std::vector<std::string> shots;
    for (int i = 0; i < 3; ++i) shots.push_back(test::add_shot(studio, project, i, "镜头"));
    json job = wait_job(studio, start(project)["id"]);
    EXPECT_EQ(job["status"], "done");
    EXPECT_EQ(job["done"], 2);
    EXPECT_EQ(job["failed"], 1);
    // The second call fails, so this expects the shots to be drawn in order. The third one's "ok"
    // shows that a failure does not end the run.
    EXPECT_EQ(job["results"][shots[1]]["status"], "error");
    EXPECT_EQ(job["results"][shots[2]]["status"], "ok");
}

TEST_F(BatchJob, PendingMeansNoSelectedImageAndEmptyProjectsEndDone) {
    const auto project = test::make_project(studio, "comic", "");
    test::add_shot(studio, project, 0, "已有图", true);
    const auto pending = test::add_shot(studio, project, 1, "待生成");
    // Without keys the placeholder draws, which counts as success.
    json job = wait_job(studio, start(project, json::object(), json::object())["id"]);
    EXPECT_EQ(job["status"], "done");
    EXPECT_EQ(job["total"], 1);
    // With a total of 1 the results hold a single entry, so the first key is the only one.
    EXPECT_EQ(job["results"].begin().key(), pending);
    EXPECT_TRUE(selected_key(pending)->ends_with(".svg"));
    // The placeholder is drawn without calling the service.
    EXPECT_EQ(fake.count(Route::Images), 0u);

    const auto empty = test::make_project(studio, "comic", "");
    json started = start(empty);
    // A project without shots is already given total 0 at the start, unlike the rerun above, which
    // starts with 1.
    EXPECT_EQ(started["total"], 0);
    json done = wait_job(studio, started["id"]);
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["total"], 0);
}

TEST_F(BatchJob, CommandRefusesBadBodiesAndMissingProjects) {
    const auto project = test::make_project(studio, "comic", "");
    EXPECT_EQ(studio.error("generate_batch", {{"projectId", "nope"}, {"body", json::object()}}),
              json({{"message", "项目不存在"}, {"code", "not_found"}}));
    // The seed 5.0 is whole but held as a floating-point number, so it is refused like 1.5. The
    // last body is an array of five entries, one more than the form accepted below.
    for (const json& body :
         {json({{"only_pending", nullptr}}), json({{"seed", 1.5}}), json({{"seed", "1"}}),
          json({{"seed", 5.0}}), json(3), json({nullptr, true, 1, 0.5, 9})}) {
        EXPECT_FALSE(
            studio.rejection("generate_batch", {{"projectId", project}, {"body", body}}).empty())
            << body.dump();
    }
    // The array form in declaration order is accepted.
    json started =
        studio.ok("generate_batch", {{"projectId", project}, {"body", {"16:9", true, -7, 0.5}}});
    // Waiting here lets the job end before the fixture it uses is torn down.
    EXPECT_EQ(wait_job(studio, started["id"])["status"], "done");
}

// A runner of the test's own, so its shutdown leaves the process-wide one
// open for the other tests.
TEST_F(BatchJob, AStopReachesAShotWaitingOnTheImageServiceAndKeepsTheDrawnOnes) {
    using namespace std::chrono;
    const auto project = test::make_project(studio, "comic", "");
    std::vector<std::string> shots;
    for (int i = 0; i < 3; ++i) shots.push_back(test::add_shot(studio, project, i, "镜头"));
    // The first picture comes at once; the second call hangs (the fake lets
    // it go only when it is destroyed).
    std::atomic<int> calls{0};
    // The calls are counted atomically: the first gets its picture at once, and each later one is
    // held for ten minutes.
    fake.respond_with(Route::Images, [&](const fakes::RecordedRequest&) {
        Answer answer = FakeServices::image_reply(fake.file_url("p.png"));
        if (++calls > 1) answer.delay = minutes(10);
        return answer;
    });

    // The job is created directly and not through the command, so that it can be given to the
    // runner below.
    const Job job = jobs::create_job("batch_generate", project, 1);
    JobRunner runner;
    runner.start(job.id, [&, id = job.id] {
        run_batch_generate(id, test::pool_of(studio), studio.storage(), project, {}, "k", "img");
    });
    // Polls every 5 ms for up to a minute until the second call has reached the service. The stop
    // then lands while that shot is waiting, and not before it or between two shots.
    const auto give_up = steady_clock::now() + minutes(1);
    while (fake.count(Route::Images) < 2 && steady_clock::now() < give_up)
        std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(fake.count(Route::Images), 2u);

    // A call that was not given up would hold the job for ten minutes.
    EXPECT_EQ(runner.shut_down(seconds(30)), 0u) << "the call was not given up";
    const Job stopped = *jobs::get_job(job.id);
    // One shot was drawn, which in an ordinary run is enough for "done"; a stopped job still ends
    // as failed.
    EXPECT_EQ(stopped.status, "failed");
    EXPECT_EQ(stopped.error, "任务异常中止");
    EXPECT_EQ(stopped.done, 1u);
    // The first shot keeps its whole image; the others have none.
    const auto kept = selected_key(shots[0]);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(std::filesystem::exists(studio.storage() / *kept));
    EXPECT_FALSE(selected_key(shots[1]));
    EXPECT_FALSE(selected_key(shots[2]));
    // Still two calls: the third shot was never asked for after the stop.
    EXPECT_EQ(fake.count(Route::Images), 2u);
}

}  // namespace
}  // namespace qelvo
