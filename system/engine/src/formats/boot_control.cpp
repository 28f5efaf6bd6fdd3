/*
 * Reads and writes the boot control record laid out in boot_control.h. boot_control_read checks
 * length, magic and version before it unpacks the packed bit fields, and keeps both the stored CRC
 * and the one computed from the bytes. boot_control_write packs the fields into a zeroed 4096-byte
 * block and sets the CRC last.
 */
#include "formats/boot_control.h"

#include "core/little_endian.h"
#include "formats/text_field.h"

#include <zlib.h>

#include <cstdio>

namespace {

// Byte offsets in the record; the slot suffix starts at 0.
constexpr size_t MAGIC_AT = 4;
constexpr size_t VERSION_AT = 8;
constexpr size_t COUNTS_AT = 9;
constexpr size_t MERGE_HIGH_AT = 10;
constexpr size_t BOOTLOADER_AT = 11;
constexpr size_t SLOTS_AT = 12;
constexpr size_t CRC_AT = 28;
constexpr uint8_t VERSION = 1;

uint32_t crc_of(const uint8_t* data)
{
    // CRC-32 with a start value of 0 over bytes 0 to 27.
    return static_cast<uint32_t>(crc32(0, data, CRC_AT));
}

BootSlot read_slot(const uint8_t* p)
{
    // Example: the byte 0xB5 gives priority 5, tries left 3 ((0xB5 >> 4) & 7) and successful true
    // (bit 7).
    return {static_cast<uint8_t>(p[0] & 15), static_cast<uint8_t>(p[0] >> 4 & 7), (p[0] & 0x80) != 0,
            (p[1] & 1) != 0};
}

void write_slot(uint8_t* p, const BootSlot& slot)
{
    // Out-of-range values lose their high bits: priority 17 is stored as 1.
    p[0] = static_cast<uint8_t>((slot.priority & 15) | (slot.tries_left & 7) << 4 | (slot.successful ? 0x80 : 0));
    p[1] = slot.verity_corrupted ? 1 : 0;
}

}  // namespace

bool boot_control_read(const uint8_t* data, size_t length, BootControl& record, std::string& error)
{
    if (length < BTCB_IMAGE_SIZE) {
        error = "btcb image of " + std::to_string(length) + " bytes, needs 4096";
        return false;
    }
    uint32_t magic = static_cast<uint32_t>(load_le(data + MAGIC_AT, 4));
    if (magic != BTCB_MAGIC) {
        char text[64];
        snprintf(text, sizeof text, "btcb image has magic 0x%08x, not \"BCAB\"", magic);
        error = text;
        return false;
    }
    if (data[VERSION_AT] != VERSION) {
        error = "btcb record of version " + std::to_string(data[VERSION_AT]) + ", only 1 is known";
        return false;
    }
    record.slot_suffix = field_text(data, BTCB_SUFFIX_SIZE);
    uint8_t counts = data[COUNTS_AT];
    record.slot_count = counts & 7;
    record.recovery_tries = counts >> 3 & 7;
    // Example: byte 9 = 0xC2 with byte 10 = 1 gives slot count 2, recovery tries 0 and merge
    // status 3 | 4 = 7.
    record.merge_status = static_cast<uint8_t>(counts >> 6 | (data[MERGE_HIGH_AT] & 1) << 2);
    record.bootloader_sector = data[BOOTLOADER_AT];
    for (size_t i = 0; i < BTCB_SLOTS; ++i)
        record.slots[i] = read_slot(data + SLOTS_AT + 2 * i);
    record.stored_crc = static_cast<uint32_t>(load_le(data + CRC_AT, 4));
    // A mismatch is left for the caller to compare; it is not an error.
    record.computed_crc = crc_of(data);
    return true;
}

std::vector<uint8_t> boot_control_write(const BootControl& record)
{
    // Zero-filling leaves the 8 reserved bytes and the rest of the block zero.
    std::vector<uint8_t> out(BTCB_IMAGE_SIZE, 0);
    put_field_text(out.data(), BTCB_SUFFIX_SIZE, record.slot_suffix);
    store_le(&out[MAGIC_AT], BTCB_MAGIC, 4);
    out[VERSION_AT] = VERSION;
    out[COUNTS_AT] = static_cast<uint8_t>((record.slot_count & 7) | (record.recovery_tries & 7) << 3 |
                                          (record.merge_status & 3) << 6);
    out[MERGE_HIGH_AT] = record.merge_status >> 2 & 1;
    out[BOOTLOADER_AT] = record.bootloader_sector;
    for (size_t i = 0; i < BTCB_SLOTS; ++i)
        write_slot(&out[SLOTS_AT + 2 * i], record.slots[i]);
    // Every byte the CRC covers is set before it is computed.
    store_le(&out[CRC_AT], crc_of(out.data()), 4);
    return out;
}
