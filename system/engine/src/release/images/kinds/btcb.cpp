// Boot control images: the A/B boot-control record (magic "BCAB", version 1)
// at the start of a 4096-byte block, with the location of the bootloader
// partition of the chosen slot.
#include "release/images/image_io.h"
#include "release/images/image_kind.h"
#include "release/images/images.h"
#include "release/config/json.h"

#include "core/little_endian.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t BTCB_IMAGE_SIZE = 4096;
constexpr uint32_t BTCB_MAGIC = 0x42414342;  // the bytes "BCAB"
constexpr uint32_t BTCB_SLOTS = 4;
constexpr uint32_t SECTOR = 512;  // the unit of the bootloader location
constexpr uint8_t SLOT_CURRENT = 0xEF;  // priority 15, 6 tries left, booted successfully
constexpr uint8_t SLOT_OTHER = 0x77;    // priority 7, 7 tries left

std::vector<uint8_t> boot_record(const Json::Value& btcb)
{
    std::vector<uint8_t> image(BTCB_IMAGE_SIZE, 0);
    std::string suffix = release_text(btcb, "slotSuffix");
    memcpy(image.data(), suffix.data(), suffix.size() < 4 ? suffix.size() : 4);
    store_le(&image[4], BTCB_MAGIC, 4);
    image[8] = 1;
    uint32_t slots = release_int_as<uint32_t>(btcb, "numSlot") & 7;
    image[9] = static_cast<uint8_t>(slots);
    uint32_t current = release_int_as<uint32_t>(btcb, "currentSlot");
    for (uint32_t slot = 0; slot < BTCB_SLOTS; ++slot)
        image[12 + 2 * slot] = slot == current ? SLOT_CURRENT : slot < slots ? SLOT_OTHER : 0;
    return image;
}

}  // namespace

bool release_write_btcb_image(const ReleaseImageJob& job)
{
    const Json::Value& btcb = release_object(job.entry, "btcb");
    std::vector<uint8_t> image = boot_record(btcb);
    std::string suffix = release_text(btcb, "slotSuffix");
    std::string control = "bootctrl" + suffix;
    std::string loader = "bootloader" + suffix;
    std::string indent = release_indent(job.depth);
    int depth = 0;
    for (const PartitionNode& node : release_partitions_in_order(job.config)) {
        if (node.name == control) {
            if (node.start != 0) {
                printf("%serror: %s should be the first sub-partition!\n", indent.c_str(), control.c_str());
                return false;
            }
            depth = node.depth;
        } else if (node.name == loader) {
            if (node.depth != depth) {
                printf("%serror: %s should be the neighbour partition of %s!\n", indent.c_str(), loader.c_str(),
                       control.c_str());
                return false;
            }
            uint32_t start = static_cast<uint32_t>(node.start);
            if (start < SECTOR) {
                printf("%serror: not found %s partition!\n", indent.c_str(), loader.c_str());
                return false;
            }
            image[11] = static_cast<uint8_t>(start / SECTOR);
            if (node.start % SECTOR != 0 || node.start / SECTOR > 0xFF)
                printf("%swarning: %s starts at 0x%llx, which the boot control record cannot give in 512-byte "
                       "sectors 1 to 255; it gives sector %u.\n",
                       indent.c_str(), loader.c_str(), static_cast<unsigned long long>(node.start),
                       unsigned{image[11]});
            store_le(&image[28], static_cast<uint32_t>(crc32(0, image.data(), 28)), 4);
            return release_write_all(job.fd, image.data(), image.size());
        } else if (depth != 0 && node.depth != depth) {
            printf("%serror: not found %s partition neighbour to %s!\n", indent.c_str(), loader.c_str(),
                   control.c_str());
            return false;
        }
    }
    printf("%serror: not found %s partition!\n", indent.c_str(), loader.c_str());
    return false;
}
