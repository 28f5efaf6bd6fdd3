// The images and key files of one generate or sign job: every image opened
// or made, and every key file opened, held here until the job closes them
// (at the latest with the store). An image is held by the position of its
// entry in the configuration's `images`, a key by that of its entry in
// `security.keys`: entries are only appended once the first is opened, so a
// position names one entry for the job's life.
#pragma once

#include "core/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct StoredImage {
    UniqueFd fd;        // read with pread, or rewound first; never closed by a reader
    uint64_t size = 0;  // the file's size when it was stored
};

struct StoredKey {
    UniqueFd fd;
    std::string path;  // the file it was read from, as the log shows it
};

class ImageStore {
public:
    // Keeps `fd` as the image of entry `entry`, its size from fstat (0 when
    // that fails).
    const StoredImage& put(size_t entry, UniqueFd fd);
    // The image of entry `entry`, or null.
    const StoredImage* find(size_t entry) const;
    // Closes the image of entry `entry`.
    void drop(size_t entry);
    // Closes every image; the keys stay.
    void close_images();

    void put_key(size_t key, UniqueFd fd, std::string path);
    const StoredKey* key(size_t key) const;
    void close_keys();

private:
    std::map<size_t, StoredImage> images_;
    std::map<size_t, StoredKey> keys_;
};
