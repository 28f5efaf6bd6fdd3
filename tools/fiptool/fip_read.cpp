/*
 * Reads a whole package into memory and loads its images into descriptors. fip_parse decodes the
 * little-endian header and walks the 40-byte entries until one has a null UUID. It checks each
 * entry's range against the data and copies the bytes into a FipImage. The image goes to the
 * descriptor found or added for that UUID, replacing any image it held. The header is returned so
 * that callers such as update can reuse its flags.
 */
#include "fiptool/fip_read.h"

#include "common/tool_files.h"
#include "fiptool/fip_log.h"
#include "fiptool/fip_pack.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

uint64_t get_le(const uint8_t* p, size_t bytes)
{
    uint64_t value = 0;
    // Reads from the highest byte down: the bytes 78 56 34 12 give 0x12345678.
    for (size_t i = bytes; i-- > 0;)
        value = value << 8 | p[i];
    return value;
}

std::vector<uint8_t> read_file(const char* filename)
{
    UniqueFile stream(fopen(filename, "rb"));
    if (!stream)
        fip_fatal_errno("fopen %s", filename);
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t got;
    // Reading in chunks until fread returns 0 needs no file size. ferror then tells a read failure
    // from a normal end of file.
    while ((got = fread(chunk, 1, sizeof chunk, stream.get())) > 0)
        data.insert(data.end(), chunk, chunk + got);
    if (ferror(stream.get()))
        fip_fatal("Failed to read %s", filename);
    return data;
}

}  // namespace

FipTocHeader fip_read(FipImageList& images, const char* filename)
{
    return fip_parse(images, read_file(filename), filename);
}

FipTocHeader fip_parse(FipImageList& images, const std::vector<uint8_t>& data, const char* filename)
{
    if (data.size() < FIP_TOC_HEADER_SIZE)
        fip_fatal("FIP %s is truncated", filename);
    FipTocHeader header;
    header.name = static_cast<uint32_t>(get_le(data.data(), 4));
    header.serial_number = static_cast<uint32_t>(get_le(data.data() + 4, 4));
    header.flags = get_le(data.data() + 8, 8);
    // Only the name is checked; the serial number is returned but not compared.
    if (header.name != FIP_TOC_NAME)
        fip_fatal("%s is not a FIP file", filename);

    for (size_t pos = FIP_TOC_HEADER_SIZE;; pos += FIP_TOC_ENTRY_SIZE) {
        // pos never passes data.size(), because each step needs a full entry left, so the
        // subtraction cannot wrap. A file that ends before a null-UUID entry is refused.
        if (data.size() - pos < FIP_TOC_ENTRY_SIZE)
            fip_fatal("FIP %s does not have a ToC terminator entry", filename);
        const uint8_t* p = data.data() + pos;
        FipTocEntry toc;
        memcpy(toc.uuid.data(), p, toc.uuid.size());
        if (uuid_is_null(toc.uuid))
            break;
        toc.offset = get_le(p + 16, 8);
        toc.size = get_le(p + 24, 8);
        toc.flags = get_le(p + 32, 8);
        // Written so that no sum can overflow. For example, with 1000 bytes of data, an offset of
        // 900 and a size of 200, the check gives 200 > 100, so the file is reported as corrupted.
        if (toc.offset > data.size() || toc.size > data.size() - toc.offset)
            fip_fatal("FIP %s is corrupted", filename);
        auto image = std::make_unique<FipImage>();
        image->toc = toc;
        image->buffer.assign(data.begin() + static_cast<ptrdiff_t>(toc.offset),
                             data.begin() + static_cast<ptrdiff_t>(toc.offset + toc.size));
        // The entry's flags come along in image->toc.
        images.find_or_add_blob(toc.uuid).image = std::move(image);
    }
    return header;
}
