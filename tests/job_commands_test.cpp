// The job polling commands through the dispatcher.
#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/queries.h"
#include "error.h"
#include "services/jobs.h"
#include "support.h"

namespace qelvo {
namespace {

// The expected body is built from the registry's own copy through to_out, so the command must
// reply with exactly that serialisation.
TEST(JobCommands, GetJobRepliesTheJobOrNotFound) {
    test::Studio studio;
    Job job = jobs::create_job("split", "p1", 0);
    // A recorded failure gives the job a non-empty results map with non-ASCII text, so the
    // comparison covers more than the defaults of a new job.
    jobs::item_failed(job.id, "s1", "生图服务网络异常");
    Outcome found = studio.call("get_job", {{"jobId", job.id}});
    EXPECT_EQ(found.kind, Outcome::Resolved);
    EXPECT_EQ(found.body, dump(jobs::to_out(*jobs::get_job(job.id))));

    // Ids carry no hyphens, so the same digits with one inserted after the eighth must miss: the
    // lookup does not normalise its argument.
    std::string hyphenated = job.id.substr(0, 8) + "-" + job.id.substr(8);
    for (const std::string& id : {std::string(""), std::string("nope"), hyphenated}) {
        Outcome missing = studio.call("get_job", {{"jobId", id}});
        EXPECT_EQ(missing.kind, Outcome::Failed);
        EXPECT_EQ(missing.body, R"({"message":"任务不存在","code":"not_found"})");
    }
}

}  // namespace
}  // namespace qelvo

namespace qelvo {
namespace {

void insert_project(const test::Studio& studio, const std::string& id, const std::string& script) {
    auto conn = studio.state().pool->acquire();
    conn.execute("INSERT INTO projects (id, name, script) VALUES (?, ?, ?)", id, "项目", script);
}

TEST(JobCommands, ListActiveJobsChecksTheProjectFirst) {
    test::Studio studio;
    insert_project(studio, "p-live", "");
    Job running = jobs::create_job("batch_generate", "p-live", 1);
    jobs::mark_running(running.id);
    Job ended = jobs::create_job("tts", "p-live", 1);
    // With total 1 and nothing done this ends the job as failed, which keeps it out of the active
    // list.
    jobs::finish_by_counts(ended.id);
    Job older = jobs::create_job("split", "p-live", 0);
    // Creation times have whole-second resolution, so two jobs made back to back can tie. Moving
    // this one to 2001 fixes the expected order: running first, older last.
    jobs::with_job(older.id, [](Job& j) { j.created_at = "2001-01-01T00:00:00Z"; });

    Outcome listed = studio.call("list_active_jobs", {{"projectId", "p-live"}});
    ASSERT_EQ(listed.kind, Outcome::Resolved);
    EXPECT_EQ(listed.body, "[" + dump(jobs::to_out(*jobs::get_job(running.id))) + "," +
                               dump(jobs::to_out(*jobs::get_job(older.id))) + "]");

    // Unfinished jobs of a project that is gone: the project decides.
    jobs::create_job("split", "p-deleted", 0);
    EXPECT_EQ(studio.call("list_active_jobs", {{"projectId", "p-deleted"}}).body,
              R"({"message":"项目不存在","code":"not_found"})");

    // An existing project without jobs gets an empty array, which callers can tell apart from the
    // not_found reply above.
    insert_project(studio, "p-idle", "");
    EXPECT_EQ(studio.call("list_active_jobs", {{"projectId", "p-idle"}}).body, "[]");
}

TEST(JobCommands, SharedProjectChecks) {
    test::Studio studio;
    db::Pool& pool = *studio.state().pool;
    insert_project(studio, "p-empty", "");
    insert_project(studio, "p-script", "  第一句。\n");
    EXPECT_NO_THROW(db::ensure_project(pool, "p-empty"));
    EXPECT_EQ(db::load_project_script(pool, "p-empty"), "");
    EXPECT_EQ(db::load_project_script(pool, "p-script"), "  第一句。\n");
    // The unary plus turns each captureless lambda into a plain function pointer; without it the
    // two closure types differ and the list has no common element type. "P-EMPTY" also shows that
    // project ids match by case.
    for (auto check : {+[](db::Pool& p) { db::ensure_project(p, "P-EMPTY"); },
                       +[](db::Pool& p) { db::load_project_script(p, "nope"); }}) {
        try {
            check(pool);
            ADD_FAILURE() << "no error";
        } catch (const AppError& e) {
            EXPECT_EQ(e.message, "项目不存在");
            EXPECT_EQ(e.code, "not_found");
        }
    }

    // With the table renamed the lookup itself fails, which must surface as a query error and not
    // as a missing project.
    pool.acquire().execute("ALTER TABLE projects RENAME TO projects_gone");
    for (auto check : {+[](db::Pool& p) { db::ensure_project(p, "p-empty"); },
                       +[](db::Pool& p) { db::load_project_script(p, "p-empty"); }}) {
        try {
            check(pool);
            ADD_FAILURE() << "no error";
        } catch (const AppError& e) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(e.message.rfind("查询项目失败: ", 0), 0u) << e.message;
            EXPECT_NE(e.message.find("no such table"), std::string::npos) << e.message;
            EXPECT_EQ(e.code, "error");
        }
    }
}

}  // namespace
}  // namespace qelvo
