// The desktop window's bridge without the window, for tests that drive the
// window's pages from a browser or a test:
//
//   qelvo_window_bridge --data-dir DIR [--update-url URL] [--update-ca FILE]
//                       [--update-key BASE64]
//
// Starts the studio on DIR as the window does (a bridge with a per-launch
// shell secret, plugin commands on), prints "QELVO_READY <the address the
// window loads>" and serves until killed. The update options point the
// updater at a test service, a test authority and a test key; the installed
// program an update replaces is this executable, and a restart runs it again
// with the same arguments.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "app.h"
#include "shell/bridge.h"
#include "shell/updater.h"

int main(int argc, char** argv) {
    using namespace qelvo;
    std::string data_dir;
    updater::Config config = updater::default_config();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--data-dir")
            data_dir = value;
        else if (flag == "--update-url")
            config.endpoint = value;
        else if (flag == "--update-ca")
            config.ca_file = value;
        else if (flag == "--update-key")
            config.public_key = value;
        else {
            std::cerr << "unknown option: " << flag << "\n";
            return 2;
        }
    }
    if (data_dir.empty() || argc % 2 == 0) {
        std::cerr << "usage: qelvo_window_bridge --data-dir DIR [--update-url URL] "
                     "[--update-ca FILE] [--update-key BASE64]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    updater::configure(config, std::vector<std::string>(argv, argv + argc));
    AppState state;
    try {
        state = start_up(resolve_data_dir(data_dir));
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    Bridge bridge(&state, {0, "", new_token()});
    std::string error;
    if (!bridge.bind(error)) {
        std::cerr << error << "\n";
        return 1;
    }
    std::cout << "QELVO_READY " << bridge.window_url() << std::endl;
    bridge.serve();
    return 0;
}
