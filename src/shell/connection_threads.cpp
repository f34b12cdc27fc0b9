#include "shell/connection_threads.h"

#include <chrono>
#include <memory>

#include <pthread.h>

#include "shell/allocator.h"

namespace qelvo {

namespace {
// How long a thread beyond the reserve waits for another connection.
constexpr auto kLinger = std::chrono::seconds(10);
// Every request thread has this stack, whatever stack limit the studio was
// started under: under an unlimited one, glibc gives threads 2 MiB, and the
// library matches a request's path and Range header with std::regex, which
// recurses once per character: some 2.6 MB for the 8 KiB a line may hold.
constexpr size_t kThreadStack = 8u << 20;

// Starts `body` on a detached thread of kThreadStack; false when no thread
// could be made.
bool start_detached(std::function<void()> body) {
    auto run = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setstacksize(&attr, kThreadStack);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int failed = ::pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
            (*run)();
            return nullptr;
        },
        run.get());
    ::pthread_attr_destroy(&attr);
    if (failed) return false;
    run.release();  // the thread's own now
    return true;
}
}  // namespace

ConnectionThreads::ConnectionThreads(size_t reserve, size_t ceiling)
    : reserve_(reserve), ceiling_(ceiling) {}

ConnectionThreads::~ConnectionThreads() { shutdown(); }

void ConnectionThreads::enqueue(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (stopping_ || idle_ > queue_.size() || threads_ >= ceiling_) {
        queue_.push_back(std::move(task));
        wake_.notify_one();
        return;
    }
    ++threads_;
    lock.unlock();
    // Kept here until the thread has surely started, so a failed start
    // loses no connection.
    auto held = std::make_shared<std::function<void()>>(std::move(task));
    if (!start_detached([this, held] { work(std::move(*held)); })) {
        lock.lock();
        --threads_;
        queue_.push_back(std::move(*held));  // for the next thread that frees up
        wake_.notify_one();
    }
}

void ConnectionThreads::work(std::function<void()> task) {
    std::unique_lock lock(mutex_, std::defer_lock);
    for (;;) {
        // A connection's failure ends that connection, never the process.
        try {
            task();
        } catch (...) {
        }
        task = nullptr;  // drop the connection's captures before idling
        lock.lock();
        ++idle_;
        for (;;) {
            const bool woken =
                wake_.wait_for(lock, kLinger, [this] { return !queue_.empty() || stopping_; });
            if (!queue_.empty()) break;
            if (stopping_ || (!woken && threads_ > reserve_)) {
                --idle_;
                if (--threads_ == 0) ended_.notify_all();
                const bool burst_over = !stopping_ && threads_ == reserve_;
                lock.unlock();
                // The last thread of a burst gives back what the burst's
                // calls left free, even if no other call comes to do it.
                if (burst_over) release_free_memory();
                return;
            }
        }
        --idle_;
        task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
    }
}

void ConnectionThreads::shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    ended_.wait(lock, [this] { return threads_ == 0; });
}

size_t ConnectionThreads::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

size_t ConnectionThreads::idle() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

}  // namespace qelvo
