// The storyboard split job and shot prompt writing, against the fake model
// service over real HTTP and a real database.
#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "fakes/fake_services.h"
#include "job_support.h"
#include "services/job_runners.h"
#include "services/storyboard.h"

namespace qelvo {
namespace {

using fakes::Answer;
using fakes::FakeServices;
using fakes::Route;
using test::wait_job;

// The least a job needs to reach the chat service. The values turn up again in the expected
// requests, as "Bearer k" and as the model "m".
const json kModel = {{"apiKey", "k"}, {"modelId", "m"}};

// Works on its own copy of the arguments; an apiKey or modelId already there is overwritten.
json with_model(json args) {
    args.update(kModel);
    return args;
}

// The system prompt a chat request carries.
std::string system_of(const fakes::RecordedRequest& r) {
    json body = r.json_body();
    if (!body.is_object() || !body.contains("messages")) return "";
    return body["messages"][0].value("content", "");
}
// The user text sits in the second message, after the system prompt. A body without messages gives
// "".
std::string user_of(const fakes::RecordedRequest& r) {
    json body = r.json_body();
    if (!body.is_object() || !body.contains("messages")) return "";
    return body["messages"][1].value("content", "");
}
// Split and prompt requests share one route, so the system prompt is what tells them apart. A body
// that cannot be read gives "" there and counts as no split.
bool is_split_request(const fakes::RecordedRequest& r) {
    return system_of(r) == split_system_prompt();
}

// Each test gets a new studio and a new fake service. SetUp connects the two before the test body
// runs, so no job can start against another service.
class SplitJob : public ::testing::Test {
protected:
    void SetUp() override { fake.use_for_studio(); }

    // Answers split requests with `split_answer` and prompt requests with
    // "  提示:<user text>\n".
    void answer_split_with(std::string split_answer) {
        // The answer is captured by value because the handler is called later, from job requests,
        // when this function has long returned.
        fake.respond_with(Route::Chat, [split_answer](const fakes::RecordedRequest& r) {
            if (is_split_request(r)) return FakeServices::chat_reply(split_answer);
            return FakeServices::chat_reply("  提示:" + user_of(r) + "\n");
        });
    }

    // Starts a split and returns its job id for wait_job. The reply describes a job that has not
    // run yet: it is pending and its total is 0, because the number of shots is known only after
    // the split. Callers may leave out the body, which then becomes an empty object, so the
    // project's own script is used.
    std::string start_split(const std::string& project_id, json args = kModel) {
        args["projectId"] = project_id;
        if (!args.contains("body")) args["body"] = json::object();
        json started = studio.ok("split_storyboard", args);
        EXPECT_EQ(started.value("type", ""), "split");
        EXPECT_EQ(started.value("status", ""), "pending");
        EXPECT_EQ(started.value("total", -1), 0);
        EXPECT_EQ(started.value("project_id", ""), project_id);
        return started.value("id", "");
    }

    test::Studio studio;
    FakeServices fake;
};

// Script and project are checked in the command itself, so these failures come back as the
// command's error and not as a failed job. The blank script includes U+3000, the ideographic
// space, which must count as white space too.
TEST_F(SplitJob, CommandChecksTheScriptBeforeAnyJob) {
    const auto blank = test::make_project(studio, "comic", " \u3000\n");
    const auto scripted = test::make_project(studio, "comic", "有脚本。");
    struct Case {
        std::string name;
        json args;
        json error;
    };
    const Case cases[] = {
        {"blank project script",
         {{"projectId", blank}, {"body", json::object()}},
         {{"message", "请先填写脚本再分镜"}, {"code", "missing_script"}}},
        {"empty body script wins over the project's",
         {{"projectId", scripted}, {"body", {{"script", ""}}}},
         {{"message", "请先填写脚本再分镜"}, {"code", "missing_script"}}},
        {"missing project",
         {{"projectId", "nope"}, {"body", json::object()}},
         {{"message", "项目不存在"}, {"code", "not_found"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(studio.error("split_storyboard", c.args), c.error) << c.name;
    // Neither a job nor a model request may come from a refused command.
    EXPECT_TRUE(studio.ok("list_active_jobs", {{"projectId", blank}}).empty());
    EXPECT_EQ(fake.count(Route::Chat), 0u);

    // Arguments of the wrong type are turned away with a plain text, unlike the message and code
    // pairs above. Only the telling part of it is matched.
    EXPECT_NE(studio.rejection("split_storyboard", {{"projectId", blank}, {"body", 5}})
                  .find("struct SplitIn"),
              std::string::npos);
    EXPECT_NE(
        studio.rejection("split_storyboard", {{"projectId", blank}, {"body", {{"script", 1}}}})
            .find("body"),
        std::string::npos);
}

// Follows one comic split from request to stored rows. The body's script is used in place of the
// project's, the fenced answer yields two shots, each shot gets one prompt request, and the old
// shot goes together with its image row and file.
TEST_F(SplitJob, ComicSplitSendsTheExactRequestAndReplacesShotsWithPrompts) {
    const std::string script = "  少年站在天台上。\n风很大。 ";
    const auto project = test::make_project(studio, "comic", "不会用到");
    std::string old_key;
    test::add_shot(studio, project, 0, "旧镜头", true, &old_key);
    ASSERT_TRUE(std::filesystem::exists(studio.storage() / old_key));

    // The answer is wrapped in a code fence and the second content has blanks around it; both must
    // be gone from the stored shots.
    answer_split_with(
        "```json\n{\"shots\": [{\"content\": \"少年站在天台上。\"}, {\"content\": \" 风很大。 "
        "\"}]}\n```");
    const auto job_id = start_split(project, with_model({{"body", {{"script", script}}}}));
    json job = wait_job(studio, job_id);

    EXPECT_EQ(job["status"], "done");
    EXPECT_EQ(job["total"], 2);
    EXPECT_EQ(job["done"], 2);
    EXPECT_EQ(job["failed"], 0);
    EXPECT_EQ(job["results"], json::object());
    EXPECT_TRUE(job["error"].is_null());

    // One split request plus one prompt request for each of the two shots. The split comes first
    // because the prompts need its contents.
    const auto requests = fake.requests(Route::Chat);
    ASSERT_EQ(requests.size(), 3u);
    // The split request, byte for byte: sorted keys, the untrimmed script.
    const std::string expected_split =
        R"({"messages":[{"content":)" + json(split_system_prompt()).dump() +
        R"(,"role":"system"},{"content":)" + json("脚本：\n" + script).dump() +
        R"(,"role":"user"}],"model":"m","response_format":{"type":"json_object"},"temperature":0.6})";
    EXPECT_EQ(requests[0].body, expected_split);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer k");

    // Prompt requests run side by side and may arrive in either order, so they are compared as a
    // multiset. It still notices a request sent twice, which a set would hide.
    std::multiset<std::string> prompt_bodies;
    for (size_t i = 1; i < requests.size(); ++i) prompt_bodies.insert(requests[i].body);
    auto prompt_body = [](const std::string& text) {
        return R"({"messages":[{"content":)" + json(comic_prompt_system()).dump() +
               R"(,"role":"system"},{"content":)" + json("漫画分镜脚本：\n" + text).dump() +
               R"(,"role":"user"}],"model":"m","response_format":{"type":"text"},"temperature":0.75})";
    };
    EXPECT_EQ(prompt_bodies, (std::multiset<std::string>{prompt_body("少年站在天台上。"),
                                                         prompt_body("风很大。")}));

    const auto shots = test::shots_of(studio, project);
    ASSERT_EQ(shots.size(), 2u);
    // The fake's reply had two leading spaces and a final newline; the stored prompt is trimmed.
    // Comic shots have no time range, so both times are 0.
    EXPECT_EQ(shots[0], json({{"index", 0},
                              {"content", "少年站在天台上。"},
                              {"prompt", "提示:漫画分镜脚本：\n少年站在天台上。"},
                              {"status", "pending"},
                              {"start_ms", 0},
                              {"end_ms", 0}}));
    EXPECT_EQ(shots[1]["content"], "风很大。");
    EXPECT_EQ(shots[1]["index"], 1);
    EXPECT_FALSE(std::filesystem::exists(studio.storage() / old_key));
    EXPECT_EQ(test::count_rows(studio,
                               "SELECT COUNT(*) FROM shot_images si JOIN shots s ON si.shot_id = "
                               "s.id WHERE s.project_id = ?",
                               project),
              0);
}

// Shows which answers count as shots and which are dropped in favour of the script's own lines. In
// the fallback the script "第一行\\n\\n第二行\\n" gives two shots, as empty lines make none. An unusable
// answer does not fail the job.
TEST_F(SplitJob, ModelAnswersBecomeShotsOrFallBackToLines) {
    struct Case {
        std::string name;
        std::string answer;
        std::vector<std::string> contents;
    };
    const Case cases[] = {
        {"object with shots", R"({"shots":[{"content":"A"},{"content":"B"}]})", {"A", "B"}},
        {"bare array", R"([{"content":"A"}])", {"A"}},
        {"array inside prose",
         "分镜如下：[{\"content\":\"甲\"},{\"content\":\"乙\"}] 完毕",
         {"甲", "乙"}},
        {"string items fall back to the lines", R"({"shots":["A","B"]})", {"第一行", "第二行"}},
        {"unusable answer falls back to the lines", "抱歉。", {"第一行", "第二行"}},
    };
    for (const auto& c : cases) {
        // Clears what the previous case recorded and set up, so each case meets only its own
        // answer.
        fake.reset();
        answer_split_with(c.answer);
        const auto project = test::make_project(studio, "comic", "第一行\n\n第二行\n");
        json job = wait_job(studio, start_split(project));
        EXPECT_EQ(job["status"], "done") << c.name;
        std::vector<std::string> contents;
        for (const auto& s : test::shots_of(studio, project)) contents.push_back(s["content"]);
        EXPECT_EQ(contents, c.contents) << c.name;
    }
}

TEST_F(SplitJob, PromptFallsBackToTheModelsOwnPrompt) {
    // The split supplies prompts; the prompt writer answers blank for the first
    // shot (the split's prompt is kept) and fails for the second (the split's
    // blank prompt is stored as empty text).
    fake.respond_with(Route::Chat, [](const fakes::RecordedRequest& r) {
        // The third item has a prompt but no content. It still becomes a shot and keeps its
        // prompt.
        if (is_split_request(r))
            return FakeServices::chat_reply(
                R"([{"content":"A","prompt":" 原提示 "},{"content":"B","prompt":"  "},)"
                R"({"content":"","prompt":"只有提示"}])");
        // A's request succeeds with only white space, while B's fails with status 500. Neither may
        // fail the job, since the split has already produced the shots.
        if (user_of(r).ends_with("A")) return FakeServices::chat_reply(" \n ");
        return Answer{.status = 500, .body = "{}"};
    });
    const auto project = test::make_project(studio, "comic", "脚本");
    EXPECT_EQ(wait_job(studio, start_split(project))["status"], "done");
    const auto shots = test::shots_of(studio, project);
    ASSERT_EQ(shots.size(), 3u);
    EXPECT_EQ(shots[0]["prompt"], "原提示");
    EXPECT_EQ(shots[1]["prompt"], "");
    EXPECT_EQ(shots[2]["content"], "");
    EXPECT_EQ(shots[2]["prompt"], "只有提示");
    // Blank content takes no prompt call: one split and two prompt requests.
    EXPECT_EQ(fake.count(Route::Chat), 3u);
}

// When the split request cannot be made or is refused by the service, the job fails and the
// project stays as it was. This differs from an answer that arrives but cannot be used, which
// falls back to lines. The requests field separates settings errors, found before any call, from
// the service error, which takes exactly one call and no retry.
TEST_F(SplitJob, FailuresOfTheModelFailTheJobAndKeepTheShots) {
    struct Case {
        std::string name;
        json args;
        std::optional<Answer> answer;
        std::string error;
        size_t requests;
    };
    const Case cases[] = {
        {"no model id", {{"apiKey", "k"}}, std::nullopt, "未配置文本模型，请前往设置页填写", 0},
        {"neither", json::object(), std::nullopt, "未配置文本模型，请前往设置页填写", 0},
        {"model but no key",
         {{"modelId", "m"}, {"apiKey", nullptr}},
         std::nullopt,
         "未配置方舟 API Key，请前往设置页填写",
         0},
        {"service error", kModel, Answer{.status = 500, .body = "{}"}, "LLM 服务返回错误（500）",
         1},
    };
    for (const auto& c : cases) {
        fake.reset();
        // Cases without an answer queue nothing, because they must end before a request is sent.
        if (c.answer) fake.enqueue(Route::Chat, *c.answer);
        const auto project = test::make_project(studio, "comic", "第一行\n第二行");
        std::string key;
        test::add_shot(studio, project, 0, "旧镜头", true, &key);
        json job = wait_job(studio, start_split(project, c.args));
        EXPECT_EQ(job["status"], "failed") << c.name;
        EXPECT_EQ(job["error"], c.error) << c.name;
        EXPECT_EQ(job["done"], 0) << c.name;
        EXPECT_EQ(fake.count(Route::Chat), c.requests) << c.name;
        // Old shots are replaced only once there are new ones, so the row and its image file are
        // both still there.
        const auto shots = test::shots_of(studio, project);
        ASSERT_EQ(shots.size(), 1u) << c.name;
        EXPECT_EQ(shots[0]["content"], "旧镜头");
        EXPECT_TRUE(std::filesystem::exists(studio.storage() / key)) << c.name;
    }
}

// Video scripts are cut at sentence ends and line breaks without asking the model. "你好！！世界\\n再见"
// gives three shots: the second "！" would be a unit of punctuation alone and is left out. The
// model is used only to write the prompts.
TEST_F(SplitJob, VideoProjectsSplitBySentencesAndGetVideoPrompts) {
    answer_split_with("不应被调用");
    const auto project = test::make_project(studio, "video", "你好！！世界\n再见");
    json job = wait_job(studio, start_split(project));
    EXPECT_EQ(job["status"], "done");
    EXPECT_EQ(job["total"], 3);

    const auto shots = test::shots_of(studio, project);
    ASSERT_EQ(shots.size(), 3u);
    EXPECT_EQ(shots[0]["content"], "你好！");
    EXPECT_EQ(shots[1]["content"], "世界");
    EXPECT_EQ(shots[2]["content"], "再见");
    EXPECT_EQ(shots[1]["prompt"], "提示:画面分镜脚本：\n世界");
    // With the split done locally, every chat request must carry the video prompt writer's system
    // text.
    for (const auto& r : fake.requests(Route::Chat)) {
        EXPECT_FALSE(is_split_request(r));
        EXPECT_EQ(system_of(r), video_prompt_system());
    }

    // Without a text model the video split still works and stores no prompts.
    fake.reset();
    // Here there is nothing but punctuation. The script is kept whole as one shot, so a script
    // that is not blank does not end up with none.
    const auto bare = test::make_project(studio, "video", "。。。");
    EXPECT_EQ(wait_job(studio, start_split(bare, json::object()))["status"], "done");
    const auto bare_shots = test::shots_of(studio, bare);
    ASSERT_EQ(bare_shots.size(), 1u);
    EXPECT_EQ(bare_shots[0]["content"], "。。。");
    // Without a model the prompt is NULL, which differs from the empty text stored when a prompt
    // was tried and came out blank.
    EXPECT_TRUE(bare_shots[0]["prompt"].is_null());
    EXPECT_EQ(fake.count(Route::Chat), 0u);
}

// Four sentences make four inserts, and the trigger refuses the third, index 2, when two new rows
// are already in. RAISE(ABORT) undoes only the failing statement, so the old shots can be back
// only if the deletion and all inserts share one transaction. Their files must outlast it too,
// which means no file may be removed before the commit.
TEST_F(SplitJob, AFailedInsertLeavesTheOldShotsAndTheirFiles) {
    const auto project = test::make_project(studio, "video", "一。二。三。四。");
    std::string key0, key1;
    test::add_shot(studio, project, 0, "旧一", true, &key0);
    test::add_shot(studio, project, 1, "旧二", true, &key1);
    {
        // The block ends the use of this connection before the job starts and needs the database
        // itself.
        auto conn = test::pool_of(studio).acquire();
        conn.exec_script(
            "CREATE TRIGGER fail_third_shot BEFORE INSERT ON shots WHEN NEW.\"index\" = 2 "
            "BEGIN SELECT RAISE(ABORT, 'third shot refused'); END;");
    }
    json job = wait_job(studio, start_split(project, json::object()));
    EXPECT_EQ(job["status"], "failed");
    const std::string error = job["error"];
    EXPECT_TRUE(error.starts_with("写入分镜失败: ")) << error;
    EXPECT_NE(error.find("third shot refused"), std::string::npos) << error;
    // The total is set before the write, so it shows 4 even though no shot was stored.
    EXPECT_EQ(job["total"], 4);
    EXPECT_EQ(job["done"], 0);

    const auto shots = test::shots_of(studio, project);
    ASSERT_EQ(shots.size(), 2u);
    EXPECT_EQ(shots[0]["content"], "旧一");
    EXPECT_EQ(shots[1]["content"], "旧二");
    EXPECT_TRUE(std::filesystem::exists(studio.storage() / key0));
    EXPECT_TRUE(std::filesystem::exists(studio.storage() / key1));
    EXPECT_EQ(test::count_rows(studio,
                               "SELECT COUNT(*) FROM shot_images si JOIN shots s ON si.shot_id = "
                               "s.id WHERE s.project_id = ?",
                               project),
              2);
}

// Calls replace_shots directly to show how a prompt is chosen. A written prompt wins, as for 甲; an
// empty one gives way to the draft's own, as for 乙; with neither, as for 丙, NULL is stored.
TEST_F(SplitJob, ReplaceShotsTakesTimesAndRefusesAMissingProject) {
    const auto project = test::make_project(studio, "video", "");
    const std::vector<ShotDraft> drafts = {
        {"甲", std::nullopt}, {"乙", "自带"}, {"丙", std::nullopt}};
    const std::vector<std::optional<std::string>> prompts = {"写的", "", std::nullopt};
    // There are two ranges for three drafts; the shot without a range gets 0 for both times.
    const std::vector<ShotUnit> ranges = {{"甲", 0, 2400}, {"乙", 2400, 4800}};
    EXPECT_EQ(
        replace_shots(test::pool_of(studio), studio.storage(), project, drafts, prompts, &ranges),
        3u);
    const auto shots = test::shots_of(studio, project);
    ASSERT_EQ(shots.size(), 3u);
    EXPECT_EQ(shots[0]["prompt"], "写的");
    EXPECT_EQ(shots[1]["prompt"], "自带");
    EXPECT_TRUE(shots[2]["prompt"].is_null());
    EXPECT_EQ(shots[1]["start_ms"], 2400);
    EXPECT_EQ(shots[1]["end_ms"], 4800);
    EXPECT_EQ(shots[2]["start_ms"], 0);
    EXPECT_EQ(shots[2]["end_ms"], 0);

    try {
        replace_shots(test::pool_of(studio), studio.storage(), "nope", drafts, prompts);
        ADD_FAILURE() << "a missing project must fail";
    } catch (const AppError& e) {
        // The message equals the one from the command's early check, but the code is "error" and
        // not "not_found".
        EXPECT_EQ(e.message, "项目不存在");
        EXPECT_EQ(e.code, "error");
    }
}

// A chat fake that answers prompt requests slowly, later shots first, and
// records how many were open at once.
struct SlowPrompts {
    // Both counters are atomic because prompt requests are answered at the same time on different
    // threads.
    std::atomic<int> open{0};
    std::atomic<int> most{0};

    Answer answer(const fakes::RecordedRequest& r, const std::string& split_answer) {
        if (is_split_request(r)) return FakeServices::chat_reply(split_answer);
        // Raises most to the number now open, unless it is already higher. A failed exchange
        // reloads seen: with now at 4, if another thread has just stored 5, seen becomes 5 and the
        // loop ends without lowering it.
        const int now = ++open;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Later shots answer sooner, so answers arrive out of order.
        const std::string user = user_of(r);
        // The number after the last "#" is the shot's index. Shot 0 waits 10 + 3 * 12 = 46 ms and
        // shot 11 waits 13 ms. Every content must therefore end in "#" and a number, or std::stoi
        // throws.
        const int n = std::stoi(user.substr(user.rfind('#') + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + 3 * (12 - n)));
        // Counted down only after the wait, so open covers the whole time a request is held.
        --open;
        return FakeServices::chat_reply("\n 画面#" + std::to_string(n) + " \n");
    }
};

// Builds the split answer for contents "镜头#0" to "镜头#11". Twelve is more than two full rounds of
// five, so the limit has to hold while finished requests are replaced by new ones.
std::string twelve_shots() {
    json shots = json::array();
    for (int i = 0; i < 12; ++i) shots.push_back({{"content", "镜头#" + std::to_string(i)}});
    return json({{"shots", shots}}).dump();
}

TEST_F(SplitJob, TwelvePromptsNeverMoreThanFiveInFlightAndEachLandsOnItsShot) {
    SlowPrompts slow;
    const std::string answer = twelve_shots();
    // The handler refers to slow and answer on this stack, so the job must have ended before the
    // test returns; wait_job sees to that.
    fake.respond_with(Route::Chat,
                      [&](const fakes::RecordedRequest& r) { return slow.answer(r, answer); });
    const auto project = test::make_project(studio, "comic", "十二个镜头");
    json job = wait_job(studio, start_split(project));
    ASSERT_EQ(job["status"], "done");
    EXPECT_EQ(job["done"], 12);
    // Five is the limit being tested. The lower bound shows only that prompts reached this fake,
    // not that any ran side by side, which depends on timing.
    EXPECT_LE(slow.most.load(), 5);
    EXPECT_GE(slow.most.load(), 1);

    const auto shots = test::shots_of(studio, project);
    ASSERT_EQ(shots.size(), 12u);
    // Replies come back out of order, so equal numbers in content and prompt prove that results
    // are placed by shot and not by arrival.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(shots[i]["content"], "镜头#" + std::to_string(i));
        EXPECT_EQ(shots[i]["prompt"], "画面#" + std::to_string(i));
    }
}

TEST_F(SplitJob, TwoSplitsAtOnceBothFinish) {
    // Each runner waits for its own prompt workers; neither starves the other
    // nor the polling commands, whatever the number of cores.
    SlowPrompts slow;
    const std::string answer = twelve_shots();
    fake.respond_with(Route::Chat,
                      [&](const fakes::RecordedRequest& r) { return slow.answer(r, answer); });
    const auto a = test::make_project(studio, "comic", "甲");
    const auto b = test::make_project(studio, "comic", "乙");
    // Both jobs are started before either is waited for, so they can overlap.
    const auto job_a = start_split(a);
    const auto job_b = start_split(b);
    EXPECT_EQ(wait_job(studio, job_a)["status"], "done");
    EXPECT_EQ(wait_job(studio, job_b)["status"], "done");
    // Both jobs are counted in the same SlowPrompts. The limit of five holds for each job, which
    // allows 10 together.
    EXPECT_LE(slow.most.load(), 10);
    EXPECT_EQ(test::shots_of(studio, a).size(), 12u);
    EXPECT_EQ(test::shots_of(studio, b).size(), 12u);
}

// Calls the prompt writer without a studio or a job; the fake still has to be connected first.
TEST(ShotPrompts, BlankTextsAndMissingModelTakeNoCall) {
    FakeServices fake;
    fake.use_for_studio();
    fake.respond_with(Route::Chat, [](const fakes::RecordedRequest& r) {
        return FakeServices::chat_reply(" 答:" + user_of(r) + " ");
    });
    EXPECT_TRUE(generate_shot_prompts(std::string("k"), std::string("m"), {}, false).empty());
    EXPECT_EQ(fake.count(Route::Chat), 0u);

    // Results line up with the inputs by position. The blank text takes no call but keeps its
    // place as nullopt, so three texts give three results from two requests. " A " is trimmed
    // before it is sent.
    auto got =
        generate_shot_prompts(std::string("k"), std::string("m"), {" A ", " \u3000", "B"}, false);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "答:漫画分镜脚本：\nA");
    EXPECT_EQ(got[1], std::nullopt);
    EXPECT_EQ(got[2], "答:漫画分镜脚本：\nB");
    EXPECT_EQ(fake.count(Route::Chat), 2u);

    fake.reset();
    // No model, no key and an empty model each switch prompts off. The result still has one
    // nullopt per text, so callers can index it as usual.
    for (auto [key, model] : {std::pair<std::optional<std::string>, std::optional<std::string>>{
                                  std::string("k"), std::nullopt},
                              {std::nullopt, std::string("m")},
                              {std::string("k"), std::string("")}}) {
        auto none = generate_shot_prompts(key, model, {"A", "B"}, true);
        EXPECT_EQ(none, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    }
    EXPECT_EQ(fake.count(Route::Chat), 0u);
}

}  // namespace
}  // namespace qelvo
