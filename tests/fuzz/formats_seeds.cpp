// Writes the seed inputs of the stored formats' fuzz targets, made by their
// own writers, into FOLDER/partition_table, FOLDER/flash_info and
// FOLDER/boot_control: tables and images of the shapes release writes.
#include "formats/boot_control.h"
#include "formats/flash_info.h"
#include "formats/partition_table.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Creates the folder as needed and writes the bytes to seed-N. Success needs the open, every byte
// written and the close to succeed, and any failure is reported on stderr.
bool write_seed(const fs::path& folder, int n, const std::vector<uint8_t>& bytes)
{
    fs::create_directories(folder);
    std::string path = (folder / ("seed-" + std::to_string(n))).string();
    FILE* file = fopen(path.c_str(), "wb");
    bool ok = file && fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file && fclose(file) != 0)
        ok = false;
    if (!ok)
        fprintf(stderr, "cannot write %s\n", path.c_str());
    return ok;
}

PartitionTable table(PartitionLayout layout)
{
    const uint64_t none = PARTITION_VALUE_UNSET;
    PartitionTable table;
    table.layout = layout;
    // The third values chain together: bootloader_a begins at 0x1000, right after bootctrl_a's
    // 0x1000, and data begins at 0x1000 + 0x20000 = 0x21000. The nor0 type text holds an embedded
    // NUL, hence the explicit length 7.
    table.entries = {{"all", "group", 0, 0x1000000, none, 0x1000000, 0},
                     {"nor0", std::string("flash\0" "0", 7), 0, 0x1000000, 0x80000000, 0x1000000, 1},
                     {"bootctrl_a", "raw", 0, 0x1000, none, 0x1000, 2},
                     {"bootloader_a", "raw", 0x1000, 0x20000, none, 0x8000, 2},
                     {"data", "cust", 0x21000, 0x100000, none, 0x100000, 2}};
    return table;
}

// One NOR block whose port and pin setup come from the caller; its device list repeats the chip
// and adds a second one.
FlashInfoBlock flash(uint8_t port, uint8_t pin_setup)
{
    FlashInfoBlock block;
    block.chip = {0x20, 0xBA18, "N25Q128"};
    block.type = "NOR";
    block.geometry = {1, 4096, 256, 4096, 65536};
    block.pin_setup = pin_setup;
    block.flash_size = 16u << 20;
    block.erased_value = 0xFF;
    block.port = port;
    block.combined_size_mib = 16;
    block.devices = {block.chip, {0xC2, 0x2018, "MX25L128"}};
    return block;
}

BootControl a_b_record()
{
    BootControl record;
    record.slot_suffix = "_a";
    record.slot_count = 2;
    record.bootloader_sector = 8;
    record.slots[0] = {15, 6, true, false};
    record.slots[1] = {7, 7, false, false};
    return record;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    fs::path root = argv[1];
    bool ok = true;
    int n = 0;
    // Each layout gives two seeds, the full table and an empty one. Because n keeps counting, the
    // four files are seed-0 to seed-3.
    for (PartitionLayout layout : {PartitionLayout::BTPA, PartitionLayout::BTPB}) {
        std::vector<uint8_t> bytes;
        // Putting ok last in each chain means a failed earlier seed does not skip later writes. A
        // refused table write skips only its own file.
        ok = partition_table_write(table(layout), bytes) && write_seed(root / "partition_table", n++, bytes) && ok;
        ok = partition_table_write(PartitionTable{layout, {}, 0, 0}, bytes) &&
             write_seed(root / "partition_table", n++, bytes) && ok;
    }
    // Flash info seeds: one block, then two blocks on different ports.
    ok = write_seed(root / "flash_info", 0, flash_info_write({{flash(0, 0)}})) && ok;
    ok = write_seed(root / "flash_info", 1, flash_info_write({{flash(1, 0x41), flash(5, 0)}})) && ok;
    // Boot control seeds: a two-slot A/B record, then a default-constructed one.
    ok = write_seed(root / "boot_control", 0, boot_control_write(a_b_record())) && ok;
    ok = write_seed(root / "boot_control", 1, boot_control_write(BootControl{})) && ok;
    return ok ? 0 : 1;
}
