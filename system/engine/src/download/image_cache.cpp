#include "download/image_cache.h"

#include "core/files.h"
#include "core/log_capture.h"
#include "core/unique_fd.h"
#include "download/image_limit.h"
#include "download/image_partition.h"
#include "download/image_sparse.h"
#include "fastboot/fastboot.h"
#include "fastboot/util.h"
#include "formats/partition_table.h"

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
        UniqueFd pieces_file = image_split_sparse(entry.image.fd, entry.image.size, limit, entry.pieces);
        if (pieces_file.valid())
            entry.take_file(std::move(pieces_file));
        entry.image.form = IMAGE_SPARSE;
        entry.image.pieces = &entry.pieces;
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

// Extracts the entry and puts it in the form of `kind`; false after its
// messages, with `os_error` the errno of a failed system call (0: none).
bool load_entry(const PlanSource& package, const std::string& name, const std::string& kind, uint64_t limit,
                CachedImage& entry, int& os_error)
{
    std::lock_guard load(load_mutex);
    os_error = 0;
    entry.take_file(UniqueFd(tmpfile_fd()));
    if (!entry.file.valid()) {
        os_error = errno;
        fprintf(stderr, "failed to create temporary file for '%s': %s\n", name.c_str(), strerror(os_error));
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
        if (reason.empty()) {
            os_error = errno;
            reason = strerror(os_error);
        }
        printf("cannot load %s from flash: %s\n", name.c_str(), reason.c_str());
        fastboot_set_error("cannot load %s from flash: %s", name.c_str(), reason.c_str());
        return false;
    }
    entry.image.limit = limit;
    return true;
}

// A load ahead that failed, kept for the device whose run tried it: that
// device's own load of the image ends the same way, without loading it and
// printing its lines again. Under cache_mutex.
struct AheadFailure {
    std::string reason;  // the load's fastboot error
    int os_error = 0;
    bool fatal = false;  // ended by fatal_error
};
std::map<std::pair<std::string, int>, AheadFailure> ahead_failures;

// A key's place in the cache for one thread: its ready image, or an entry
// that the thread has claimed to load. A claim that is not published is
// dropped with the slot, also when its load ends by an exception.
class CacheSlot {
public:
    // Waits while another thread loads the key; with `wait` false the slot is
    // left empty instead. A waiting slot takes its device's failed load ahead.
    CacheSlot(std::string key, bool wait) : key_(std::move(key))
    {
        std::unique_lock lock(cache_mutex);
        for (;;) {
            if (wait && take_ahead_failure())
                return;
            auto found = image_cache.find(key_);
            if (found == image_cache.end())
                break;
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
    const std::optional<AheadFailure>& failed_ahead() const { return failed_ahead_; }
    CachedImage* claimed() const { return claimed_; }
    // The claimed entry, loaded, becomes every thread's.
    void publish() { settle(true); }
    // The claimed entry failed to load ahead: kept for the device (under the
    // lock before the slot is dropped, so that a load waiting for it finds it).
    void keep_ahead_failure(AheadFailure failure)
    {
        std::lock_guard lock(cache_mutex);
        ahead_failures[{key_, log_device_tag()}] = std::move(failure);
    }

private:
    bool take_ahead_failure()
    {
        auto found = ahead_failures.find({key_, log_device_tag()});
        if (found == ahead_failures.end())
            return false;
        failed_ahead_ = std::move(found->second);
        ahead_failures.erase(found);
        return true;
    }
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
    std::optional<AheadFailure> failed_ahead_;
    CachedImage* claimed_ = nullptr;
};

std::string cache_key(const std::string& kind, const std::string& name, uint64_t limit)
{
    return kind + "_" + name + "_" + std::to_string(limit);
}

// A failed load leaves errno as the failure set it, 0 when no system call
// failed; the reason is the fastboot error.
bool failed_with(int os_error)
{
    errno = os_error;
    return false;
}

// The device's own load ends as its load ahead did.
bool failed_as_ahead(const AheadFailure& failure)
{
    fastboot_set_error("%s", failure.reason.c_str());
    if (failure.fatal)
        throw FatalError(failure.reason);
    return failed_with(failure.os_error);
}

}  // namespace

bool load_command_image(Transport& transport, const PlanSource& package, const std::string& name,
                        const std::string& kind, LoadedImage& out)
{
    uint64_t limit = 0;
    if (!image_download_limit(transport, limit))
        return failed_with(0);
    CacheSlot slot(cache_key(kind, name, limit), true);
    if (slot.ready()) {
        out = *slot.ready();
        return true;
    }
    if (slot.failed_ahead())
        return failed_as_ahead(*slot.failed_ahead());
    int os_error = 0;
    if (!load_entry(package, name, kind, limit, *slot.claimed(), os_error))
        return failed_with(os_error);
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
    AheadFailure failure;
    try {
        if (load_entry(package, name, kind, limit, *slot.claimed(), failure.os_error)) {
            slot.publish();
            return true;
        }
    } catch (const FatalError&) {
        failure.fatal = true;
    }
    failure.reason = fastboot_error_copy();
    slot.keep_ahead_failure(std::move(failure));
    return false;
}

void image_cache_forget_ahead(int device)
{
    std::lock_guard lock(cache_mutex);
    std::erase_if(ahead_failures, [device](const auto& failure) { return failure.first.second == device; });
}

void image_cache_clear()
{
    std::lock_guard lock(cache_mutex);
    image_cache.clear();
    ahead_failures.clear();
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
