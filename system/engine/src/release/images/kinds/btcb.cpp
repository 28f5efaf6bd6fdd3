// Boot control images: the A/B boot-control record (formats/boot_control.h)
// with the chosen slot current and the location of its bootloader partition.
#include "release/images/kinds/kinds.h"

#include "release/config/json.h"
#include "release/files/image_io.h"

#include "formats/boot_control.h"

#include <string>
#include <vector>

namespace {

constexpr BootSlot SLOT_CURRENT{15, 6, true, false};
constexpr BootSlot SLOT_OTHER{7, 7, false, false};

// The record of `slots` slots (cut to their three bits) with `current` the
// slot to boot; the other slots below the count are bootable.
BootControl boot_control(const std::string& suffix, uint32_t slots, uint32_t current, uint8_t loader_sector)
{
    BootControl record;
    record.slot_suffix = suffix;
    record.slot_count = static_cast<uint8_t>(slots & 7);
    record.bootloader_sector = loader_sector;
    for (uint32_t slot = 0; slot < BTCB_SLOTS; ++slot) {
        if (slot == current)
            record.slots[slot] = SLOT_CURRENT;
        else if (slot < record.slot_count)
            record.slots[slot] = SLOT_OTHER;
    }
    return record;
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
            if (start < BTCB_SECTOR_SIZE) {
                job.print(0, "error: not found %s partition!\n", loader.c_str());
                return false;
            }
            sector = static_cast<uint8_t>(start / BTCB_SECTOR_SIZE);
            if (node.start % BTCB_SECTOR_SIZE != 0 || node.start / BTCB_SECTOR_SIZE > 0xFF)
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
    std::string suffix = release_text(btcb, "slotSuffix");
    uint32_t slots = release_int_as<uint32_t>(btcb, "numSlot");
    uint32_t current = release_int_as<uint32_t>(btcb, "currentSlot");
    uint8_t loader_sector = 0;
    if (!find_loader(job, suffix, loader_sector))
        return false;
    std::vector<uint8_t> image = boot_control_write(boot_control(suffix, slots, current, loader_sector));
    return release_write_all(job.out(), image.data(), image.size());
}
