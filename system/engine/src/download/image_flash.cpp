/*
 * Queues the write of a cached image into a partition, chosen by its form. Sparse pieces already
 * in the cache's file are each queued as one flash from that file. A memory image is copied,
 * passed to the hook, turned in memory into one sparse image with CRC, downloaded, and flashed
 * with a single command. Any other form, or a form whose pointer is null, ends the run through
 * fatal_error.
 */
#include "download/image_flash.h"

#include "core/sparse_file.h"
#include "fastboot/action_queue.h"
#include "fastboot/util.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned MEMORY_BLOCK = 4096;

[[noreturn]] void conversion_failed(const char* line)
{
    printf("%s", line);
    fatal_error("convert data to sparse file failed\n");
}

std::vector<uint8_t> to_sparse_bytes(std::vector<uint8_t>& copy)
{
    // The check keeps the later cast to unsigned for sparse_file_add_data exact.
    if (copy.size() > UINT_MAX)
        conversion_failed("Add sparse data failed\n");
    SparseFile image(sparse_file_new(MEMORY_BLOCK, static_cast<int64_t>(copy.size())));
    if (!image)
        conversion_failed("Out of memory\n");
    if (sparse_file_add_data(image.get(), copy.data(), static_cast<unsigned>(copy.size()), 0) != 0)
        conversion_failed("Add sparse data failed\n");
    int64_t length = sparse_file_len(image.get(), true, true);
    if (length <= 0)
        conversion_failed("Out of memory\n");
    std::vector<uint8_t> bytes;
    // The length with CRC sizes the vector ahead, so the callback's appends do not reallocate.
    bytes.reserve(static_cast<size_t>(length));
    SparseSink sink{&bytes};
    if (sparse_file_callback(image.get(), true, true, sparse_to_memory_cb, &sink) < 0)
        fatal_error("convert data to sparse file failed\n");
    return bytes;
}

void flash_pieces(const std::string& partition, const LoadedImage& image)
{
    const std::vector<SparsePiece>& pieces = *image.pieces;
    // Pieces are numbered from 1 with the total, so the third of five is sent as 3 of 5.
    for (size_t i = 0; i < pieces.size(); ++i)
        action_queue_flash_sparse(partition, image.fd, pieces[i].offset, static_cast<uint64_t>(pieces[i].length),
                                  i + 1, pieces.size());
}

void flash_memory(const std::string& partition, const std::vector<uint8_t>& image,
                  ovrix_download_cust_cb hook, int32_t order)
{
    // The hook takes the size as an int, so larger images are refused before the copy.
    if (image.size() > INT_MAX)
        fatal_error("custom image of %zu bytes is too large\n", image.size());
    // The copy keeps the cache's bytes, shared by every device, as they were loaded.
    std::vector<uint8_t> copy(image);
    if (hook && !copy.empty())
        hook(reinterpret_cast<char*>(copy.data()), static_cast<int>(copy.size()), order);
    action_queue_download(partition, to_sparse_bytes(copy));
    action_queue_command("flash:" + partition, "Writing '" + partition + "'...");
}

}  // namespace

int sparse_to_memory_cb(void* sink, const void* data, size_t count)
{
    auto* bytes = static_cast<SparseSink*>(sink)->bytes;
    auto* begin = static_cast<const uint8_t*>(data);
    // A null `data` stands for `count` zero bytes, which resize appends.
    if (data)
        bytes->insert(bytes->end(), begin, begin + count);
    else
        bytes->resize(bytes->size() + count);
    return 0;
}

void flash_image_buffer(const std::string& partition, const LoadedImage& image,
                        ovrix_download_cust_cb hook, int32_t order)
{
    if (image.form == IMAGE_SPARSE && image.pieces)
        flash_pieces(partition, image);
    else if (image.form == IMAGE_MEMORY && image.memory)
        flash_memory(partition, *image.memory, hook, order);
    else
        fatal_error("unknown buffer type: %d", image.form);
}
