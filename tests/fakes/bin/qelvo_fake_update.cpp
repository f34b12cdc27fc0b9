// The fake update service as a program, for the browser tests:
//   qelvo_fake_update --dir DIR
// makes a test certificate authority in DIR, serves HTTPS on 127.0.0.1 and
// prints "FAKE_UPDATE_READY <endpoint> <ca file>"; the manifest and artifact
// are read from DIR/manifest.json and DIR/artifact at each request, and the
// artifact is held back while DIR/hold exists (see fakes/fake_update.h).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "fakes/fake_update.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--dir") != 0) {
        std::fprintf(stderr, "usage: qelvo_fake_update --dir DIR\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    qelvo::fakes::FakeUpdateServer fake(argv[2], true);
    std::printf("FAKE_UPDATE_READY %s %s\n", fake.endpoint().c_str(), fake.ca_file().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}
