/*
 * Runs posted jobs in order on a single thread that the first post starts and that is joined at
 * exit. Two locks share the work: worker_mutex guards whether the thread exists or has ended, and
 * the worker's own mutex guards its job list; where both are held, worker_mutex is taken first.
 */
#include "audio_jobs.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace vesparo {
namespace {

struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            // Stopping alone does not end the loop: jobs still queued run first.
            if (jobs.empty())
                return; // stopping, and nothing left to do
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            // Unlocked while the job runs, so others can post meanwhile, as can the job itself.
            // Nothing here catches, so a job must not throw.
            lock.unlock();
            job();
            job = nullptr; // what the job holds goes before the next one runs
            lock.lock();
        }
    }
};

std::mutex worker_mutex;
Worker* worker = nullptr; // made on first use, ended at exit
bool worker_ended = false;

} // namespace

void post_audio_job(std::function<void()> job) {
    {
        std::lock_guard lock(worker_mutex);
        if (!worker_ended) {
            if (!worker) {
                worker = new Worker;
                worker->thread = std::thread([w = worker] { w->run(); });
                std::atexit(shut_down_audio_jobs);
            }
            // Still under worker_mutex, so a shutdown cannot delete the worker between the check
            // above and the push.
            std::lock_guard jobs_lock(worker->mutex);
            worker->jobs.push_back(std::move(job));
            worker->wake.notify_one();
            return;
        }
    }
    job();
}

void shut_down_audio_jobs() {
    Worker* w = nullptr;
    {
        std::lock_guard lock(worker_mutex);
        if (worker_ended)
            return;
        worker_ended = true;
        w = worker;
        worker = nullptr;
    }
    if (!w)
        return;
    {
        std::lock_guard lock(w->mutex);
        w->stopping = true;
        w->wake.notify_one();
    }
    // Joined without worker_mutex: a job being drained may post another, which needs that lock and
    // then runs inline.
    w->thread.join();
    delete w;
}

} // namespace vesparo
