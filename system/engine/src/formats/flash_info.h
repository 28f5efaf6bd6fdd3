// The flash information image ("finf"): one block per flash, a 144-byte
// header with the flash's geometry and wiring, then one 72-byte record per
// device the flash may be. Little-endian.
//
// Header: magic "FNIF" (0), vendor id (4, 2 bytes), device id (6, 2), name
// (8, 64), type (72, 32), the five geometry sizes (104, 4 each), 3 zero
// bytes, pin setup (127), flash size (128, 8), erased value (136), "more"
// (137: 1 when another block follows), port (138), combined flash size in
// MiB (139), device count (140, 4). Record: vendor id (0, 2), device id
// (2, 2), 4 zero bytes, name (8, 64). Names and type are zero-padded, with
// no NUL when they fill their field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t FINF_MAGIC = 0x46494E46;
constexpr size_t FINF_HEADER_SIZE = 144;
constexpr size_t FINF_DEVICE_SIZE = 72;
constexpr size_t FINF_NAME_SIZE = 64;
constexpr size_t FINF_TYPE_SIZE = 32;
// The port codes: QSPI, SSP0, SSP1, SSP2, QSPI2, EMMC, MEM.
constexpr uint8_t FINF_PORT_LAST = 6;

struct FlashChip {
    uint16_t vendor_id = 0;
    uint16_t device_id = 0;
    std::string name;  // up to the first NUL, at most 64 bytes

    bool operator==(const FlashChip&) const = default;
};

struct FlashInfoBlock {
    FlashChip chip;    // the header's; release puts the first device there
    std::string type;  // up to the first NUL, at most 32 bytes
    // minIoSize, pebSize, pageSize, sectorSize, blockSize
    std::array<uint32_t, 5> geometry{};
    uint8_t pin_setup = 0;  // clock code in bits 6-7, pin-mux code in bits 0-5
    uint64_t flash_size = 0;
    uint8_t erased_value = 0;
    uint8_t port = 0;
    uint8_t combined_size_mib = 0;
    std::vector<FlashChip> devices;

    bool operator==(const FlashInfoBlock&) const = default;
};

struct FlashInfo {
    std::vector<FlashInfoBlock> flashes;

    bool operator==(const FlashInfo&) const = default;
};

// Reads the blocks up to the one whose "more" is 0, which must end the
// bytes (no bytes: no flashes): each magic, "more" (0 or 1), port code and
// device count checked against the bytes there. On false `error` says why
// and `info` is unspecified.
bool flash_info_read(const uint8_t* data, size_t length, FlashInfo& info, std::string& error);

// The blocks in order, "more" set on all but the last; names and type cut to
// their fields.
std::vector<uint8_t> flash_info_write(const FlashInfo& info);
