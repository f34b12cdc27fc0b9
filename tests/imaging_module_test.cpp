// The imaging module is opened on the first image call, from beside the
// program only: front-ends that draw nothing never load libvips, and a
// program without its module fails its image calls with ImageError.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "child.h"
#include "process.h"
#include "support.h"

namespace qelvo {
namespace {

namespace fs = std::filesystem;

// What the dynamic loader opened for a run of the program.
std::string loaded_files(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "LD_DEBUG=files", QELVO_BINARY});
    auto r = run_process(args, {.capture_stderr = true, .capture_stdout = true});
    EXPECT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("libsqlite3"), std::string::npos) << "no loader trace";
    return r.stderr_text;
}

TEST(ImagingModule, FrontEndsThatDrawNothingNeverLoadLibvips) {
    test::TempDir dir;
    EXPECT_EQ(loaded_files({"--version"}).find("libvips"), std::string::npos);
    EXPECT_EQ(loaded_files({"invoke", "ping", "--data-dir", dir.path().string()}).find("libvips"),
              std::string::npos);

    test::Child serve({QELVO_BINARY, "serve", "--port", "0", "--data-dir", dir.path().string()});
    ASSERT_EQ(serve.first_line().rfind("QELVO_READY ", 0), 0u) << serve.first_line();
    std::ifstream maps("/proc/" + std::to_string(serve.pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
    EXPECT_NE(mapped.find("libsqlite3"), std::string::npos);
    EXPECT_EQ(mapped.find("libvips"), std::string::npos);
}

TEST(ImagingModule, OpenedOnFirstUseFromBesideTheProgramOnly) {
    const fs::path probe = QELVO_IMAGING_PROBE_BINARY;
    auto beside = run_process({probe.string()}, {.capture_stdout = true});
    ASSERT_EQ(beside.exit_code, 0) << beside.stderr_text;
    EXPECT_EQ(beside.stdout_text, "vips before: no\nround trip: ok\nvips after: yes\nmodule: " +
                                      (probe.parent_path() / "qelvo-imaging.so").string() + "\n");

    // A copy of the program in a folder without the module; started from the
    // build folder, where a module is found by any search of the current one.
    test::TempDir dir;
    const fs::path alone = dir.path() / probe.filename();
    fs::copy_file(probe, alone);
    auto without =
        run_process({alone.string()}, {.cwd = probe.parent_path(), .capture_stdout = true});
    ASSERT_EQ(without.exit_code, 0) << without.stderr_text;
    EXPECT_EQ(without.stdout_text,
              "vips before: no\nerror: cannot open the imaging module: " +
                  (dir.path() / "qelvo-imaging.so").string() +
                  ": cannot open shared object file: No such file or directory\n"
                  "vips after: no\nmodule: \n");
}

}  // namespace
}  // namespace qelvo
