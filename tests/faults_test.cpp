// Faults under races, a killed server and odd inputs: calls made at once,
// a server killed with SIGKILL in the middle of a composition and started
// again on the same folder, and odd and extreme image sizes through the
// composition and the comic strip.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "db/pool.h"
#include "fakes/fake_services.h"
#include "job_support.h"
#include "process.h"
#include "services/imaging.h"
#include "services/storage.h"
#include "support.h"
#include "util/ids.h"

extern char** environ;

namespace qelvo {
namespace {

namespace fs = std::filesystem;
using fakes::FakeServices;
using fakes::Route;

std::vector<uint8_t> png_array(uint32_t w, uint32_t h, std::vector<uint8_t> colour) {
    const std::string png = imaging::encode_png(imaging::solid(w, h, std::move(colour)));
    return {png.begin(), png.end()};
}

// ---- races ---------------------------------------------------------------------

TEST(Races, TenShotsAddedAtOnceGetTenDistinctIndexes) {
    test::Studio studio;
    const std::string p = studio.ok("create_project", {{"body", {{"name", "并发"}}}})["id"];
    studio.ok("add_shot", {{"projectId", p}, {"body", {{"content", "已有"}}}});
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&, i] {
            studio.ok("add_shot",
                      {{"projectId", p}, {"body", {{"content", "第" + std::to_string(i) + "镜"}}}});
        });
    for (auto& t : threads) t.join();
    std::vector<int> indexes;
    for (const auto& s : studio.ok("list_shots", {{"projectId", p}})) indexes.push_back(s["index"]);
    EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

}  // namespace
}  // namespace qelvo
