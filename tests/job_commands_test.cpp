// The job polling commands through the dispatcher.
#include <gtest/gtest.h>

#include "services/jobs.h"
#include "support.h"

namespace qelvo {
namespace {

TEST(JobCommands, GetJobRepliesTheJobOrNotFound) {
    test::Studio studio;
    Job job = jobs::create_job("split", "p1", 0);
    jobs::item_failed(job.id, "s1", "生图服务网络异常");
    Outcome found = studio.call("get_job", {{"jobId", job.id}});
    EXPECT_EQ(found.kind, Outcome::Resolved);
    EXPECT_EQ(found.body, dump(jobs::to_out(*jobs::get_job(job.id))));

    std::string hyphenated = job.id.substr(0, 8) + "-" + job.id.substr(8);
    for (const std::string& id : {std::string(""), std::string("nope"), hyphenated}) {
        Outcome missing = studio.call("get_job", {{"jobId", id}});
        EXPECT_EQ(missing.kind, Outcome::Failed);
        EXPECT_EQ(missing.body, R"({"message":"任务不存在","code":"not_found"})");
    }
}

}  // namespace
}  // namespace qelvo
