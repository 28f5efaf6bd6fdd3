#include "download/image_cache.h"

#include "core/files.h"
#include "core/sparse_crc_check.h"
#include "core/sparse_file.h"
#include "core/sparse_header.h"
#include "core/unique_fd.h"
#include "fastboot/fastboot.h"
#include "fastboot/util.h"
#include "formats/partition_table.h"

#include <android-base/parseint.h>
#include <android-base/strings.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace {

constexpr uint64_t UART_LIMIT = 0x40000;
constexpr int64_t MIN_LIMIT = 4200;
constexpr uint64_t SPARSE_PIECE_MAX = 0x40000000;

// Owns what a LoadedImage of the cache points to; `image.fd` is `file`'s.
// Only the thread that loads it touches it until it is ready.
struct CachedImage {
    UniqueFd file;
    LoadedImage image;
    std::vector<SparsePiece> pieces;
    std::vector<uint8_t> memory;
    bool ready = false;  // under cache_mutex

    void take_file(UniqueFd fd)
    {
        file = std::move(fd);
        image.fd = file.get();
    }
};

// The map and the entries' `ready`; an entry being loaded stays in the map
// so that other threads wait for it instead of loading it again.
std::mutex cache_mutex;
std::condition_variable cache_settled;
std::map<std::string, std::unique_ptr<CachedImage>> image_cache;
// Held for a whole load, so that loads run one at a time; guards
// last_partition_table.
std::mutex load_mutex;
std::string last_partition_table;

bool parse_limit(const std::string& answer, uint64_t& value)
{
    std::string text = android::base::Trim(answer);
    if (text.empty() || text[0] == '-' || text[0] == '+' || !android::base::ParseUint(text, &value)) {
        fprintf(stderr, "couldn't parse max-download-size '%s'\n", text.c_str());
        fastboot_set_error("couldn't parse max-download-size '%s'", text.c_str());
        return false;
    }
    return true;
}

bool too_small()
{
    printf("target max download size is too small to hold the minimum sparse file\n");
    return false;
}

// The device's download limit; false after the lines that say why. A failed
// query keeps its own reason.
bool download_limit(Transport& transport, uint64_t& limit)
{
    std::string answer;
    if (!fastboot_getvar(transport, "max-download-size", answer)) {
        fprintf(stderr, "target didn't report max-download-size\n");
        return too_small();
    }
    uint64_t value = 0;
    if (answer.empty()) {
        fprintf(stderr, "target didn't report max-download-size\n");
        fastboot_set_error("target didn't report max-download-size");
        return too_small();
    }
    if (!parse_limit(answer, value))
        return too_small();
    if (value == 0) {
        fastboot_set_error("target max download size is too small");
        return too_small();
    }
    fprintf(stderr, "target reported max download size of %lld bytes\n", static_cast<long long>(value));
    limit = value;
    if (!transport.context.usb_link && limit > UART_LIMIT) {
        limit = UART_LIMIT;
        return true;
    }
    if (static_cast<int64_t>(limit) < MIN_LIMIT) {
        fastboot_set_error("target max download size is too small");
        return too_small();
    }
    return true;
}

void report_size(const std::string& name, uint64_t size)
{
    auto shown = [&](int shift) { return static_cast<unsigned>(size >> shift); };
    if (size < 1024)
        fprintf(stderr, "extracting %s (%u Bytes)...\n", name.c_str(), shown(0));
    else if (size > 0xfffff)
        fprintf(stderr, "extracting %s (%u MB)...\n", name.c_str(), shown(20));
    else
        fprintf(stderr, "extracting %s (%u KB)...\n", name.c_str(), shown(10));
}

bool read_all(int fd, std::vector<uint8_t>& bytes, size_t size)
{
    bytes.resize(size);
    return pread_fully(fd, bytes.data(), size, 0);
}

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

// Appends each piece to `fd` as a sparse image with CRC; false when a write fails.
bool write_pieces(std::vector<SparseFile>& made, int fd, std::vector<SparsePiece>& pieces)
{
    int64_t offset = 0;
    for (SparseFile& piece : made) {
        if (!write_sparse_with_crc(piece.get(), fd))
            return false;
        int64_t end = lseek(fd, 0, SEEK_CUR);
        if (end <= offset)
            return false;
        pieces.push_back({offset, end - offset});
        offset = end;
    }
    return true;
}

// Splits the extracted image into pieces that fit the limit. The pieces are
// written out with their CRC once here, so that no device has to compute it
// again; their file replaces the extracted one.
void split_sparse(CachedImage& entry, uint64_t limit)
{
    if (!pad_raw_image(entry.image.fd))
        fatal_error("cannot sparse read file\n");
    SparseImage layout;
    SparseFile whole(import_image(entry.image.fd, layout));
    if (!whole)
        fatal_error("cannot sparse read file\n");
    auto piece_max = static_cast<unsigned>(std::min(limit, SPARSE_PIECE_MAX));
    // A checked sparse image that fits one piece and ends in its CRC chunk
    // is sent as it is: a rewrite would give the same image.
    bool ends_in_crc = !layout.chunks.empty() && layout.chunks.back().type == SPARSE_CHUNK_CRC32;
    if (ends_in_crc && static_cast<uint64_t>(entry.image.size) <= piece_max) {
        entry.pieces.push_back({0, entry.image.size});
        entry.image.form = IMAGE_SPARSE;
        entry.image.pieces = &entry.pieces;
        return;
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
    if (!fd.valid() || !write_pieces(owned, fd.get(), entry.pieces))
        fatal_error("convert data to sparse file failed\n");
    owned.clear();
    whole.reset();
    entry.take_file(std::move(fd));
    entry.image.form = IMAGE_SPARSE;
    entry.image.pieces = &entry.pieces;
}

bool is_region_kind(const std::string& kind)
{
    return kind == "boot" || kind == "call" || kind == "nop" || kind == "identify" || kind == "partition";
}

// Steps after the extraction; false sets `reason`, or errno, for the caller's line.
bool shape_image(CachedImage& entry, const std::string& kind, uint64_t limit, std::string& reason)
{
    uint32_t magic = 0;
    if (kind == "partition") {
        struct stat st {};
        std::vector<uint8_t> table;
        if (fstat(entry.image.fd, &st) != 0 ||
            !adapt_partition_file(entry.image.fd, static_cast<size_t>(st.st_size), table, magic, reason))
            return false;
        if (is_partition_table(magic))
            last_partition_table.assign(table.begin(), table.end());
    }
    struct stat st {};
    if (fstat(entry.image.fd, &st) != 0 || lseek(entry.image.fd, 0, SEEK_SET) < 0)
        return false;
    entry.image.size = st.st_size;
    if (is_region_kind(kind)) {
        if (static_cast<uint64_t>(entry.image.size) > limit) {
            fprintf(stderr, "No enough download area to hold image for command '%s'\n", kind.c_str());
            errno = EFBIG;
            return false;
        }
        entry.image.form = IMAGE_FD;
    } else if (kind == "flash") {
        split_sparse(entry, limit);
    } else if (kind == "fuse" || kind == "cust-flash") {
        if (!read_all(entry.image.fd, entry.memory, static_cast<size_t>(entry.image.size)))
            return false;
        entry.image.form = IMAGE_MEMORY;
        entry.image.memory = &entry.memory;
    } else {
        errno = EINVAL;
        return false;
    }
    entry.image.magic = magic;
    return true;
}

// Extracts the entry and puts it in the form of `kind`; false after its messages.
bool load_entry(const PlanSource& package, const std::string& name, const std::string& kind, uint64_t limit,
                CachedImage& entry)
{
    std::lock_guard load(load_mutex);
    entry.take_file(UniqueFd(tmpfile_fd()));
    if (!entry.file.valid()) {
        fprintf(stderr, "failed to create temporary file for '%s': %s\n", name.c_str(), strerror(errno));
        fastboot_set_error("failed to create temporary file for '%s'", name.c_str());
        return false;
    }
    uint64_t size = 0;
    if (!package.entry_size(name, size)) {
        printf("archive does not contain '%s'\n", name.c_str());
        fastboot_set_error("archive does not contain '%s'", name.c_str());
        return false;
    }
    report_size(name, size);
    std::string error;
    if (!package.extract_entry(name, entry.image.fd, error)) {
        printf("failed to extract '%s': %s\n", name.c_str(), error.c_str());
        fastboot_set_error("failed to extract '%s': %s", name.c_str(), error.c_str());
        return false;
    }
    std::string reason;
    if (lseek(entry.image.fd, 0, SEEK_SET) < 0 || !shape_image(entry, kind, limit, reason)) {
        if (reason.empty())
            reason = strerror(errno);
        printf("cannot load %s from flash: %s\n", name.c_str(), reason.c_str());
        fastboot_set_error("cannot load %s from flash: %s", name.c_str(), reason.c_str());
        return false;
    }
    entry.image.limit = limit;
    return true;
}

// A key's place in the cache for one thread: its ready image, or an entry
// that the thread has claimed to load. A claim that is not published is
// dropped with the slot, also when its load ends by an exception.
class CacheSlot {
public:
    // Waits while another thread loads the key; with `wait` false the slot is
    // left empty instead.
    CacheSlot(std::string key, bool wait) : key_(std::move(key))
    {
        std::unique_lock lock(cache_mutex);
        for (auto found = image_cache.find(key_); found != image_cache.end(); found = image_cache.find(key_)) {
            if (found->second->ready) {
                ready_ = found->second->image;
                return;
            }
            if (!wait)
                return;
            cache_settled.wait(lock);
        }
        std::unique_ptr<CachedImage>& entry = image_cache[key_];
        entry = std::make_unique<CachedImage>();
        claimed_ = entry.get();
    }
    ~CacheSlot()
    {
        if (claimed_)
            settle(false);
    }
    CacheSlot(const CacheSlot&) = delete;
    CacheSlot& operator=(const CacheSlot&) = delete;

    const std::optional<LoadedImage>& ready() const { return ready_; }
    CachedImage* claimed() const { return claimed_; }
    // The claimed entry, loaded, becomes every thread's.
    void publish() { settle(true); }

private:
    void settle(bool loaded)
    {
        {
            std::lock_guard lock(cache_mutex);
            if (loaded)
                claimed_->ready = true;
            else
                image_cache.erase(key_);
        }
        claimed_ = nullptr;
        cache_settled.notify_all();
    }

    std::string key_;
    std::optional<LoadedImage> ready_;
    CachedImage* claimed_ = nullptr;
};

std::string cache_key(const std::string& kind, const std::string& name, uint64_t limit)
{
    return kind + "_" + name + "_" + std::to_string(limit);
}

}  // namespace

bool load_command_image(Transport& transport, const PlanSource& package, const std::string& name,
                        const std::string& kind, LoadedImage& out)
{
    uint64_t limit = 0;
    if (!download_limit(transport, limit))
        return false;
    CacheSlot slot(cache_key(kind, name, limit), true);
    if (slot.ready()) {
        out = *slot.ready();
        return true;
    }
    if (!load_entry(package, name, kind, limit, *slot.claimed()))
        return false;
    out = slot.claimed()->image;
    slot.publish();
    return true;
}

bool image_cache_prepare(const PlanSource& package, const std::string& name, const std::string& kind,
                         uint64_t limit)
{
    CacheSlot slot(cache_key(kind, name, limit), false);
    if (!slot.claimed())
        return true;
    if (!load_entry(package, name, kind, limit, *slot.claimed()))
        return false;
    slot.publish();
    return true;
}

void image_cache_clear()
{
    std::lock_guard lock(cache_mutex);
    image_cache.clear();
}

size_t image_cache_size()
{
    std::lock_guard lock(cache_mutex);
    return static_cast<size_t>(std::count_if(image_cache.begin(), image_cache.end(),
                                             [](const auto& entry) { return entry.second->ready; }));
}

std::string image_last_partition_table()
{
    std::lock_guard lock(load_mutex);
    return last_partition_table;
}
