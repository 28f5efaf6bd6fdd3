// Images of the loaded package in the form a device takes them, loaded once
// per kind, image and download limit for all devices.
#pragma once

#include "download/plan_source.h"
#include "fastboot/transport.h"

#include <cstdint>
#include <string>
#include <vector>

enum ImageForm : int32_t { IMAGE_FD = 0, IMAGE_SPARSE = 1, IMAGE_MEMORY = 2 };

// One piece of a split flash image: a sparse image with CRC, written out
// once in the cache's file so that every device sends the same bytes.
struct SparsePiece {
    int64_t offset = 0;
    int64_t length = 0;
};

// A view of a cache entry; the cache owns everything it points to.
struct LoadedImage {
    int32_t form = IMAGE_FD;
    uint32_t magic = 0;                                // "partition": BTPA_MAGIC, BTPB_MAGIC, FINF_MAGIC or 0
    const std::vector<SparsePiece>* pieces = nullptr;  // IMAGE_SPARSE, in `fd`
    const std::vector<uint8_t>* memory = nullptr;      // IMAGE_MEMORY
    int64_t size = 0;                                  // IMAGE_FD and IMAGE_MEMORY
    int fd = -1;  // the extracted file; for IMAGE_SPARSE the file of the pieces
    uint64_t limit = 0;  // the download limit it was loaded for
};

// Download thread. Kinds: "boot", "call", "nop", "identify", "partition",
// "flash", "fuse", "cust-flash". False after its messages, with the reason in
// fastboot_error() and errno that of the system call that failed (0 when
// none did). Waits while another thread loads the same image; loads of
// different images run one at a time. An image that the device's run failed
// to load ahead ends the same way, without its lines a second time.
bool load_command_image(Transport& transport, const PlanSource& package, const std::string& name,
                        const std::string& kind, LoadedImage& out);

// Loads an image for a device limit that a load has reported, ahead of the
// device's need, unless it is cached or being loaded. False after the
// messages of a failed load, which is kept for the device of the thread's
// log tag alone: its own load of the image takes the failure, other devices
// load it again. Any thread.
bool image_cache_prepare(const PlanSource& package, const std::string& name, const std::string& kind,
                         uint64_t limit);
// Forgets the device's failed loads ahead (its run has ended).
void image_cache_forget_ahead(int device);

// Frees every entry; called when the package is released (no run may be active).
void image_cache_clear();
size_t image_cache_size();

// The last partition table adapted by a "partition" load (empty: none yet).
std::string image_last_partition_table();
