/*
 * Adapts a partition-table image in place before a device takes it. The file is read whole, the
 * table is edited in memory, and the same number of bytes is written back from offset 0. Images
 * that are not tables pass through unchanged.
 */
#include "download/image_partition.h"

#include "core/files.h"
#include "core/little_endian.h"
#include "formats/flash_info.h"
#include "formats/partition_table.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Retries after EINTR and stops on an error or a zero-byte write. On failure, errno is left as
// pwrite set it.
bool write_all(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool adapt_partition_table(std::vector<uint8_t>& table, uint32_t& magic, std::string& reason)
{
    // The magic is the first four bytes read little-endian; a shorter image gets 0.
    magic = table.size() >= 4 ? static_cast<uint32_t>(load_le(table.data(), 4)) : 0;
    if (!is_partition_table(magic)) {
        // Only FINF_MAGIC is kept among non-table magics; the bytes are not touched.
        if (magic != FINF_MAGIC)
            magic = 0;
        return true;
    }
    PartitionTableFrame frame;
    if (!partition_table_frame(table.data(), table.size(), frame, reason))
        return false;
    // Only a FULL result fails, and then `reason` comes from the insert.
    if (partition_table_insert_under_root(table.data(), frame, {"all", "part"}, {"external", "flash"}, reason) ==
        PartitionEdit::FULL)
        return false;
    partition_table_retype(table.data(), frame, "cust", "raw");
    // Edited or not, the table is sent with its count and CRC renewed.
    partition_table_seal(table.data(), frame);
    return true;
}

bool adapt_partition_file(int fd, size_t size, std::vector<uint8_t>& table, uint32_t& magic, std::string& reason)
{
    table.resize(size);
    if (!pread_fully(fd, table.data(), size, 0))
        return false;
    if (!adapt_partition_table(table, magic, reason)) {
        fprintf(stderr, "partition table cannot be adapted for the device: %s\n", reason.c_str());
        return false;
    }
    // The table keeps its size, so the rewrite covers exactly the bytes that were read.
    return write_all(fd, table);
}
