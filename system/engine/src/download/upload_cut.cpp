/*
 * Cuts partitions and the images of private containers out of the files that were read back from
 * the device, all inside the device's upload folder. upload_cut_partitions walks the table in
 * order, and each flash device or area that was read back becomes the current source file. Each
 * partition after it is copied from that source into "<name>.<type>". A partition whose vsize is
 * set and differs from its size also gets "<name>.img" of vsize bytes. A "priv" partition is read
 * back into memory and split into its images. The first failure stops the walk, while a failure
 * inside a split never does.
 */
#include "download/upload_cut.h"

#include "core/files.h"
#include "core/little_endian.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace {

// Copies go through one 1 MiB buffer.
constexpr size_t COPY_BUFFER = 0x100000;
constexpr uint32_t PRIV_MAGIC = 0x50524956;
// Container layout: the magic in bytes 0-3 and the image count in bytes 4-7 of a 16-byte header,
// then 48-byte entries that hold a 32-byte name, a 4-byte offset at 32 and a 4-byte length at 40.
constexpr size_t PRIV_HEADER = 16;
constexpr size_t PRIV_ENTRY = 48;

// pread leaves the source's file position alone, so it can be shared by several cuts. Example: a
// length of 0x250000 takes passes of 0x100000, 0x100000 and 0x50000. On a failed read or write,
// the destination keeps what was written up to that point.
bool copy_file_region_to_fd(int source, uint64_t offset, int destination, uint64_t length)
{
    std::vector<uint8_t> buffer(COPY_BUFFER);
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, COPY_BUFFER));
        if (!pread_fully(source, buffer.data(), n, static_cast<int64_t>(offset)) ||
            !write_fully(destination, buffer.data(), n))
            return false;
        offset += n;
        length -= n;
    }
    return true;
}

// The file is created with truncation, so an earlier file of that name is emptied first. Returns
// 0, or -1 after the message that fails the upload.
int extract(const Upload& upload, int source, const std::string& name, uint64_t start, uint64_t length)
{
    std::string path = upload.prefix + name;
    UniqueFd fd = upload.folder.create(name);
    if (!fd.valid())
        return upload_fail("create file '%s' failed\n", path.c_str());
    bool ok = copy_file_region_to_fd(source, start, fd.get(), length);
    return ok ? 0 : upload_fail("write to '%s' failed\n", path.c_str());
}

// Writes the images of a private image container. Nothing here fails the
// upload: a container that does not read stops its split, and an image whose
// file is already written for something else is skipped.
void split_priv_image(Upload& upload, const UploadEntry& entry, const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < PRIV_HEADER || load_le(bytes.data(), 4) != PRIV_MAGIC)
        return;
    uint64_t count = load_le(bytes.data() + 4, 4);
    // The entry table must fit after the header, and dividing avoids overflow in count * 48.
    // Example: 1000 bytes allow (1000 - 16) / 48 = 20 entries.
    if (count > (bytes.size() - PRIV_HEADER) / PRIV_ENTRY)
        return;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes.data() + PRIV_HEADER + i * PRIV_ENTRY;
        std::string image = upload_text_field(p, 32);
        uint64_t offset = load_le(p + 32, 4);
        uint64_t length = load_le(p + 40, 4);
        std::string name = upload_file_name(entry.name, image);
        std::string target = upload.prefix + name;
        fprintf(stderr, "extracting image in '%s.%s' to '%s'\n", entry.name.c_str(), image.c_str(), target.c_str());
        // The check comes after the progress line, and a bad name ends the split, not just that
        // image.
        if (!upload_name_safe(image)) {
            fprintf(stderr, "image name '%s' in '%s' cannot be a file name\n", image.c_str(), entry.name.c_str());
            return;
        }
        // The image must lie inside the partition's bytes. Example: offset 0x800 with length 0x200
        // needs at least 0xA00 bytes.
        if (offset + length > bytes.size())
            return;
        std::string what = "image '" + image + "' in " + upload_described(entry);
        // The table's files were claimed before anything was written, so a clash with one of them,
        // or with an earlier image, skips only this image.
        std::string taken = upload_claim(upload, name, what);
        if (!taken.empty()) {
            fprintf(stderr, "'%s' is written for %s: %s is skipped\n", target.c_str(), taken.c_str(), what.c_str());
            continue;
        }
        UniqueFd fd = upload.folder.create(name);
        if (!fd.valid() || !write_fully(fd.get(), bytes.data() + offset, static_cast<size_t>(length))) {
            fprintf(stderr, "write to '%s' failed\n", target.c_str());
            return;
        }
    }
}

int extract_partition(Upload& upload, int source, const UploadEntry& entry)
{
    // Example: partition "system" of type "ext4" becomes "system.ext4".
    std::string name = upload_file_name(entry.name, entry.type);
    fprintf(stderr, "extracting partition '%s' to '%s'\n", entry.name.c_str(), (upload.prefix + name).c_str());
    if (extract(upload, source, name, entry.start, entry.size) != 0)
        return -1;
    if (entry.type == "priv") {
        struct stat info{};
        // The partition must lie inside the source file; the subtraction avoids overflow in start
        // + size. Example: a 0x1000-byte file with start 0x800 and size 0x900 fails, because 0x900
        // > 0x800.
        if (fstat(source, &info) != 0 || entry.start > static_cast<uint64_t>(info.st_size) ||
            entry.size > static_cast<uint64_t>(info.st_size) - entry.start)
            return upload_fail("cannot read partition '%s' back\n", entry.name.c_str());
        std::vector<uint8_t> bytes(entry.size);
        if (!pread_fully(source, bytes.data(), bytes.size(), static_cast<int64_t>(entry.start)))
            return upload_fail("cannot read partition '%s' back\n", entry.name.c_str());
        split_priv_image(upload, entry, bytes);
        // A "priv" partition never gets a ".img" file.
        return 0;
    }
    if (!upload_has_image_file(entry))
        return 0;
    std::string image = upload_file_name(entry.name, "img");
    fprintf(stderr, "extracting image in '%s' to '%s'\n", entry.name.c_str(), (upload.prefix + image).c_str());
    return extract(upload, source, image, entry.start, entry.vsize);
}

}  // namespace

// Assigning to `source` closes the previous file. "all" entries, and flash devices followed by an
// area, are skipped because their storage is in the area files. A partition listed before any
// read-back entry fails. Setting `result` and continuing ends the loop through its condition.
int upload_cut_partitions(Upload& upload, const std::vector<UploadEntry>& entries)
{
    UniqueFd source;
    int result = 0;
    for (size_t i = 0; i < entries.size() && result == 0; ++i) {
        const UploadEntry& entry = entries[i];
        if (entry.name == "all" || (entry.type == "flash" && upload_followed_by_area(entries, i)))
            continue;
        if (upload_read_back(entries, i)) {
            std::string name = upload_file_name(entry.name, entry.type);
            source = upload.folder.open_read(name);
            if (!source.valid())
                result = upload_fail("cannot open '%s'\n", (upload.prefix + name).c_str());
            continue;
        }
        if (!source.valid()) {
            result = upload_fail("partition '%s' lies on no flash device or area\n", entry.name.c_str());
            continue;
        }
        result = extract_partition(upload, source.get(), entry);
    }
    return result;
}
