// The device's partition table as the upload reads it: both layouts as
// entries, and what the upload makes of each entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct UploadEntry {
    std::string name;
    std::string type;
    uint64_t start = 0;
    uint64_t size = 0;
    uint64_t vsize = 0;
    bool vsize_set = false;
};

// A text field of the device's layouts, padded with NULs to `width`.
std::string upload_text_field(const uint8_t* p, size_t width);
// Both layouts as entries, types up to their first NUL; false when the table
// does not hold together.
bool upload_read_table(const std::vector<uint8_t>& bytes, std::vector<UploadEntry>& entries);

// A flash device whose storage the next entry, an area, stands for.
bool upload_followed_by_area(const std::vector<UploadEntry>& entries, size_t index);
// Read back from the device into a file of its own: a flash device without
// areas, or an area.
bool upload_read_back(const std::vector<UploadEntry>& entries, size_t index);
// Cut out of the file of the flash device or area it lies on.
bool upload_is_partition(const UploadEntry& entry);
// A partition whose image is cut out apart, as "<name>.img".
bool upload_has_image_file(const UploadEntry& entry);
// "'<name>' of type '<type>'", for messages.
std::string upload_described(const UploadEntry& entry);
