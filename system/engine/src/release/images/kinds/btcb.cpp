// Boot control images: the A/B boot-control record (magic "BCAB", version 1)
// at the start of a 4096-byte block, with the location of the bootloader
// partition of the chosen slot.
#include "release/images/kinds/kinds.h"

#include "release/config/json.h"
#include "release/images/image_io.h"

#include "core/little_endian.h"

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t SECTOR = 512;  // the unit of the bootloader location

struct BootControl {
    std::string suffix;
    uint32_t slots = 0;
    uint32_t current = 0;
    uint8_t loader_sector = 0;  // where the slot's bootloader starts
};

// The record's bytes.
std::vector<uint8_t> boot_control_bytes(const BootControl& record)
{
    constexpr size_t IMAGE_SIZE = 4096;
    constexpr uint32_t MAGIC = 0x42414342;  // the bytes "BCAB"
    constexpr uint32_t SLOTS = 4;
    constexpr uint8_t SLOT_CURRENT = 0xEF;  // priority 15, 6 tries left, booted successfully
    constexpr uint8_t SLOT_OTHER = 0x77;    // priority 7, 7 tries left
    std::vector<uint8_t> image(IMAGE_SIZE, 0);
    memcpy(image.data(), record.suffix.data(), record.suffix.size() < 4 ? record.suffix.size() : 4);
    store_le(&image[4], MAGIC, 4);
    image[8] = 1;
    uint32_t slots = record.slots & 7;
    image[9] = static_cast<uint8_t>(slots);
    image[11] = record.loader_sector;
    for (uint32_t slot = 0; slot < SLOTS; ++slot)
        image[12 + 2 * slot] = slot == record.current ? SLOT_CURRENT : slot < slots ? SLOT_OTHER : 0;
    store_le(&image[28], static_cast<uint32_t>(crc32(0, image.data(), 28)), 4);
    return image;
}

// The sector of the slot's bootloader partition, which must follow its boot
// control partition (the first sub-partition) on the same level.
bool find_loader(const ImageJob& job, const std::string& suffix, uint8_t& sector)
{
    std::string control = "bootctrl" + suffix;
    std::string loader = "bootloader" + suffix;
    int depth = 0;
    for (const PartitionNode& node : job.partitions()) {
        if (node.name == control) {
            if (node.start != 0) {
                job.print(0, "error: %s should be the first sub-partition!\n", control.c_str());
                return false;
            }
            depth = node.depth;
        } else if (node.name == loader) {
            if (node.depth != depth) {
                job.print(0, "error: %s should be the neighbour partition of %s!\n", loader.c_str(), control.c_str());
                return false;
            }
            uint32_t start = static_cast<uint32_t>(node.start);
            if (start < SECTOR) {
                job.print(0, "error: not found %s partition!\n", loader.c_str());
                return false;
            }
            sector = static_cast<uint8_t>(start / SECTOR);
            if (node.start % SECTOR != 0 || node.start / SECTOR > 0xFF)
                job.print(0,
                          "warning: %s starts at 0x%llx, which the boot control record cannot give in 512-byte "
                          "sectors 1 to 255; it gives sector %u.\n",
                          loader.c_str(), static_cast<unsigned long long>(node.start), unsigned{sector});
            return true;
        } else if (depth != 0 && node.depth != depth) {
            job.print(0, "error: not found %s partition neighbour to %s!\n", loader.c_str(), control.c_str());
            return false;
        }
    }
    job.print(0, "error: not found %s partition!\n", loader.c_str());
    return false;
}

}  // namespace

bool write_btcb_image(ImageJob& job)
{
    const Json::Value& btcb = release_object(job.entry(), "btcb");
    BootControl record;
    record.suffix = release_text(btcb, "slotSuffix");
    record.slots = release_int_as<uint32_t>(btcb, "numSlot");
    record.current = release_int_as<uint32_t>(btcb, "currentSlot");
    if (!find_loader(job, record.suffix, record.loader_sector))
        return false;
    std::vector<uint8_t> image = boot_control_bytes(record);
    return release_write_all(job.out(), image.data(), image.size());
}
