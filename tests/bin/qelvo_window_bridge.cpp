// The desktop window's bridge without the window, for tests that drive the
// window's pages from a browser or a test, and the stand-in for the window
// program in an installed tree where no window can open:
//
//   qelvo_window_bridge [--data-dir DIR] [--port N] [--update-url URL]
//                       [--update-ca FILE] [--update-key BASE64]
//                       [--update-download-cap BYTES]
//   qelvo_window_bridge --version
//
// Starts the studio as the window does (a bridge with a per-launch shell
// secret, plugin commands on, what an interrupted update left removed),
// prints "QELVO_READY <the address the window loads>" and serves until
// killed. The update options point the updater at a test service, a test
// authority and a test key, and set a smaller cap on the download than a
// release's (for tests that need not write a whole one); $QELVO_UPDATE_URL,
// $QELVO_TEST_UPDATE_CA and $QELVO_TEST_UPDATE_KEY also set the first three,
// which a restart through the launcher (which knows no such options) keeps. With
// $QELVO_TEST_UPDATE_PAUSE_AT naming a step of the install (program_folder.h), the install prints
// "QELVO_PAUSED <step>" there and goes no further, for a test to kill it.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "shell/bridge.h"
#include "shell/program_folder.h"
#include "shell/updater.h"

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qelvo;
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "qelvo " << QELVO_PROGRAM_VERSION << "\n";
        return 0;
    }
    std::optional<std::string> data_dir;
    int port = 0;
    updater::Config config = updater::default_config();
    config.current_version = QELVO_PROGRAM_VERSION;
    if (const std::string ca = env("QELVO_TEST_UPDATE_CA"); !ca.empty()) config.ca_file = ca;
    if (const std::string key = env("QELVO_TEST_UPDATE_KEY"); !key.empty()) config.public_key = key;
    if (const std::string pause_at = env("QELVO_TEST_UPDATE_PAUSE_AT"); !pause_at.empty()) {
        config.install_hooks.step = [pause_at](std::string_view step) {
            if (step != pause_at) return;
            std::cout << "QELVO_PAUSED " << step << std::endl;
            while (true) std::this_thread::sleep_for(std::chrono::hours(1));
        };
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--data-dir")
            data_dir = value;
        else if (flag == "--port")
            port = std::stoi(value);
        else if (flag == "--update-url")
            config.endpoint = value;
        else if (flag == "--update-ca")
            config.ca_file = value;
        else if (flag == "--update-key")
            config.public_key = value;
        else if (flag == "--update-download-cap")
            config.download_cap = std::stoull(value);
        else {
            std::cerr << "unknown option: " << flag << "\n";
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::cerr << "usage: qelvo_window_bridge [--data-dir DIR] [--port N] [--update-url URL] "
                     "[--update-ca FILE] [--update-key BASE64] [--update-download-cap BYTES]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (const std::string why = program_folder::hold_own_folder(); !why.empty()) {
        std::cerr << why << "\n";
        return 1;
    }
    program_folder::clean_leftovers(config.program_folder);
    updater::configure(config, std::vector<std::string>(argv, argv + argc));
    AppState state;
    try {
        state = start_up(resolve_data_dir(data_dir));
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    Bridge bridge(&state, {port, "", new_token()});
    std::string error;
    if (!bridge.bind(error)) {
        std::cerr << error << "\n";
        return 1;
    }
    std::cout << "QELVO_READY " << bridge.window_url() << std::endl;
    bridge.serve();
    return 0;
}
