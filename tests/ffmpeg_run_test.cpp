// The ffmpeg command line, the executable lookup and how a failed run is
// reported. Failures are played by small shell scripts standing in for
// ffmpeg through $QELVO_FFMPEG.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "error.h"
#include "process.h"
#include "processes.h"
#include "services/video.h"
#include "support.h"
#include "util/stop.h"

namespace qelvo {
namespace {

namespace fs = std::filesystem;

// A stand-in for ffmpeg: a shell script with the given body.
fs::path fake_ffmpeg(const test::TempDir& dir, const std::string& body) {
    const fs::path path = dir.path() / "ffmpeg";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

AppError run_failure(const std::string& script_body) {
    test::TempDir dir;
    test::ScopedEnv env("QELVO_FFMPEG", fake_ffmpeg(dir, script_body).string());
    try {
        run_ffmpeg({"-y"});
    } catch (const AppError& e) {
        return e;
    }
    ADD_FAILURE() << "run_ffmpeg did not fail for: " << script_body;
    return {};
}

TEST(FfmpegArgs, TwentyEightArgumentsInOrder) {
    const std::vector<std::string> expected = {
        "-y",           "-f",      "concat",
        "-safe",        "0",       "-i",
        "/w/video.txt", "-f",      "concat",
        "-safe",        "0",       "-i",
        "/w/audio.txt", "-vf",     "subtitles=f=/w/sub.ass:fontsdir=/w/fonts",
        "-r",           "24",      "-fps_mode",
        "cfr",          "-c:v",    "libx264",
        "-pix_fmt",     "yuv420p", "-c:a",
        "aac",          "-t",      "12.345",
        "/w/out.mp4"};
    const auto args = build_ffmpeg_args("/w/video.txt", "/w/audio.txt", "/w/sub.ass", "/w/fonts",
                                        "/w/out.mp4", 12.345);
    EXPECT_EQ(args, expected);

    auto no_fonts = expected;
    no_fonts[14] = "subtitles=f=/w/sub.ass";
    no_fonts[26] = "2.400";
    EXPECT_EQ(
        build_ffmpeg_args_no_fonts("/w/video.txt", "/w/audio.txt", "/w/sub.ass", "/w/out.mp4", 2.4),
        no_fonts);
}

TEST(FfmpegArgs, FilterPathsAreEscapedForBothParsers) {
    // The option parser needs \ ' : escaped; the graph parser then needs
    // \ ' [ ] , ; escaped in the whole text.
    const auto args =
        build_ffmpeg_args("/v", "/a", "/w/a'b:c/sub.ass", "/w/x,y[1];z\\/fonts", "/o", 1);
    EXPECT_EQ(args[14],
              "subtitles=f=/w/a\\\\\\'b\\\\:c/sub.ass:fontsdir=/w/x\\,y\\[1\\]\\;z\\\\\\\\/fonts");
}

TEST(FfmpegRun, FailureMessageCarriesTheLastLinesNewestFirst) {
    const std::string prefix = "ffmpeg 合成失败（exit ";
    struct Case {
        const char* name;
        std::string script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"three lines", "printf 'a\\nb\\nc\\n' >&2; exit 1", prefix + "1）:\nc\nb\na"},
        {"silent", "exit 1", prefix + "1）"},
        {"other code, no final newline", "printf 'x\\ny' >&2; exit 3", prefix + "3）:\ny\nx"},
        {"only the last eight", "for i in 1 2 3 4 5 6 7 8 9 10; do echo line$i >&2; done; exit 1",
         prefix + "1）:\nline10\nline9\nline8\nline7\nline6\nline5\nline4\nline3"},
        {"CRLF ends one line", "printf 'a\\r\\nb\\r\\n' >&2; exit 1", prefix + "1）:\nb\na"},
        {"non-UTF-8 lines are skipped", "printf 'ok\\n\\377bad\\nlast\\n' >&2; exit 1",
         prefix + "1）:\nlast\nok"},
        {"killed by a signal", "echo dying >&2; kill -9 $$", prefix + "-1）:\ndying"},
        // Progress redraws with bare CRs stay inside the line they precede.
        {"bare CRs", "printf 'frame=1\\rframe=2\\rError opening\\n' >&2; exit 1",
         prefix + "1）:\nframe=1\rframe=2\rError opening"},
    };
    for (const auto& c : cases) {
        const AppError e = run_failure(c.script);
        EXPECT_EQ(e.code, "video_provider_error") << c.name;
        EXPECT_EQ(e.message, c.message) << c.name;
    }
}

TEST(FfmpegRun, TailIsCutForwardToACharacterBoundary) {
    // 2 + 6000 + 1 bytes: keeping the last 4096 would start inside a 汉.
    const AppError e = run_failure(
        "s=''; i=0; while [ $i -lt 2000 ]; do s=\"$s汉\"; i=$((i+1)); done; printf 'xx%s\\n' "
        "\"$s\" >&2; exit 1");
    std::string han;
    for (int i = 0; i < 1365; ++i) han += "汉";
    EXPECT_EQ(e.message, "ffmpeg 合成失败（exit 1）:\n" + han);
}

TEST(FfmpegRun, SuccessIgnoresStandardError) {
    test::TempDir dir;
    test::ScopedEnv env("QELVO_FFMPEG",
                        fake_ffmpeg(dir, "echo noise >&2; echo out; exit 0").string());
    EXPECT_NO_THROW(run_ffmpeg({}));
}

TEST(FfmpegRun, FailsAtOnceWhenAGrandchildKeepsStandardErrorOpen) {
    // The child exits 2 while a background process still holds the pipe;
    // waiting for the end of the stream would hang here.
    test::TempDir dir;
    const fs::path pid_file = dir.path() / "sleeper.pid";
    auto end_sleeper = [&] {
        pid_t pid = 0;
        std::ifstream(pid_file) >> pid;
        if (pid > 0) kill(pid, SIGKILL);
    };
    AppError e;
    EXPECT_TRUE(test::returns_within(
        std::chrono::seconds(60),
        [&] {
            e = run_failure("echo bye >&2; sleep 600 & echo $! > '" + pid_file.string() +
                            "'; exit 2");
        },
        end_sleeper))
        << "the failure waited for the end of standard error";
    EXPECT_EQ(e.message, "ffmpeg 合成失败（exit 2）:\nbye");
    end_sleeper();
}

TEST(FfmpegRun, MissingExecutableCannotStart) {
    test::ScopedEnv env("QELVO_FFMPEG", "/nonexistent/qelvo/ffmpeg");
    try {
        run_ffmpeg({});
        ADD_FAILURE() << "started a missing program";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code, "video_provider_error");
        EXPECT_EQ(e.message, "启动 ffmpeg 失败: No such file or directory");
    }
}

TEST(FfmpegRun, SideCarBesideTheProgramIsFoundWithoutTheVariable) {
    test::ScopedEnv env("QELVO_FFMPEG", std::nullopt);
    const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "ffmpeg";
    ASSERT_TRUE(fs::exists(beside)) << "the build links ffmpeg beside its programs";
    EXPECT_EQ(ffmpeg_sidecar(), beside.string());
}

// The pid a stand-in wrote to `file`, once it is there.
pid_t pid_from(const fs::path& file) {
    for (;;) {
        pid_t pid = 0;
        std::ifstream(file) >> pid;
        if (pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(FfmpegRun, AStoppedJobEndsItsFfmpegAndReapsIt) {
    using namespace std::chrono;
    struct Case {
        const char* label;
        std::string trap;  // set before the pid is written
    };
    const std::vector<Case> cases = {
        {"ends on SIGTERM", ""},
        // SIGTERM ignored: SIGKILL follows once the grace is over.
        {"ignores SIGTERM", "trap '' TERM; "},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path pid_file = dir.path() / "pid";
        test::ScopedEnv env(
            "QELVO_FFMPEG",
            fake_ffmpeg(dir, c.trap + "echo $$ > '" + pid_file.string() + "'; exec sleep 600")
                .string());
        std::stop_source stop;
        pid_t pid = 0;
        std::thread stopper([&] {
            pid = pid_from(pid_file);
            stop.request_stop();
        });
        const auto start = steady_clock::now();
        {
            StopScope scope(stop.get_token());
            EXPECT_THROW(run_ffmpeg({}), Stopped) << c.label;
        }
        stopper.join();
        // The grace is 2 s; a stand-in not ended would run ten minutes.
        EXPECT_LT(steady_clock::now() - start, seconds(120)) << c.label;
        EXPECT_TRUE(test::process_gone(pid)) << c.label << ": reaped, not left behind";
    }

    // Told to stop before it starts, ffmpeg is never started.
    test::TempDir dir;
    const fs::path marker = dir.path() / "started";
    test::ScopedEnv env("QELVO_FFMPEG",
                        fake_ffmpeg(dir, "touch '" + marker.string() + "'").string());
    std::stop_source stop;
    stop.request_stop();
    StopScope scope(stop.get_token());
    EXPECT_THROW(run_ffmpeg({}), Stopped);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ProcessStop, ReachesAChildWhoseOutputsAreNotCaptured) {
    // Nothing to read from it: only the child's end can show that it went.
    test::TempDir dir;
    const fs::path pid_file = dir.path() / "pid";
    std::stop_source stop;
    pid_t pid = 0;
    std::thread stopper([&] {
        pid = pid_from(pid_file);
        stop.request_stop();
    });
    ProcessOptions options;
    options.capture_stderr = false;
    options.stop = stop.get_token();
    options.stop_grace = std::chrono::milliseconds(100);
    const ProcessResult r = run_process(
        {"sh", "-c", "trap '' TERM; echo $$ > '" + pid_file.string() + "'; exec sleep 60"},
        options);
    stopper.join();
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_TRUE(test::process_gone(pid));
}

TEST(SubtitleFont, WrittenIntoTheFontsFolder) {
    test::TempDir dir;
    const auto fonts = write_builtin_font(dir.path() / "work");
    ASSERT_TRUE(fonts);
    EXPECT_EQ(*fonts, dir.path() / "work" / "fonts");
    std::ifstream in(*fonts / "SourceHanSansCN-Regular.otf", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_GT(bytes.size(), 15'000'000u);
    EXPECT_EQ(bytes.substr(0, 4), "OTTO");  // OpenType with CFF outlines
    const std::string family = std::string("\0N\0o\0t\0o\0 \0S\0a\0n\0s\0 \0C\0J\0K\0 \0S\0C", 32);
    EXPECT_NE(bytes.find(family), std::string::npos);

    // A folder that cannot be made gives nothing.
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_FALSE(write_builtin_font(dir.path() / "file"));
}

}  // namespace
}  // namespace qelvo
