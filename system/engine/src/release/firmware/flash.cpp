// The firmware stream's record of a flash: the image read as a sparse image,
// split into pieces that fit the download limit, each piece sent as a sparse
// image with its CRC, or as the piece's LZMA file.
#include "release/firmware/firmware.h"

#include "release/config/json.h"
#include "release/firmware/pieces.h"

#include "core/files.h"
#include "core/sparse_file.h"
#include "core/sparse_header.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

// A piece holds at least one block, and besides it the file header, a data
// chunk's header, don't-care chunks before and after it, and the CRC chunk.
constexpr uint64_t PIECE_OVERHEAD = SPARSE_FILE_HEADER + 3 * SPARSE_CHUNK_HEADER + SPARSE_CHUNK_HEADER + 4;

// The format of the partition of that name in the flat list.
std::string partition_format(const ReleaseConfig& config, const std::string& name)
{
    for (const PartitionNode& node : config.flat_partitions)
        if (node.name == name)
            return node.format;
    return {};
}

void write_preamble(FirmwareStream& stream, const std::string& partition, uint64_t limit)
{
    char answer[32];
    snprintf(answer, sizeof answer, "OKAY\t0x%llx", static_cast<unsigned long long>(limit));
    stream.line("getvar:max-download-size");
    stream.line(answer);
    stream.line("getvar:partition-type:" + partition);
    stream.line("OKAYubi");
    stream.line("erase:" + partition);
    stream.line("OKAY");
}

// A sparse image as it is (its header and CRC checked), any other file as
// raw data, padded in a copy kept by `padded`. A file that carries the sparse
// magic but does not parse is refused.
SparseFile import_image(int source, const std::string& image, UniqueFd& padded)
{
    int fd = padded_raw_image(source, padded);
    if (fd < 0)
        return nullptr;
    uint32_t magic = 0;
    bool sparse = pread(fd, &magic, sizeof magic, 0) == sizeof magic && magic == SPARSE_MAGIC;
    std::string reason;
    if (sparse && !sparse_header_check(fd, reason)) {
        printf("error: sparse image \"%s\" cannot be read: %s.\n", image.c_str(), reason.c_str());
        return nullptr;
    }
    if (lseek(fd, 0, SEEK_SET) != 0)
        return nullptr;
    return SparseFile(sparse ? sparse_file_import(fd, true, true) : sparse_file_import_auto(fd, true, false));
}

// The library cannot split a block: a smaller limit would make it loop.
bool resparse(sparse_file* image, uint64_t limit, std::vector<SparseFile>& pieces)
{
    unsigned block = sparse_file_block_size(image);
    if (limit < block + PIECE_OVERHEAD) {
        printf("error: the flash download limit %llu cannot hold a sparse piece of one %u-byte block.\n",
               static_cast<unsigned long long>(limit), block);
        return false;
    }
    auto piece_max = static_cast<unsigned>(limit);
    int count = sparse_file_resparse(image, piece_max, nullptr, 0);
    if (count < 0) {
        printf("Failed to resparse\n");
        return false;
    }
    std::vector<sparse_file*> made(static_cast<size_t>(count), nullptr);
    int written = sparse_file_resparse(image, piece_max, made.data(), count);
    for (sparse_file* piece : made)
        if (piece)
            pieces.emplace_back(piece);
    if (written < 0 || static_cast<size_t>(written) != pieces.size()) {
        printf("Failed to resparse\n");
        return false;
    }
    return true;
}

// One piece as a sparse image with its CRC, in a new temporary file.
UniqueFd write_piece(sparse_file* piece)
{
    UniqueFd fd(tmpfile_fd());
    if (fd.valid() && write_sparse_with_crc(piece, fd.get()))
        return fd;
    printf("error: writing a sparse piece failed.\n");
    return UniqueFd();
}

unsigned worker_count(size_t pieces)
{
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<size_t>(cores, pieces));
}

// Each piece made while earlier ones are compressed, recorded in order.
bool write_pieces(FirmwareStream& stream, std::vector<SparseFile>& pieces, const std::string& partition,
                  uint64_t limit, bool lzma)
{
    FirmwarePieces window(lzma, lzma ? worker_count(pieces.size()) : 0);
    size_t made = 0;
    for (size_t recorded = 0; recorded < pieces.size();) {
        if (made < pieces.size() && window.has_room()) {
            UniqueFd piece = write_piece(pieces[made].get());
            if (!piece.valid())
                return false;
            pieces[made++].reset();
            window.add(std::move(piece));
            continue;
        }
        UniqueFd chosen = window.take();
        if (!chosen.valid())
            return false;
        if (recorded++ > 0)
            stream.line("");
        if (!do_firmware_download_fd(stream, chosen.get(), limit))
            return false;
        stream.line("flash:" + partition);
        stream.line("OKAY");
    }
    return true;
}

}  // namespace

bool release_firmware_flash(FirmwareStream& stream, const ReleaseConfig& config, const Json::Value& entry,
                            const StoredImage* image, uint64_t limit, bool lzma)
{
    std::string partition = release_text(entry, "partition");
    std::string format = partition_format(config, partition);
    if (format == "ubi" || format == "ext4")
        write_preamble(stream, partition, limit);
    if (!image)
        return false;
    UniqueFd padded;
    SparseFile sparse = import_image(image->fd.get(), release_text(entry, "image"), padded);
    if (!sparse) {
        printf("cannot sparse read file\n");
        return false;
    }
    std::vector<SparseFile> pieces;
    return resparse(sparse.get(), limit, pieces) && write_pieces(stream, pieces, partition, limit, lzma);
}
