// Queueing the flash of a loaded image into a partition.
#pragma once

#include "download/image_cache.h"

#include <ovrix.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Download thread: queues the steps that write the image into the partition.
// A memory image is copied first and the copy handed to the hook (when set),
// on that thread, with the device's order; what the hook leaves is what is
// flashed.
void flash_image_buffer(const std::string& partition, const LoadedImage& image,
                        ovrix_download_cust_cb hook, int32_t order);

// libsparse's writer into memory: appends to the sink's bytes. Any thread
// (the one that owns the sink).
struct SparseSink {
    std::vector<uint8_t>* bytes;
};
int sparse_to_memory_cb(void* sink, const void* data, size_t count);
