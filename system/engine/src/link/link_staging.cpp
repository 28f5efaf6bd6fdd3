/*
 * Keeps a pool of staging buffers of LINK_STAGING_SIZE bytes, each mapped with mmap apart from the
 * heap. Take reuses an idle buffer or maps a new one, give puts a buffer back on the idle list,
 * and trim unmaps every idle buffer and then trims the malloc heap. buffer_count counts every
 * mapped buffer, held or idle, under pool_lock.
 */
#include "link/link_staging.h"

#include <malloc.h>
#include <sys/mman.h>

#include <mutex>
#include <vector>

namespace {

// Mapped apart from the heap, so that many of them never fragment it.
std::mutex pool_lock;
std::vector<uint8_t*> idle_buffers;
size_t buffer_count = 0;

}  // namespace

uint8_t* link_staging_take()
{
    {
        std::lock_guard lock(pool_lock);
        if (!idle_buffers.empty()) {
            uint8_t* buffer = idle_buffers.back();
            idle_buffers.pop_back();
            return buffer;
        }
    }
    // The mapping is made outside the lock, so other takers are not held up. Failure returns null
    // and leaves the count unchanged.
    void* mapped = mmap(nullptr, LINK_STAGING_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    std::lock_guard lock(pool_lock);
    ++buffer_count;
    return static_cast<uint8_t*>(mapped);
}

void link_staging_give(uint8_t* buffer)
{
    if (!buffer)
        return;
    std::lock_guard lock(pool_lock);
    idle_buffers.push_back(buffer);
}

void link_staging_trim()
{
    std::vector<uint8_t*> freed;
    {
        std::lock_guard lock(pool_lock);
        freed.swap(idle_buffers);
        buffer_count -= freed.size();
    }
    for (uint8_t* buffer : freed)
        munmap(buffer, LINK_STAGING_SIZE);
    malloc_trim(0);
}

size_t link_staging_count()
{
    std::lock_guard lock(pool_lock);
    return buffer_count;
}
