/*
 * Keeps the single open zip archive of the release package, opened from a file or from a host
 * memory block, behind one mutex, and reads its entries. Every public function holds archive_mutex
 * for its whole run. Lookups, text reads and extractions from several threads therefore run one
 * after another, and a long extraction to a file descriptor holds back all the others. The
 * *_locked helpers assume the lock is already held. find_locked sorts a lookup into found, missing
 * or damaged, and extract_locked builds on it to copy one entry into a buffer or a string.
 */
#include "download/package_archive.h"

#include "core/engine_loop.h"
#include "core/zip_entry.h"
#include "download/package.h"

#include <ziparchive/zip_archive.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

// libziparchive's code for a name that is not in the archive (its other
// codes say that the entry is there but damaged).
constexpr int32_t ZIP_ENTRY_NOT_FOUND = -7;

std::mutex archive_mutex;
// Null while no archive is open; find_locked treats null as a missing entry.
ZipArchiveHandle archive = nullptr;
const uint8_t* memory_base = nullptr;  // the host's block of a memory package

bool open_file(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Unable to open '%s': %s\n", path.c_str(), strerror(errno));
        return false;
    }
    ZipArchiveHandle handle = nullptr;
    // With the last argument true, the handle takes ownership of the descriptor, so closing the
    // archive also closes it.
    int32_t status = OpenArchiveFd(fd, path.c_str(), &handle, true);
    if (status != 0) {
        // CloseArchive runs on failure as well, because the library may already have set up a
        // handle.
        CloseArchive(handle);
        printf("failed to open zip file '%s': address(%p), size(%zu), %s\n", path.c_str(),
               static_cast<void*>(nullptr), size_t{0}, ErrorCodeString(status));
        return false;
    }
    archive = handle;
    memory_base = nullptr;
    return true;
}

bool open_memory(uintptr_t address, uint64_t size)
{
    void* base = reinterpret_cast<void*>(address);
    if (!base || size == 0) {
        printf("failed to open zip file '': address(%p), size(%zu), %s\n", base,
               static_cast<size_t>(size), "no package bytes given");
        return false;
    }
    ZipArchiveHandle handle = nullptr;
    int32_t status = OpenArchiveFromMemory(base, static_cast<size_t>(size), "", &handle);
    if (status != 0) {
        CloseArchive(handle);
        printf("failed to open zip file '': address(%p), size(%zu), %s\n", base,
               static_cast<size_t>(size), ErrorCodeString(status));
        return false;
    }
    archive = handle;
    // memory_base records the host's block only for a memory package; a file package leaves it
    // null.
    memory_base = static_cast<const uint8_t*>(base);
    return true;
}

void close_locked()
{
    if (archive)
        CloseArchive(archive);
    // Resetting both fields makes a second call do nothing, which matters because archive_open
    // calls this before every open.
    archive = nullptr;
    memory_base = nullptr;
}

// A found entry that the zip reader refuses is damaged; `report` gives it a
// log line.
EntryLookup find_locked(const std::string& name, ZipEntry& entry, bool report = true)
{
    if (!archive)
        return EntryLookup::MISSING;
    int32_t status = FindEntry(archive, name, &entry);
    if (status == ZIP_ENTRY_NOT_FOUND)
        return EntryLookup::MISSING;
    // A nonzero status gives the library's error text. With status 0 the entry still goes through
    // zip_entry_refusal, and an empty reason means the entry can be read.
    std::string reason = status != 0 ? ErrorCodeString(status) : zip_entry_refusal(archive, entry);
    if (reason.empty())
        return EntryLookup::FOUND;
    if (report)
        printf("entry '%s' cannot be read: %s\n", name.c_str(), reason.c_str());
    return EntryLookup::DAMAGED;
}

void report_extracting(const std::string& name, uint32_t size)
{
    // Example: 2048 bytes prints "2 KB", while 3000000 bytes prints "2 MB", because the shifts
    // round down.
    if (size < 1024)
        fprintf(stderr, "extracting %s (%u Bytes)...\n", name.c_str(), size);
    else if (size < 0x100000)
        fprintf(stderr, "extracting %s (%u KB)...\n", name.c_str(), size >> 10);
    else
        fprintf(stderr, "extracting %s (%u MB)...\n", name.c_str(), size >> 20);
}

// Room for an entry's bytes in a new buffer or a text; null when it cannot
// be had.
uint8_t* make_room(PackageBuffer& out, uint32_t size)
{
    // An empty entry still gets a one-byte allocation, so data is non-null and a zero-size
    // extraction succeeds with size 0.
    out.data.reset(new (std::nothrow) uint8_t[size ? size : 1]);
    out.size = out.data ? size : 0;
    return out.data.get();
}

uint8_t* make_room(std::string& out, uint32_t size)
{
    // A failed allocation becomes a null return, the same as in the buffer overload, so
    // extract_locked reports both in the same way.
    try {
        out.resize(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return reinterpret_cast<uint8_t*>(out.data());
}

// Extracts one entry under the lock into `out`; `limit` bounds its size.
template <typename Destination>
bool extract_locked(const std::string& name, uint64_t limit, Destination& out, bool& found)
{
    ZipEntry entry;
    EntryLookup lookup = find_locked(name, entry);
    // `found` is also true for a damaged entry, so a caller can tell a missing entry from one that
    // failed.
    found = lookup != EntryLookup::MISSING;
    if (lookup == EntryLookup::MISSING)
        fprintf(stderr, "archive does not contain '%s'\n", name.c_str());
    if (lookup != EntryLookup::FOUND)
        return false;
    uint32_t size = entry.uncompressed_length;
    // The size line is printed before the limit check, so an entry refused as too large still
    // shows its extracting line.
    report_extracting(name, size);
    if (size > limit) {
        fprintf(stderr, "'%s' is too large (%u bytes, at most %llu)\n", name.c_str(), size,
                static_cast<unsigned long long>(limit));
        return false;
    }
    uint8_t* room = make_room(out, size);
    if (!room) {
        fprintf(stderr, "failed to allocate %lld bytes for '%s'\n", static_cast<long long>(size),
                name.c_str());
        return false;
    }
    size_t filled = 0;
    std::string error;
    bool read = zip_entry_read(archive, entry, [room, size, &filled](const uint8_t* bytes, size_t length) {
        // filled never exceeds size, so size - filled cannot wrap. A chunk that would run past the
        // declared size stops the read.
        if (length > size - filled)
            return false;
        memcpy(room + filled, bytes, length);
        filled += length;
        return true;
    }, error);
    if (!read) {
        // A failed read leaves no partial bytes, because the destination is reset to empty.
        out = Destination();
        fprintf(stderr, "failed to extract '%s': %s\n", name.c_str(), error.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool archive_open(const std::string& path, uintptr_t address, uint64_t size)
{
    std::lock_guard lock(archive_mutex);
    // Any archive still open is closed first, so if the new open fails, no archive is open at all.
    close_locked();
    return path.empty() ? open_memory(address, size) : open_file(path);
}

void archive_close()
{
    std::lock_guard lock(archive_mutex);
    close_locked();
}

bool archive_is_open()
{
    std::lock_guard lock(archive_mutex);
    return archive != nullptr;
}

bool archive_read_text(const std::string& name, uint64_t limit, std::string& text, bool& found)
{
    std::lock_guard lock(archive_mutex);
    return extract_locked(name, limit, text, found);
}

EntryLookup archive_find(const std::string& name, PackageEntry& out)
{
    std::lock_guard lock(archive_mutex);
    ZipEntry entry;
    // find_locked logs a damaged entry here; `out` stays untouched unless the entry is found.
    EntryLookup lookup = find_locked(name, entry);
    if (lookup != EntryLookup::FOUND)
        return lookup;
    out.name = name;
    out.size = entry.uncompressed_length;
    out.compressed_size = entry.compressed_length;
    out.stored = entry.method == kCompressStored;
    out.crc32 = entry.crc32;
    return lookup;
}

bool archive_entry_size(const std::string& name, uint64_t& size)
{
    std::lock_guard lock(archive_mutex);
    ZipEntry entry;
    // The lookup runs without a log line, and a damaged entry counts as not found here.
    if (find_locked(name, entry, false) != EntryLookup::FOUND)
        return false;
    size = entry.uncompressed_length;
    return true;
}

bool package_find_entry(const std::string& name, PackageEntry& entry)
{
    return archive_find(name, entry) == EntryLookup::FOUND;
}

bool zip_extract_to_memory(const std::string& name, PackageBuffer& out)
{
    std::lock_guard lock(archive_mutex);
    bool found = false;
    // UINT32_MAX never refuses anything as a limit, because extract_locked holds the entry size in
    // 32 bits.
    return extract_locked(name, UINT32_MAX, out, found);
}

bool package_extract_to_fd(const std::string& name, int fd, std::string& error)
{
    // The lock is held across the whole write, so other entry access waits until the entry is
    // written, fails or is cancelled.
    std::lock_guard lock(archive_mutex);
    ZipEntry entry;
    EntryLookup lookup = find_locked(name, entry, false);
    if (lookup == EntryLookup::MISSING)
        error = "the release package does not contain it";
    else if (lookup == EntryLookup::DAMAGED)
        error = "the entry is damaged";
    // An exit does not wait for a whole image to come out.
    return lookup == EntryLookup::FOUND && zip_entry_read_to_fd(archive, entry, fd, error, engine_stopping);
}
