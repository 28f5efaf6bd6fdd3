// Release jobs one at a time: a queue on the loop thread that hands the next
// job to the thread pool when the previous one has ended.
#include "release/jobs/jobs.h"

#include "core/engine_loop.h"
#include "core/events.h"
#include "release/config/json.h"

#include <openssl/crypto.h>

#include <malloc.h>

#include <cstdio>
#include <deque>
#include <exception>

namespace {

// Loop thread only.
std::deque<std::unique_ptr<ReleaseJob>> waiting;
std::unique_ptr<ReleaseJob> running;

void run_work(uv_work_t* request)
{
    auto* job = static_cast<ReleaseJob*>(request->data);
    try {
        job->work();
    } catch (const ReleaseError& e) {
        printf("error: %s.\n", e.what());
        job->fail();
    } catch (const std::exception& e) {
        printf("error: release job stopped: %s\n", e.what());
        job->fail();
    }
    // The tools' OpenSSL keeps an error queue and random generators per
    // thread; a pool thread lives as long as the process, so hand them back.
    OPENSSL_thread_stop();
    // What the job took goes back to the system, so that the next job, on
    // another pool thread, does not add its own arena on top.
    malloc_trim(0);
}

void start_next();

void work_done(uv_work_t*, int)
{
    std::unique_ptr<ReleaseJob> job = std::move(running);
    if (engine_stopping()) {
        waiting.clear();
        return;
    }
    engine_post_json(job->event());
    start_next();
}

void start_next()
{
    while (!running && !waiting.empty()) {
        running = std::move(waiting.front());
        waiting.pop_front();
        running->request.data = running.get();
        int status = uv_queue_work(engine_loop(), &running->request, run_work, work_done);
        if (status == 0)
            return;
        printf("error: release job not started: %s\n", uv_strerror(status));
        running->fail();
        engine_post_json(running->event());
        running.reset();
    }
}

}  // namespace

void release_job_start(int, std::unique_ptr<ReleaseJob> job)
{
    if (!job || engine_stopping())
        return;
    waiting.push_back(std::move(job));
    start_next();
}
