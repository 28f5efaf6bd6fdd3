#include "download/image_sparse.h"

#include "core/engine_loop.h"
#include "core/files.h"
#include "core/sparse_crc_check.h"
#include "core/sparse_file.h"
#include "core/sparse_header.h"
#include "fastboot/util.h"

#include <unistd.h>

#include <algorithm>

namespace {

constexpr uint64_t SPARSE_PIECE_MAX = 0x40000000;

// A sparse image as it is, any other file as raw data. A file that carries
// the sparse magic but does not parse, or whose CRC does not hold, is refused
// rather than sent raw. A sparse image's chunks are left in `layout`.
sparse_file* import_image(int fd, SparseImage& layout)
{
    uint32_t magic = 0;
    if (pread(fd, &magic, sizeof magic, 0) != sizeof magic || magic != SPARSE_MAGIC)
        return sparse_file_import_auto(fd, false, true);
    if (!sparse_header_valid(fd, layout))
        return nullptr;
    lseek(fd, 0, SEEK_SET);
    SparseFile image(sparse_file_import(fd, true, false));
    return image && sparse_crc_holds(fd) ? image.release() : nullptr;
}

// Appends each piece to `fd` as a sparse image with CRC; false when a write
// fails. The engine's exit does not wait for the pieces still to come.
bool write_pieces(std::vector<SparseFile>& made, int fd, std::vector<SparsePiece>& pieces)
{
    int64_t offset = 0;
    for (SparseFile& piece : made) {
        if (engine_stopping() || !write_sparse_with_crc(piece.get(), fd))
            return false;
        int64_t end = lseek(fd, 0, SEEK_CUR);
        if (end <= offset)
            return false;
        pieces.push_back({offset, end - offset});
        offset = end;
    }
    return true;
}

}  // namespace

UniqueFd image_split_sparse(int image_fd, int64_t size, uint64_t limit, std::vector<SparsePiece>& pieces)
{
    if (!pad_raw_image(image_fd))
        fatal_error("cannot sparse read file\n");
    SparseImage layout;
    SparseFile whole(import_image(image_fd, layout));
    if (!whole)
        fatal_error("cannot sparse read file\n");
    auto piece_max = static_cast<unsigned>(std::min(limit, SPARSE_PIECE_MAX));
    // A checked sparse image that fits one piece and ends in its CRC chunk
    // is sent as it is: a rewrite would give the same image.
    bool ends_in_crc = !layout.chunks.empty() && layout.chunks.back().type == SPARSE_CHUNK_CRC32;
    if (ends_in_crc && static_cast<uint64_t>(size) <= piece_max) {
        pieces.push_back({0, size});
        return UniqueFd();
    }
    int count = sparse_file_resparse(whole.get(), piece_max, nullptr, 0);
    if (count < 0)
        fatal_error("Failed to resparse\n");
    std::vector<sparse_file*> raw(static_cast<size_t>(count), nullptr);
    int made = sparse_file_resparse(whole.get(), piece_max, raw.data(), count);
    std::vector<SparseFile> owned;
    for (sparse_file* piece : raw)
        if (piece)
            owned.emplace_back(piece);
    if (made < 0 || static_cast<size_t>(made) != owned.size())
        fatal_error("Failed to resparse\n");
    UniqueFd fd(tmpfile_fd());
    if (!fd.valid() || !write_pieces(owned, fd.get(), pieces))
        fatal_error("convert data to sparse file failed\n");
    return fd;
}
