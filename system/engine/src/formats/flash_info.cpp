/*
 * Parses and builds the flash information image, a chain of blocks, each a fixed header followed
 * by its device records. flash_info_read walks the bytes from offset 0: check_header validates
 * each header before read_block decodes it, and block_size of the decoded block gives the next
 * header's offset. The walk stops at the header whose "more" byte is 0. flash_info_write sizes one
 * zeroed buffer from the same block_size sum, then write_block fills each block in turn. The
 * offset constants below are shared by reader and writer, which keeps the two in step.
 */
#include "formats/flash_info.h"

#include "core/little_endian.h"
#include "formats/text_field.h"

#include <cstdio>

namespace {

constexpr size_t IDS_AT = 4;
constexpr size_t NAME_AT = 8;
constexpr size_t TYPE_AT = 72;
constexpr size_t GEOMETRY_AT = 104;
constexpr size_t PIN_SETUP_AT = 127;
constexpr size_t FLASH_SIZE_AT = 128;
constexpr size_t ERASED_AT = 136;
constexpr size_t MORE_AT = 137;
constexpr size_t PORT_AT = 138;
constexpr size_t COMBINED_AT = 139;
constexpr size_t COUNT_AT = 140;
// The name in a device record comes after the two ids and the four zero bytes at 4 to 7.
constexpr size_t RECORD_NAME_AT = 8;

// Vendor and device id at `ids`, the name at `name`: in the header they lie
// side by side, in a record four zero bytes apart.
FlashChip read_chip(const uint8_t* ids, const uint8_t* name)
{
    return {static_cast<uint16_t>(load_le(ids, 2)), static_cast<uint16_t>(load_le(ids + 2, 2)),
            field_text(name, FINF_NAME_SIZE)};
}

// The name's bytes alone are copied, so the padding and any NUL come from the zeroed buffer that
// flash_info_write allocates.
void write_chip(uint8_t* ids, uint8_t* name, const FlashChip& chip)
{
    store_le(ids, chip.vendor_id, 2);
    store_le(ids + 2, chip.device_id, 2);
    put_field_text(name, FINF_NAME_SIZE, chip.name);
}

std::string hex_text(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string block_text(size_t index)
{
    return "finf block " + std::to_string(index);
}

// The header at `h`, `left` bytes from it to the end; false with `error`.
bool check_header(const uint8_t* h, size_t left, size_t index, std::string& error)
{
    // Checked first, so the reads below of the magic, "more", port and count stay within the data.
    if (left < FINF_HEADER_SIZE) {
        error = block_text(index) + " has " + std::to_string(left) + " bytes, shorter than its header";
        return false;
    }
    uint32_t magic = static_cast<uint32_t>(load_le(h, 4));
    // The count is checked against the bytes after the header. With 288 bytes left, (288 - 144) /
    // 72 = 2 devices fit, so a count of 3 fails. Dividing rather than multiplying keeps a huge
    // count from overflowing.
    uint64_t count = load_le(h + COUNT_AT, 4);
    if (magic != FINF_MAGIC)
        error = block_text(index) + " has magic " + hex_text(magic) + ", not \"FNIF\"";
    else if (h[MORE_AT] > 1)
        error = block_text(index) + " has \"more\" " + std::to_string(h[MORE_AT]) + ", not 0 or 1";
    else if (h[PORT_AT] > FINF_PORT_LAST)
        error = block_text(index) + " has port code " + std::to_string(h[PORT_AT]) + ", at most 6";
    else if (count > (left - FINF_HEADER_SIZE) / FINF_DEVICE_SIZE)
        error = block_text(index) + " of " + std::to_string(left) + " bytes cannot hold " +
                std::to_string(count) + " devices";
    else
        return true;
    return false;
}

FlashInfoBlock read_block(const uint8_t* h)
{
    // Expects a header that check_header accepted, so every record read below lies within the
    // data.
    FlashInfoBlock block;
    block.chip = read_chip(h + IDS_AT, h + NAME_AT);
    block.type = field_text(h + TYPE_AT, FINF_TYPE_SIZE);
    for (size_t i = 0; i < block.geometry.size(); ++i)
        block.geometry[i] = static_cast<uint32_t>(load_le(h + GEOMETRY_AT + 4 * i, 4));
    block.pin_setup = h[PIN_SETUP_AT];
    block.flash_size = load_le(h + FLASH_SIZE_AT, 8);
    block.erased_value = h[ERASED_AT];
    block.port = h[PORT_AT];
    block.combined_size_mib = h[COMBINED_AT];
    size_t count = static_cast<size_t>(load_le(h + COUNT_AT, 4));
    block.devices.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* record = h + FINF_HEADER_SIZE + i * FINF_DEVICE_SIZE;
        block.devices.push_back(read_chip(record, record + RECORD_NAME_AT));
    }
    return block;
}

// h must point at block_size(block) zeroed bytes; the padding before pin setup and each record's
// four zero bytes are never written.
void write_block(uint8_t* h, const FlashInfoBlock& block, bool more)
{
    store_le(h, FINF_MAGIC, 4);
    write_chip(h + IDS_AT, h + NAME_AT, block.chip);
    put_field_text(h + TYPE_AT, FINF_TYPE_SIZE, block.type);
    for (size_t i = 0; i < block.geometry.size(); ++i)
        store_le(h + GEOMETRY_AT + 4 * i, block.geometry[i], 4);
    h[PIN_SETUP_AT] = block.pin_setup;
    store_le(h + FLASH_SIZE_AT, block.flash_size, 8);
    h[ERASED_AT] = block.erased_value;
    h[MORE_AT] = more ? 1 : 0;
    h[PORT_AT] = block.port;
    h[COMBINED_AT] = block.combined_size_mib;
    store_le(h + COUNT_AT, block.devices.size(), 4);
    for (size_t i = 0; i < block.devices.size(); ++i) {
        uint8_t* record = h + FINF_HEADER_SIZE + i * FINF_DEVICE_SIZE;
        write_chip(record, record + RECORD_NAME_AT, block.devices[i]);
    }
}

// A block with 3 devices takes 144 + 3 * 72 = 360 bytes.
size_t block_size(const FlashInfoBlock& block)
{
    return FINF_HEADER_SIZE + block.devices.size() * FINF_DEVICE_SIZE;
}

}  // namespace

bool flash_info_read(const uint8_t* data, size_t length, FlashInfo& info, std::string& error)
{
    info.flashes.clear();
    size_t at = 0;
    // An empty input skips the loop and is accepted with no flashes.
    for (bool more = length > 0; more;) {
        const uint8_t* h = data + at;
        // The index is the number of blocks already read, so error names the failing block. A
        // "more" of 1 on the last block gets here with 0 bytes left and fails as too short.
        if (!check_header(h, length - at, info.flashes.size(), error))
            return false;
        more = h[MORE_AT] != 0;
        info.flashes.push_back(read_block(h));
        at += block_size(info.flashes.back());
    }
    // Bytes after the block whose "more" is 0 are rejected, not ignored.
    if (at == length)
        return true;
    error = "finf image of " + std::to_string(length) + " bytes has " + std::to_string(length - at) +
            " bytes after its last block";
    return false;
}

std::vector<uint8_t> flash_info_write(const FlashInfo& info)
{
    size_t length = 0;
    for (const FlashInfoBlock& block : info.flashes)
        length += block_size(block);
    std::vector<uint8_t> out(length, 0);
    size_t at = 0;
    for (size_t i = 0; i < info.flashes.size(); ++i) {
        // Only the last block, where i + 1 equals the size, gets "more" 0; an empty info gives an
        // empty vector.
        write_block(out.data() + at, info.flashes[i], i + 1 < info.flashes.size());
        at += block_size(info.flashes[i]);
    }
    return out;
}
