/*
 * Writes the two-image package's recipe: the raw system image embedded as text in recipe.json, and
 * a vendor sparse image file built from little-endian chunks whose CRC runs over the expanded
 * image, hole included as zeros.
 */
#include "two_image_recipe.h"

#include <zlib.h>

#include <fstream>
#include <sstream>

namespace {

constexpr uint32_t BLOCK = 4096;
constexpr uint32_t HOLE_BLOCKS = 4096;  // 16 MiB not sent

void put_le(std::ostream& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

void chunk_header(std::ostream& out, uint16_t type, uint32_t blocks, uint32_t total)
{
    put_le(out, type, 2);
    put_le(out, 0, 2);
    put_le(out, blocks, 4);
    put_le(out, total, 4);
}

uint32_t crc_of_zeros(uint32_t crc, uint64_t length)
{
    // Feeds the zeros in 1 MiB slices, so the 16 MiB hole takes 16 crc32 calls and no hole-sized
    // buffer is built.
    static const std::string ZEROS(1 << 20, '\0');
    for (uint64_t left = length; left > 0;) {
        auto n = static_cast<uInt>(std::min<uint64_t>(left, ZEROS.size()));
        crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(ZEROS.data()), n));
        left -= n;
    }
    return crc;
}

// Raw chunk, hole, raw chunk, CRC of the expanded image; `data` bytes in the
// raw chunks, a multiple of two blocks.
bool write_sparse_image(const std::string& path, uint64_t data, const ImageText& text)
{
    // With data a multiple of two blocks, both raw chunks get half: 50 MiB of data gives two 25
    // MiB chunks and 12800 + 4096 = 16896 blocks in the header.
    uint64_t first = data / BLOCK / 2 * BLOCK;
    uint64_t second = data - first;
    std::ofstream out(path, std::ios::binary);
    put_le(out, 0xed26ff3a, 4);
    put_le(out, 1, 2);
    put_le(out, 0, 2);
    // 28 and 12 are the byte lengths of this file header and of each chunk header as written here;
    // 4 is the number of chunks that follow.
    put_le(out, 28, 2);
    put_le(out, 12, 2);
    put_le(out, BLOCK, 4);
    put_le(out, data / BLOCK + HOLE_BLOCKS, 4);
    put_le(out, 4, 4);
    put_le(out, 0, 4);
    uint32_t crc = 0;
    auto raw_chunk = [&](uint64_t length) {
        std::ostringstream bytes;
        text(bytes, length);
        std::string chunk = bytes.str();
        crc = static_cast<uint32_t>(
            crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size())));
        chunk_header(out, 0xCAC1, static_cast<uint32_t>(length / BLOCK), static_cast<uint32_t>(12 + length));
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    };
    raw_chunk(first);
    // The hole chunk is a bare header, yet its zeros still enter the CRC between the two raw
    // chunks, in their place in the expanded image.
    chunk_header(out, 0xCAC3, HOLE_BLOCKS, 12);
    crc = crc_of_zeros(crc, static_cast<uint64_t>(HOLE_BLOCKS) * BLOCK);
    raw_chunk(second);
    chunk_header(out, 0xCAC4, 0, 16);
    put_le(out, crc, 4);
    return static_cast<bool>(out);
}

}  // namespace

bool write_two_image_recipe(const std::string& folder, uint64_t bytes, const ImageText& text,
                            std::vector<std::string>& inputs)
{
    // Both halves round down to whole pairs of blocks: 100 MiB gives 50 MiB raw and 50 MiB sparse,
    // while under 8192 bytes sparse is 0 and the call fails.
    uint64_t raw = bytes / 2 / (2 * BLOCK) * (2 * BLOCK);
    uint64_t sparse = (bytes - raw) / (2 * BLOCK) * (2 * BLOCK);
    std::string image = folder + "/vendor.simg";
    inputs.push_back(image);
    if (sparse == 0 || !write_sparse_image(image, sparse, text))
        return false;
    // Vendor's partition size counts the hole's expanded 16 MiB, so 50 MiB of sparse data needs 66
    // MiB.
    uint64_t vendor_size = sparse + static_cast<uint64_t>(HOLE_BLOCKS) * BLOCK;
    std::ofstream out(folder + "/recipe.json");
    out << R"({"entries": [{"name": "download.json", "json": [)"
        << R"({"command": "flash", "partition": "system", "image": "system.img", "group": ""},)"
        << R"({"command": "flash", "partition": "vendor", "image": "vendor.img", "group": ""}]},)"
        << R"({"name": "system.img", "compress": false, "text": ")";
    text(out, raw);
    out << R"("}, {"name": "vendor.img", "compress": false, "file": ")" << image << R"("},)"
        << R"({"name": "partition.bin", "table": {"layout": "BTPB", "entries": [)"
        << R"({"name": "system", "type": "part", "start": 0, "size": )" << raw
        << R"(, "vstart": -1, "vsize": -1, "depth": 0},)"
        << R"({"name": "vendor", "type": "part", "start": )" << raw << R"(, "size": )" << vendor_size
        << R"(, "vstart": -1, "vsize": -1, "depth": 0}]}}]})";
    return static_cast<bool>(out);
}
