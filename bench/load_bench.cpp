// Load on the bridge of a served studio (see bench/load.sh):
//   1. `get_job` latency from one client on an idle server (the reference);
//   2. the same while 200 clients make mixed calls and 4 batch jobs run;
//   3. the same while 100 model tests wait on a slow outside service and
//      4 batch jobs run;
//   4. the server's resident memory before, during and after 1,000 comic
//      strip exports.
// The outside services are the test fakes (`qelvo_fake_services`), scripted
// over their control routes with delays.
//
// The `pool` mode compares servers side by side in one run, each on its own
// data folder, taking turns row by row so that both see the same machine:
//   - `list_shots` of a 30-shot project from 1, 10, 50 and 300 clients at
//     once (each client one call after another on its own connection):
//     calls per second, p50 and p99, and the ratio to one client;
//   - a batch job of 30 shots with the placeholder image provider, alone and
//     beside 50 such clients: its time to the end, and shots done by then.
//
// usage: qelvo_bench_load <qelvo> <qelvo_fake_services> [exports] [seconds]
//        qelvo_bench_load pool <seconds per row> <name>=<qelvo> [<name>=<qelvo> ...]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A started process and the first line it printed. A `pid` of -1 means there is nothing to stop.
struct Child {
    pid_t pid = -1;
    std::string first_line;
};

// Forks, runs `argv` with `env` added to the inherited environment, and blocks until the child has
// printed one line or closed its output. If the program can't be run, the line stays empty, and
// callers notice because their expected prefix is missing. `execv` does not search PATH, so
// `argv[0]` must be a path.
Child start(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        // Standard output becomes the child's only write end of the pipe once both original
        // descriptors are closed.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        // `execv` wants non-const pointers but does not change the strings. They belong to `argv`,
        // which outlives the call.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when `execv` fails. `_exit` skips the exit handlers and the flushing of
        // stdio buffers copied from the parent, which could otherwise print the parent's pending
        // output twice.
        _exit(127);
    }
    // The parent must drop its own write end before reading; otherwise a child that dies without a
    // newline would leave the read below waiting for ever.
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') child.first_line += c;
    close(fds[0]);
    return child;
}

void stop(Child& child) {
    // The guard matters: `kill` with -1 would signal every process the user may signal, and with 0
    // the whole process group. It also makes a second `stop` do nothing.
    if (child.pid <= 0) return;
    kill(child.pid, SIGTERM);
    // Waits until the child has really ended, so that its data folder can be deleted afterwards.
    waitpid(child.pid, nullptr, 0);
    child.pid = -1;
}

// Resident memory of a process, in MB.
double rss_mb(pid_t pid) {
    // The kernel gives the value in kB, so a line with 204800 gives 200 MB. The result is 0 when
    // the process is gone or the line is absent.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Reads the `Threads:` line in the same way as `rss_mb`, and likewise returns 0 if it can't.
int thread_count(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
}

// Holds only the port and the token, and its methods are const, so many threads can share one
// object. Connections belong to the clients it hands out; the load threads take one client apiece
// and pass it to `call`.
class Studio {
public:
    Studio(int port, std::string token) : port_(port), token_(std::move(token)) {}

    // One call on a client of the caller's; returns the status (0: no answer).
    int call(httplib::Client& client, const std::string& command, const json& args,
             std::string* body = nullptr, bool bytes = false) const {
        httplib::Headers headers = {{"Authorization", "Bearer " + token_}};
        if (bytes) headers.emplace("Accept", "application/octet-stream");
        auto res =
            client.Post(("/ipc/" + command).c_str(), headers, args.dump(), "application/json");
        // 0 is no HTTP status, so callers that compare with 200 count a lost connection or a
        // time-out as a failure. `body` is left untouched then.
        if (!res) return 0;
        if (body) *body = std::move(res->body);
        return res->status;
    }
    // For set-up and control calls: makes a new client for the one call and throws on anything but
    // 200, which ends the run through the caller's catch block. The load loops use `call` instead,
    // so that a failure is counted and the load goes on.
    json ok(const std::string& command, const json& args = json::object()) const {
        auto client = this->client();
        std::string body;
        int status = call(*client, command, args, &body);
        if (status != 200)
            throw std::runtime_error(command + " failed (" + std::to_string(status) + "): " + body);
        return json::parse(body);
    }
    // The default read time-out of 300 s is far above the delays scripted on the fake, so a slow
    // answer shows up as latency and not as a failed call.
    std::unique_ptr<httplib::Client> client(int read_timeout = 300) const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
        c->set_read_timeout(read_timeout);
        c->set_connection_timeout(30);
        return c;
    }

private:
    int port_;
    std::string token_;
};

class Fake {
public:
    explicit Fake(const std::string& origin) : origin_(origin) {
        // The last colon is the one before the port; the first one in the origin belongs to the
        // scheme.
        auto slash = origin.rfind(':');
        client_ =
            std::make_unique<httplib::Client>("127.0.0.1", std::stoi(origin.substr(slash + 1)));
    }
    // Queues `times` equal answers with one request apiece, so 4 * 40 makes 160 requests before
    // the phase starts. An empty `body` is left out of the request.
    void enqueue(const std::string& route, int delay_ms, int times, const std::string& body = "") {
        json a = {{"route", route}, {"delay_ms", delay_ms}};
        if (!body.empty()) a["body"] = body;
        for (int i = 0; i < times; ++i)
            client_->Post("/__fake/enqueue", a.dump(), "application/json");
    }
    void reset() { client_->Post("/__fake/reset", "", "text/plain"); }
    // The number of requests the fake lists for `route`. A failed query also gives 0, so 0 alone
    // does not prove that nothing arrived.
    size_t count(const std::string& route) {
        auto res = client_->Get(("/__fake/requests?route=" + route).c_str());
        return res && res->status == 200 ? json::parse(res->body).size() : 0;
    }
    // An image-service answer naming a picture on the fake.
    std::string image_answer() const {
        return json{{"data", {{{"url", origin_ + "/files/picture.png"}}}}}.dump();
    }

private:
    std::string origin_;
    std::unique_ptr<httplib::Client> client_;
};

// Samples in the order they were taken; percentiles are worked out on a sorted copy, so more
// samples can be added at any time.
struct Latency {
    std::vector<double> ms;
    double pct(double p) const {
        if (ms.empty()) return 0;
        auto v = ms;
        std::sort(v.begin(), v.end());
        // Takes an existing sample, without interpolation. With 4 samples p50 is index 2, the
        // third smallest, and p99 is 3.96, cut to index 3. The cap keeps p = 100 from reading past
        // the end.
        return v[std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())))];
    }
    double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
    void print(const char* what, const Latency* ref = nullptr) const {
        std::printf("%-40s p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  n=%zu", what, pct(50), pct(99),
                    max(), ms.size());
        // An empty reference has a p99 of 0; the test then drops the ratio instead of dividing by
        // zero.
        if (ref && ref->pct(99) > 0) std::printf("  (p99 %.1fx idle)", pct(99) / ref->pct(99));
        std::printf("\n");
    }
};

// Polls get_job of `job` from one client, one call after the other with a
// short pause, until `until`.
Latency poll_get_job(const Studio& studio, const std::string& job, Clock::time_point until) {
    Latency l;
    auto client = studio.client();
    // The deadline is checked only between calls, so a call begun in time is finished and counted
    // even if it ends later. With the 10 ms pause a 3 s run yields at most about 300 samples.
    while (Clock::now() < until) {
        auto t0 = Clock::now();
        int status = studio.call(*client, "get_job", {{"jobId", job}});
        auto dt = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // Only answered calls become samples, so failures show as a lower `n` and not as odd
        // latencies.
        if (status == 200) l.ms.push_back(dt);
        std::this_thread::sleep_for(10ms);
    }
    return l;
}

// Adds the shots one after the other through `ok`, so a project that is returned has all its
// shots; a refused call throws.
std::string create_project(const Studio& studio, const std::string& name, int shots) {
    auto p = studio.ok("create_project", {{"body", {{"name", name}, {"type", "comic"}}}});
    const std::string id = p["id"];
    for (int i = 0; i < shots; ++i)
        studio.ok("add_shot", {{"projectId", id},
                               {"body", {{"content", "第" + std::to_string(i + 1) + "格"}}}});
    return id;
}

// Returns for a failed job just as for a finished one, and has no time limit. Callers use it to
// know that the job no longer loads the server, not that it succeeded.
void wait_job(const Studio& studio, const std::string& job) {
    for (;;) {
        auto j = studio.ok("get_job", {{"jobId", job}});
        if (j["status"] == "done" || j["status"] == "failed") return;
        std::this_thread::sleep_for(100ms);
    }
}

// The ids come back in the order of `projects`. Answers for the image service must be queued on
// the fake before this call, since the jobs may start asking at once.
std::vector<std::string> start_jobs(const Studio& studio,
                                    const std::vector<std::string>& projects) {
    std::vector<std::string> jobs;
    for (const auto& p : projects)
        jobs.push_back(studio.ok("generate_batch", {{"projectId", p},
                                                    {"body", {{"only_pending", false}}},
                                                    {"apiKey", "k"},
                                                    {"modelId", "m"}})["id"]);
    return jobs;
}

// --- pool mode --------------------------------------------------------------------

struct Server {
    std::string name;
    // Stays empty until the temporary folder exists, which tells the clean-up whether there is
    // anything to delete.
    std::string data;
    Child child;
    // Set only after the child has printed its ready line, because the port is known from there.
    std::unique_ptr<Studio> studio;
    std::string listed;  // the 30-shot project that the clients list
};

struct Throughput {
    double calls_per_s = 0;
    long failures = 0;
    Latency latency;
};

// `clients` callers of list_shots, each on its own connection, for `window`;
// calls still in flight at the end count when they end.
Throughput list_shots_load(const Server& server, int clients, Clock::duration window,
                           std::atomic<bool>* stop_early = nullptr) {
    // Guards the merged samples. A thread keeps its own list while it calls and takes the lock
    // once at its end, so the lock does not slow the calls being measured.
    std::mutex mutex;
    Throughput out;
    std::atomic<long> done = 0, failed = 0;
    std::atomic<bool> stop = false;
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            auto client = server.studio->client(120);
            std::vector<double> mine;
            // Two flags can end the loop: `stop`, set below, and the caller's `stop_early`, which
            // may be null. Both are read only between calls.
            while (!stop && !(stop_early && *stop_early)) {
                const auto t = Clock::now();
                const int status =
                    server.studio->call(*client, "list_shots", {{"projectId", server.listed}});
                if (status == 200) {
                    mine.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                    ++done;
                } else {
                    ++failed;
                }
            }
            std::lock_guard lock(mutex);
            out.latency.ms.insert(out.latency.ms.end(), mine.begin(), mine.end());
        });
    // With `stop_early` the caller decides how long the load lasts, and `window` is not used.
    if (stop_early) {
        while (!*stop_early) std::this_thread::sleep_for(10ms);
    } else {
        std::this_thread::sleep_for(window);
    }
    stop = true;
    for (auto& t : threads) t.join();
    // Taken after the joins, because calls that overran the window are in `done` too. If the last
    // answer of an 8 s window comes at 8.4 s, the count is divided by 8.4. Failures are left out
    // of the rate.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    out.calls_per_s = double(done) / secs;
    out.failures = failed;
    return out;
}

// `done` below `total` means that the job failed or hit the cap before all its shots were drawn.
struct BatchRun {
    double seconds = 0;
    int done = 0;
    int total = 0;
};

// A fresh 30-shot project drawn by the placeholder provider; its time from
// the start command to the job's end (or to `cap`, whichever comes first).
BatchRun batch_job(const Server& server, Clock::duration cap) {
    // The project is created before the clock starts, so adding its 30 shots is not part of the
    // time.
    const std::string project = create_project(*server.studio, "批量", 30);
    const auto t0 = Clock::now();
    const std::string job = server.studio->ok(
        "generate_batch", {{"projectId", project}, {"body", json::object()}})["id"];
    BatchRun run;
    for (;;) {
        auto j = server.studio->ok("get_job", {{"jobId", job}});
        run.done = j["done"];
        run.total = j["total"];
        // The cap only ends the waiting; nothing here cancels the job on the server. The counts
        // are read before this test, so they belong to the last answer seen.
        if (j["status"] == "done" || j["status"] == "failed" || Clock::now() - t0 > cap) break;
        std::this_thread::sleep_for(10ms);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return run;
}

// Starts the servers first, then runs the client rows and the batch comparison on them. An
// exception caught on the way still leads to the clean-up at the end, and the exit code is then 1.
int pool_mode(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: qelvo_bench_load pool <seconds per row> <name>=<qelvo> ...\n";
        return 2;
    }
    const auto window = std::chrono::seconds(std::atoi(argv[2]));
    std::vector<Server> servers;
    int rc = 0;
    try {
        for (int i = 3; i < argc; ++i) {
            const std::string arg = argv[i];
            // Splits at the first `=`, so the path after it may contain more of them.
            const auto eq = arg.find('=');
            if (eq == std::string::npos) throw std::runtime_error("not <name>=<qelvo>: " + arg);
            // The entry goes into the list before its folder and process exist, so a failure
            // half-way still leaves them for the clean-up loop. The reference holds only for this
            // round, since the next `emplace_back` may move the elements.
            Server& s = servers.emplace_back();
            s.name = arg.substr(0, eq);
            char tmpl[] = "/tmp/qelvo-bench-pool-XXXXXX";
            // `mkdtemp` writes the final name into its argument, hence the local array instead of
            // a string literal.
            if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
            s.data = tmpl;
            s.child = start({arg.substr(eq + 1), "serve", "--data-dir", s.data, "--port", "0",
                             "--token", "bench"});
            const std::string ready = "QELVO_READY http://127.0.0.1:";
            // A server that ended early or could not be run leaves an empty line, which fails this
            // test as well.
            if (s.child.first_line.rfind(ready, 0) != 0)
                throw std::runtime_error(s.name + " did not start");
            s.studio = std::make_unique<Studio>(std::stoi(s.child.first_line.substr(ready.size())),
                                                "bench");
            s.listed = create_project(*s.studio, "列表", 30);
        }

        std::printf("list_shots of a 30-shot project, %lld s per row\n",
                    static_cast<long long>(window.count()));
        std::printf("%-8s", "clients");
        for (const auto& s : servers)
            std::printf(" | %-10s %9s %8s %9s %9s %6s", s.name.c_str(), "calls/s", "x 1", "p50 ms",
                        "p99 ms", "fail");
        std::printf("\n");
        // One-client rates by server, the yardstick of the "x 1" column. They are filled in the
        // first row, so 1 has to stay first in the list of client counts.
        std::vector<double> single(servers.size(), 0);
        for (int clients : {1, 10, 50, 300}) {
            std::printf("%-8d", clients);
            for (size_t i = 0; i < servers.size(); ++i) {
                const Throughput t = list_shots_load(servers[i], clients, window);
                if (clients == 1) single[i] = t.calls_per_s;
                // A server with 2,000 calls/s for one client and 9,000 for 50 shows 4.50 here.
                // Without a one-client rate the ratio prints as 0.
                std::printf(" | %-10s %9.0f %8.2f %9.1f %9.1f %6ld", "", t.calls_per_s,
                            single[i] > 0 ? t.calls_per_s / single[i] : 0.0, t.latency.pct(50),
                            t.latency.pct(99), t.failures);
                std::fflush(stdout);
            }
            std::printf("\n");
        }

        std::printf("\nbatch job of 30 shots (placeholder pictures)\n");
        std::printf("%-8s", "");
        for (const auto& s : servers)
            std::printf(" | %-10s %9s %9s %12s", s.name.c_str(), "alone s", "beside s", "x alone");
        std::printf("\n%-8s", "50 cl.");
        const auto cap = std::chrono::seconds(60);
        for (const auto& s : servers) {
            // Alone: the best of three, so one slow moment of the machine
            // does not set the yardstick.
            BatchRun alone = batch_job(s, cap);
            for (int r = 0; r < 2; ++r) {
                BatchRun again = batch_job(s, cap);
                if (again.seconds < alone.seconds) alone = again;
            }
            // The batch thread and the load share this flag: the load goes on until the batch is
            // over, then its threads stop. Both run on references to locals of this round, so the
            // thread is joined before the round ends.
            std::atomic<bool> batch_over = false;
            BatchRun beside;
            std::thread batch([&] {
                std::this_thread::sleep_for(1s);  // the clients are all calling by then
                // The result is written before the flag is set, and read only after the join.
                beside = batch_job(s, cap);
                batch_over = true;
            });
            const Throughput t = list_shots_load(s, 50, window, &batch_over);
            batch.join();
            // The last figure is how many times longer the batch took beside the clients: 2 s
            // alone and 5 s beside give 2.5. A batch that hit the cap counts with about 60 s, so
            // its ratio is a lower bound.
            std::printf(" | %-10s %9.2f %9.2f %12.1f", "", alone.seconds, beside.seconds,
                        beside.seconds / alone.seconds);
            if (beside.done < beside.total)
                std::printf(" (%d of %d shots)", beside.done, beside.total);
            std::printf(" [%.0f calls/s]", t.calls_per_s);
            std::fflush(stdout);
        }
        std::printf("\n");
    } catch (const std::exception& e) {
        std::cerr << "bench failed: " << e.what() << "\n";
        rc = 1;
    }
    // Runs after success and after a caught failure. The server is stopped first so that it no
    // longer writes into the folder being removed; one that never started has a pid of -1 and is
    // passed over.
    for (auto& s : servers) {
        stop(s.child);
        if (!s.data.empty()) std::filesystem::remove_all(s.data);
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a connection the server has closed then returns an error instead of ending the
    // benchmark. An ignored signal stays ignored across `execv`, so the children begin with the
    // same setting; `start` closes its end of their output after the first line.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::string(argv[1]) == "pool") return pool_mode(argc, argv);
    if (argc < 3) {
        std::cerr << "usage: qelvo_bench_load <qelvo> <qelvo_fake_services> [exports] [seconds]\n";
        return 2;
    }
    const int exports = argc > 3 ? std::atoi(argv[3]) : 1000;
    const auto window = std::chrono::seconds(argc > 4 ? std::atoi(argv[4]) : 8);

    // The fake has to run before the studio, because its address goes into the studio's
    // environment.
    Child fake_child = start({argv[2], "--port", "0"});
    if (fake_child.first_line.rfind("FAKE_READY ", 0) != 0) {
        std::cerr << "fake services did not start\n";
        return 1;
    }
    // 11 is the length of "FAKE_READY "; the rest of the line is the origin.
    const std::string origin = fake_child.first_line.substr(11);
    Fake fake(origin);

    char tmpl[] = "/tmp/qelvo-bench-load-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string data = tmpl;
    Child server =
        start({argv[1], "serve", "--data-dir", data, "--port", "0", "--token", "bench"},
              {{"QELVO_ARK_BASE_URL", origin + "/api/v3"}, {"QELVO_TTS_BASE_URL", origin}});
    const std::string ready = "QELVO_READY http://127.0.0.1:";
    if (server.first_line.rfind(ready, 0) != 0) {
        std::cerr << "studio did not start\n";
        return 1;
    }
    Studio studio(std::stoi(server.first_line.substr(ready.size())), "bench");

    int rc = 0;
    try {
        // The export project: six panels drawn by the placeholder provider.
        const std::string strip_project = create_project(studio, "导出", 6);
        wait_job(studio, studio.ok("generate_batch", {{"projectId", strip_project},
                                                      {"body", {{"only_pending", true}}}})["id"]);
        std::vector<std::string> job_projects;
        for (int i = 0; i < 4; ++i)
            job_projects.push_back(create_project(studio, "任务" + std::to_string(i), 40));
        // This job has finished before the idle phase, so the reference polls a job that no longer
        // changes.
        const std::string done_job =
            studio.ok("generate_batch",
                      {{"projectId", strip_project}, {"body", {{"only_pending", true}}}})["id"];
        wait_job(studio, done_job);

        // 1. Idle reference.
        std::this_thread::sleep_for(1s);
        // The baseline for both memory reports further down, taken before any load.
        const double idle_mb = rss_mb(server.pid);
        Latency idle = poll_get_job(studio, done_job, Clock::now() + 3s);
        idle.print("get_job, idle");

        // 2. 200 mixed calls and 4 jobs. Each job's images come from the fake
        // image service after 250 ms, so the jobs run through the window.
        fake.enqueue("images", 250, 4 * 40, fake.image_answer());
        auto jobs = start_jobs(studio, job_projects);
        std::atomic<bool> stop_mixed = false;
        std::atomic<long> mixed_calls = 0, mixed_failures = 0;
        std::vector<std::thread> mixed;
        for (int i = 0; i < 200; ++i)
            mixed.emplace_back([&, i] {
                auto client = studio.client();
                // Starting at the client's own number spreads the commands: the 200 clients begin
                // with 20 on each of the ten, then every client walks through them in turn.
                for (int n = i; !stop_mixed; ++n) {
                    int status = 0;
                    switch (n % 10) {
                        case 0:
                            status = studio.call(*client, "list_projects", json::object());
                            break;
                        case 1:
                            status =
                                studio.call(*client, "get_project", {{"projectId", strip_project}});
                            break;
                        case 2:
                            status =
                                studio.call(*client, "list_shots", {{"projectId", strip_project}});
                            break;
                        case 3:
                            status = studio.call(*client, "list_styles", json::object());
                            break;
                        case 4:
                            status = studio.call(*client, "list_characters", json::object());
                            break;
                        case 5:
                            // `n` ends in 5 here and is therefore odd, so the index is 1 or 3: 5
                            // gives 1, 15 gives 3. The same holds for the `get_job` case, where
                            // `n` ends in 9.
                            status = studio.call(*client, "list_active_jobs",
                                                 {{"projectId", job_projects[n % 4]}});
                            break;
                        case 6:
                            // The number in the text changes from round to round, so a client does
                            // not write the same script twice.
                            status =
                                studio.call(*client, "update_project",
                                            {{"projectId", strip_project},
                                             {"body", {{"script", "脚本 " + std::to_string(n)}}}});
                            break;
                        case 7:
                            status = studio.call(*client, "export_comic_strip",
                                                 {{"projectId", strip_project}, {"mode", "strip"}},
                                                 nullptr, true);
                            break;
                        case 8:
                            status = studio.call(
                                *client, "test_model",
                                {{"kind", "text"}, {"modelId", "m"}, {"providerKey", "k"}});
                            break;
                        case 9:
                            status = studio.call(*client, "get_job", {{"jobId", jobs[n % 4]}});
                            break;
                    }
                    ++mixed_calls;
                    if (status != 200) ++mixed_failures;
                }
            });
        // Lets the clients get going before the first sample is taken.
        std::this_thread::sleep_for(1s);
        Latency loaded = poll_get_job(studio, jobs[0], Clock::now() + window);
        // Read while the clients are still calling; after the joins the count would no longer show
        // the load.
        const int mixed_threads = thread_count(server.pid);
        stop_mixed = true;
        for (auto& t : mixed) t.join();
        loaded.print("get_job, 200 mixed calls + 4 jobs", &idle);
        std::printf("%-40s %ld calls, %ld not 200, server threads %d\n", "  mixed calls",
                    mixed_calls.load(), mixed_failures.load(), mixed_threads);
        // The jobs must end before the reset, since they still draw on the answers queued in the
        // fake. The next phase counts its `chat` requests from zero and depends on that reset.
        for (const auto& j : jobs) wait_job(studio, j);
        fake.reset();

        // 3. 100 slow outside calls and 4 jobs.
        // Longer than the wait for all to arrive plus the window, shorter than
        // the text model test's own 30 s time-out.
        const int slow_ms = 25000;
        fake.enqueue("chat", slow_ms, 100,
                     R"({"choices":[{"message":{"content":"ok","role":"assistant"}}]})");
        fake.enqueue("images", 250, 4 * 40, fake.image_answer());
        jobs = start_jobs(studio, job_projects);
        std::vector<std::thread> slow;
        std::atomic<int> slow_answered = 0;
        for (int i = 0; i < 100; ++i)
            slow.emplace_back([&] {
                auto client = studio.client();
                if (studio.call(*client, "test_model",
                                {{"kind", "text"}, {"modelId", "m"}, {"providerKey", "k"}}) == 200)
                    ++slow_answered;
            });
        // Gives up after 100 rounds of 50 ms, about 5 s. The phase then goes on with fewer calls,
        // and the printed count shows how many arrived.
        for (int i = 0; i < 100 && fake.count("chat") < 100; ++i) std::this_thread::sleep_for(50ms);
        const size_t in_flight = fake.count("chat");
        // The window is cut to 6 s here, whatever the command line asks for, so that polling ends
        // before the first slow answers are due.
        Latency slowed =
            poll_get_job(studio, jobs[0], Clock::now() + std::min<Clock::duration>(window, 6s));
        const int slow_threads = thread_count(server.pid);
        // Read before the joins, so it counts only the slow calls answered with 200 while the
        // polling ran. Any above 0 means the load was lighter than the line's title says.
        const int early = slow_answered.load();
        slowed.print("get_job, 100 slow calls + 4 jobs", &idle);
        std::printf("%-40s %zu reached the service, %d answered meanwhile, server threads %d\n",
                    "  slow calls", in_flight, early, slow_threads);
        for (auto& t : slow) t.join();
        for (const auto& j : jobs) wait_job(studio, j);
        fake.reset();

        // Memory after the mixed and slow-call phases: soon after, and once
        // the connection threads beyond the reserve have ended (10 s idle).
        std::this_thread::sleep_for(2s);
        const double soon_mb = rss_mb(server.pid);
        const int soon_threads = thread_count(server.pid);
        std::this_thread::sleep_for(10s);
        const double before_mb = rss_mb(server.pid);
        std::printf(
            "%-40s idle %.0f MB; 2 s later %.0f MB (%d threads), 12 s later %.0f MB "
            "(%d threads, %+.0f MB over idle)\n",
            "memory, after mixed and slow calls", idle_mb, soon_mb, soon_threads, before_mb,
            thread_count(server.pid), before_mb - idle_mb);

        // 4. Memory around a burst of strip exports from 8 clients.
        std::atomic<int> next = 0, export_failures = 0;
        // Keeps the sampler running; it is cleared only after the exporters have been joined.
        std::atomic<bool> exporting = true;
        // A plain double is enough: while the sampler runs, only that thread touches it, and the
        // main thread reads it after the join.
        double peak_mb = before_mb;
        std::thread sampler([&] {
            while (exporting) {
                // Samples about every 50 ms, so a shorter spike between two readings does not show
                // in the peak.
                peak_mb = std::max(peak_mb, rss_mb(server.pid));
                std::this_thread::sleep_for(50ms);
            }
        });
        std::vector<std::thread> exporters;
        const auto t0 = Clock::now();
        for (int i = 0; i < 8; ++i)
            exporters.emplace_back([&] {
                auto client = studio.client();
                // The shared counter hands out the exports, so faster clients take more of them.
                // Each of the 8 threads draws one number past the end to learn that it is
                // finished: after 1,000 exports the counter stands at 1,008.
                while (next++ < exports)
                    if (studio.call(*client, "export_comic_strip",
                                    {{"projectId", strip_project},
                                     {"mode", (next % 2) ? "strip" : "staircase"}},
                                    nullptr, true) != 200)
                        ++export_failures;
            });
        for (auto& t : exporters) t.join();
        // Taken before the sampler is joined, so its last pause of up to 50 ms is not counted as
        // export time.
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        exporting = false;
        sampler.join();
        const double after_mb = rss_mb(server.pid);
        std::this_thread::sleep_for(5s);
        // Read again after 5 s without load, to tell memory the server gives back from memory it
        // keeps.
        const double settled_mb = rss_mb(server.pid);
        std::printf(
            "%-40s idle %.0f MB, before %.0f MB, peak %.0f MB, right after %.0f MB, "
            "5 s later %.0f MB (%+.0f MB over idle)\n",
            ("memory, " + std::to_string(exports) + " strip exports").c_str(), idle_mb, before_mb,
            peak_mb, after_mb, settled_mb, settled_mb - idle_mb);
        std::printf("%-40s %.1f s, %d failed, server threads %d\n", "  exports", secs,
                    export_failures.load(), thread_count(server.pid));
    } catch (const std::exception& e) {
        std::cerr << "bench failed: " << e.what() << "\n";
        rc = 1;
    }
    // The studio goes first, while the service it calls is still there, and its data folder is
    // removed only once the process has ended.
    stop(server);
    stop(fake_child);
    std::filesystem::remove_all(data);
    return rc;
}
