// Renders a comic strip from the panel files given on the command line and
// writes the PNG, so that the whole process can be timed and its peak memory
// read from outside (see bench/strip.sh).
//
// usage: qelvo_bench_strip <strip|staircase> <out.png> <panel file>...
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "error.h"
#include "services/export.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: qelvo_bench_strip <strip|staircase> <out.png> <panel file>...\n";
        return 2;
    }
    namespace fs = std::filesystem;
    std::vector<qelvo::Panel> panels;
    fs::path dir = fs::absolute(argv[3]).parent_path();
    for (int i = 3; i < argc; ++i) {
        fs::path p = fs::absolute(argv[i]);
        if (p.parent_path() != dir) {
            std::cerr << "all panels must be in one folder\n";
            return 2;
        }
        panels.push_back({p.filename().string(), "png", static_cast<uint64_t>(i - 3)});
    }
    auto start = std::chrono::steady_clock::now();
    try {
        std::string png = qelvo::build_comic_strip(panels, argv[1], dir);
        std::ofstream(argv[2], std::ios::binary) << png;
    } catch (const qelvo::AppError& e) {
        std::cerr << e.message << "\n";
        return 1;
    }
    if (std::getenv("QELVO_BENCH_VERBOSE")) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        std::cerr << "strip rendered in " << ms.count() << " ms\n";
    }
    return 0;
}
