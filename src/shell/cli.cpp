#include "shell/cli.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app.h"
#include "dispatcher.h"
#include "services/export.h"
#include "services/jobs.h"
#include "shell/allocator.h"
#include "shell/bridge.h"
#include "shell/http_connection.h"
#include "shell/program_folder.h"
#include "shell/updater.h"

namespace qelvo {

namespace {

constexpr const char* kUsage = R"(QELVO 创作工坊

usage:
  qelvo [--data-dir DIR] [--port N]        open the studio window
  qelvo serve [--data-dir DIR] [--port N] [--token T]
                                           serve the studio on 127.0.0.1 for a browser
  qelvo invoke <command> [json] [--data-dir DIR]
                                           run one command and print its reply
  qelvo --help | --version

The data folder is --data-dir, else $QELVO_DATA_DIR, else
$XDG_DATA_HOME/com.qelvo.studio, else ~/.local/share/com.qelvo.studio.
invoke exits 0 with the reply, 1 with an error object, 2 with a rejection.
)";

struct Options {
    std::string mode;  // "", "serve", "invoke"
    std::optional<std::string> data_dir;
    std::optional<int> port;
    std::string token;
    std::vector<std::string> positional;
};

bool parse(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--data-dir") {
            if (!value(v)) return false;
            o.data_dir = v;
        } else if (a == "--port") {
            if (!value(v)) return false;
            try {
                size_t used = 0;
                int p = std::stoi(v, &used);
                if (used != v.size() || p < 0 || p > 65535) throw std::out_of_range(v);
                o.port = p;
            } catch (...) {
                error = "invalid port: " + v;
                return false;
            }
        } else if (a == "--token") {
            if (!value(o.token)) return false;
        } else if (o.mode.empty() && o.positional.empty() && (a == "serve" || a == "invoke")) {
            o.mode = a;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            error = "unknown option: " + a;
            return false;
        } else {
            o.positional.push_back(a);
        }
    }
    return true;
}

// SIGINT and SIGTERM, which `serve` waits for instead of dying of them.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Blocked before any thread starts, so every thread inherits the mask and
// the signals wait for serve() to take them (children get them unblocked).
void block_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// How long the bridge may take to finish the requests in flight once the jobs
// have stopped.
constexpr auto kBridgeDrain = std::chrono::seconds(2);

// Serves until SIGINT or SIGTERM, then shuts down: no new connections, the
// running jobs told to stop (their ffmpeg ended and reaped) and waited for
// within a bound, the requests in flight given a moment to finish.
int serve(const AppState& state, const Options& o) {
    Bridge bridge(&state, {o.port.value_or(0), o.token});
    std::string error;
    if (!bridge.bind(error)) {
        std::cerr << error << "\n";
        return 1;
    }
    std::cout << "QELVO_READY " << bridge.url() << std::endl;

    std::atomic<bool> stopping{false}, failed{false};
    std::promise<void> served;
    std::future<void> bridge_ended = served.get_future();
    std::thread serving([&] {
        bridge.serve();
        served.set_value();
        // A bridge that ends by itself ends the program as a signal would.
        if (!stopping.load()) {
            failed = true;
            kill(getpid(), SIGTERM);
        }
    });
    const sigset_t set = stop_signals();
    int received = 0;
    while (sigwait(&set, &received) != 0) {
    }
    stopping = true;
    bridge.stop();
    jobs::shut_down();
    if (bridge_ended.wait_for(kBridgeDrain) != std::future_status::ready) {
        // A request still in flight may touch what exit would destroy.
        std::cout.flush();
        std::_Exit(failed ? 1 : 0);
    }
    serving.join();
    return failed ? 1 : 0;
}

int invoke(const AppState& state, const Options& o) {
    if (o.positional.empty() || o.positional.size() > 2) {
        std::cerr << kUsage;
        return 2;
    }
    Dispatcher dispatcher(&state);
    // Run in two steps so that a file reply is written out in pieces, never
    // held whole as text.
    const Outcome outcome = [&] {
        auto opened = dispatcher.open(o.positional[0]);
        auto* pending = std::get_if<PendingCall>(&opened);
        if (!pending) return std::get<Outcome>(std::move(opened));
        if (o.positional.size() == 2) pending->arguments().feed(o.positional[1]);
        return dispatcher.run(std::move(*pending));
    }();
    if (outcome.download) {
        ExportOutJson writer(*outcome.download);
        std::string piece(256 * 1024, '\0');
        while (size_t n = writer.read(piece.data(), piece.size())) std::cout.write(piece.data(), n);
        std::cout << std::endl;
    } else {
        std::cout << outcome.body << std::endl;
    }
    switch (outcome.kind) {
        case Outcome::Resolved:
            return 0;
        case Outcome::Failed:
            return 1;
        case Outcome::Rejected:
            return 2;
    }
    return 2;
}

// Replaces this process with the window program beside our executable; returns
// only when it cannot be started. A window program that is this very file
// (the launcher copied over it) would start itself again and again: it is
// named and refused.
int exec_window_program(char** argv) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path program = self.parent_path() / program_folder::kWindowProgram;
    struct stat mine {
    }, theirs{};
    if (::stat("/proc/self/exe", &mine) == 0 && ::stat(program.c_str(), &theirs) == 0 &&
        mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino) {
        std::cerr << "cannot start the window: " << program.string()
                  << " is the launcher, not the window program\n";
        return 1;
    }
    program_folder::pass_hold_on_exec();
    ::execv(program.c_str(), argv);
    std::cerr << "cannot start " << program.string() << ": " << std::strerror(errno) << "\n";
    return 1;
}

}  // namespace

int run_cli(int argc, char** argv, WindowRunner window) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--version") {
            std::cout << "qelvo " << QELVO_PROGRAM_VERSION << "\n";
            return 0;
        }
    }
    Options o;
    std::string error;
    if (!parse(argc, argv, o, error)) {
        std::cerr << error << "\n" << kUsage;
        return 2;
    }
    if (o.mode != "invoke" && !o.positional.empty()) {
        std::cerr << "unexpected argument: " << o.positional[0] << "\n" << kUsage;
        return 2;
    }
    // Before anything of the folder is used: an update must not remove it
    // while this program (or the window program it becomes) runs.
    if (const std::string why = program_folder::hold_own_folder(); !why.empty()) {
        std::cerr << why << "\n";
        return 1;
    }
    if (o.mode.empty() && !window) return exec_window_program(argv);
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();
    tune_allocator();
    // A restart after an update runs the installed launcher with these arguments.
    updater::Config update_config = updater::default_config();
    update_config.current_version = QELVO_PROGRAM_VERSION;
    program_folder::clean_leftovers(update_config.program_folder);
    updater::configure(std::move(update_config), std::vector<std::string>(argv, argv + argc));

    if (o.mode == "serve") block_stop_signals();

    AppState state;
    try {
        state = start_up(resolve_data_dir(o.data_dir));
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    if (o.mode == "serve") return serve(state, o);
    if (o.mode == "invoke") {
        const int status = invoke(state, o);
        // A job the command started cannot be followed from here: it is
        // stopped, not cut off half-way by the exit.
        jobs::shut_down();
        return status;
    }
    return window(state, o.port, argc, argv);
}

}  // namespace qelvo
