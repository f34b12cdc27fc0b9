// The fake outside services as a program, for the browser tests:
//   qelvo_fake_services [--port N]
// prints "FAKE_READY http://127.0.0.1:<port>" and serves until killed.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "fakes/fake_services.h"

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::stoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: qelvo_fake_services [--port N]\n");
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Block the stop signals in every thread, then wait for one here.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    qelvo::fakes::FakeServices fake(port);
    std::printf("FAKE_READY %s\n", fake.origin().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}
