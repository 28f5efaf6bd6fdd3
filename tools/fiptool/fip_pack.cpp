/*
 * Writes a package in two passes over the descriptors. The first pass assigns each held image an
 * offset after the metadata, rounded up to the alignment. It encodes the 16-byte header and
 * 40-byte entries little-endian, and ends them with a null-UUID terminator whose offset is the
 * aligned end. The second pass empties the output, writes the metadata, copies each image to its
 * offset, and extends the file to the aligned end. Images with an explicit offset get an entry but
 * no bytes.
 */
#include "fiptool/fip_pack.h"

#include "fiptool/fip_log.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

// fseeko takes an off_t, so no position above its maximum can be reached.
constexpr uint64_t MAX_POSITION = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// Rounds up; fatal when the result leaves the range a file position can have.
uint64_t align_up(uint64_t value, uint64_t align)
{
    // align must be a power of two, which parse_align ensures and the default 1 meets. For
    // example, 100 with align 16 gives 112. A wrap past 2^64 shows up as aligned < value.
    uint64_t aligned = (value + align - 1) & ~(align - 1);
    if (aligned < value || aligned > MAX_POSITION)
        fip_fatal("Failed to set file position");
    return aligned;
}

void put_le(uint8_t* p, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_entry(uint8_t* p, const FipTocEntry& entry)
{
    memcpy(p, entry.uuid.data(), entry.uuid.size());
    put_le(p + 16, entry.offset, 8);
    put_le(p + 24, entry.size, 8);
    put_le(p + 32, entry.flags, 8);
}

void write_or_fail(const void* data, size_t size, FILE* out, const char* out_name)
{
    // A zero-length write is skipped, so an empty image never fails on fwrite's result.
    if (size && fwrite(data, 1, size, out) != size)
        fip_fatal("Failed to write %s", out_name);
}

void seek_or_fail(FILE* out, uint64_t position)
{
    if (position > MAX_POSITION || fseeko(out, static_cast<off_t>(position), SEEK_SET) != 0)
        fip_fatal("Failed to set file position");
}

// A regular file starts empty, so gaps read as zeros whatever it held before.
void empty_output(FILE* out)
{
    struct stat status;
    int fd = fileno(out);
    // The result is ignored; a stream that is not a regular file is left as it is.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        (void)!ftruncate(fd, 0);
}

// Zero bytes from `from` up to `to`: the output started empty, so writing the
// last one leaves the rest reading as zeros without writing them all.
void zero_fill(FILE* out, uint64_t from, uint64_t to, const char* out_name)
{
    if (to <= from)
        return;
    static const uint8_t zero = 0;
    seek_or_fail(out, to - 1);
    write_or_fail(&zero, 1, out, out_name);
}

}  // namespace

void fip_pack(FipImageList& images, FILE* out, const char* out_name, const FipPackSettings& settings)
{
    size_t count = images.image_count();
    // One entry more than the image count holds the terminator. For example, three images need 16
    // + 40 * 4 = 176 bytes.
    std::vector<uint8_t> metadata(FIP_TOC_HEADER_SIZE + FIP_TOC_ENTRY_SIZE * (count + 1));
    put_le(metadata.data(), FIP_TOC_NAME, 4);
    put_le(metadata.data() + 4, FIP_TOC_SERIAL_NUMBER, 4);
    // The platform flags go in bits 32 to 47 of the 64-bit header flags.
    put_le(metadata.data() + 8, settings.platform_flags << 32, 8);

    // With align 16 and images of 100 and 50 bytes, the metadata is 136 bytes. The images are
    // placed at 144 and 256, running ends at 306, and the terminator's offset is 320.
    uint64_t running = metadata.size();
    uint64_t payload = 0;
    uint8_t* entry = metadata.data() + FIP_TOC_HEADER_SIZE;
    for (auto& desc : images.all()) {
        if (!desc->image)
            continue;
        FipTocEntry& toc = desc->image->toc;
        uint64_t aligned = align_up(running, settings.align);
        // An explicit offset is written as given and takes no room: running only advances to its
        // aligned point, so the next image starts there.
        if (desc->explicit_offset) {
            toc.offset = desc->explicit_offset;
            running = aligned;
        } else {
            toc.offset = aligned;
            running = aligned + toc.size;
            if (running < aligned || running > MAX_POSITION)
                fip_fatal("Failed to set file position");
        }
        // payload also counts explicit-offset images, although their bytes are not written.
        payload += toc.size;
        put_entry(entry, toc);
        entry += FIP_TOC_ENTRY_SIZE;
    }
    FipTocEntry terminator;
    terminator.offset = align_up(running, settings.align);
    put_entry(entry, terminator);

    fip_debug("Metadata size: %zu bytes", metadata.size());
    // Emptying comes first, so gaps left by seeking read as zeros and no bytes of an older, longer
    // file survive.
    empty_output(out);
    seek_or_fail(out, 0);
    write_or_fail(metadata.data(), metadata.size(), out, out_name);
    fip_debug("Payload size: %zu bytes", static_cast<size_t>(payload));

    for (auto& desc : images.all()) {
        if (!desc->image || desc->explicit_offset)
            continue;
        seek_or_fail(out, desc->image->toc.offset);
        write_or_fail(desc->image->buffer.data(), desc->image->buffer.size(), out, out_name);
    }
    // Pads from the end of the last copied data to the aligned end; in the example above, one zero
    // byte is written at 319.
    zero_fill(out, running, terminator.offset, out_name);
}
