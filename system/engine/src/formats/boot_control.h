// The boot control image ("btcb"): Android's A/B boot-control record (magic
// "BCAB", version 1) at the start of a 4096-byte block, the rest zero.
// Little-endian.
//
// Record: slot suffix (0, 4 bytes, zero-padded), magic (4), version (8),
// byte 9: slot count (bits 0-2), recovery tries left (bits 3-5) and the low
// two bits of the merge status (bits 6-7), byte 10: its high bit (bit 0),
// the bootloader's start in 512-byte sectors (11), two bytes per slot for
// slots 0 to 3 (12: priority in bits 0-3, tries left in bits 4-6, booted
// successfully in bit 7; then verity corrupted in bit 0), 8 zero bytes, the
// CRC-32 of bytes 0 to 27 (28).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t BTCB_MAGIC = 0x42414342;
constexpr size_t BTCB_IMAGE_SIZE = 4096;
constexpr size_t BTCB_SLOTS = 4;
constexpr size_t BTCB_SUFFIX_SIZE = 4;
constexpr uint32_t BTCB_SECTOR_SIZE = 512;  // the unit of bootloader_sector

struct BootSlot {
    uint8_t priority = 0;    // 0 to 15
    uint8_t tries_left = 0;  // 0 to 7
    bool successful = false;
    bool verity_corrupted = false;

    bool operator==(const BootSlot&) const = default;
};

struct BootControl {
    std::string slot_suffix;     // up to the first NUL, at most 4 bytes
    uint8_t slot_count = 0;      // 0 to 7
    uint8_t recovery_tries = 0;  // 0 to 7
    uint8_t merge_status = 0;    // 0 to 7
    uint8_t bootloader_sector = 0;
    std::array<BootSlot, BTCB_SLOTS> slots{};
    // As read: the stored CRC-32 and the one the bytes give.
    uint32_t stored_crc = 0;
    uint32_t computed_crc = 0;

    bool operator==(const BootControl&) const = default;
};

// Reads the record of a whole block; checks length, magic and version. A
// CRC-32 that does not match does not stop the read (both values are kept).
// On false `error` says why and `record` is unspecified.
bool boot_control_read(const uint8_t* data, size_t length, BootControl& record, std::string& error);

// The 4096-byte block with its CRC-32; the suffix is cut to 4 bytes, each
// number to its bits.
std::vector<uint8_t> boot_control_write(const BootControl& record);
