// A download run's next flash image, loaded into the image cache on a thread
// of the run's own while the device takes the commands before it.
#pragma once

#include "download/plan_source.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

class ImageAhead {
public:
    ImageAhead(const PlanSource& plan, int connection_id) : plan_(plan), connection_id_(connection_id) {}
    ~ImageAhead();
    ImageAhead(const ImageAhead&) = delete;
    ImageAhead& operator=(const ImageAhead&) = delete;

    // Loads the image of the first "flash" command from command `from` on
    // (none when it writes the custom image's partition) for `limit`, unless
    // the last start has found that command already or its load still runs.
    // The thread's lines carry the run's device; a failed load is the run's
    // own load's failure when it needs the image.
    void start(size_t from, uint64_t limit);
    // Waits for the load that runs.
    void finish();

private:
    void prepare(size_t from, uint64_t limit);

    const PlanSource& plan_;
    int connection_id_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    size_t searched_until_ = 0;  // commands before it need no start
};
