/*
 * Writes zip archives whose entries are all stored, through libziparchive's ZipWriter, with each
 * entry's data aligned and every step checked. release_zip_pack_stored adds a map's directories,
 * descriptors and files, and repacks ".hap" packages through release_zip_repack_stored. That
 * function reads an archive, lists its entries and the folders their names imply in name order,
 * and writes each entry inflated into a new stored archive. StoredWriter refuses an entry before
 * starting it when the archive could pass the limits of zip without zip64. Every entry carries the
 * same fixed time, so entry times never depend on when the archive is written.
 */
#include "release/release_zip_stored.h"

#include "release/release_image_io.h"
#include "release/release_size.h"

#include "core/files.h"
#include "core/unique_fd.h"

#include <ziparchive/zip_archive.h>
#include <ziparchive/zip_writer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>

namespace {

// The largest alignment that release_zip_alignment_ok accepts.
constexpr uint64_t ALIGNMENT_LIMIT = 32768;
// Without zip64 no offset or size may pass 32 bits, nor the count 16 bits.
constexpr uint64_t ARCHIVE_LIMIT = 0xFFFFFFFF;
constexpr size_t ENTRY_LIMIT = 0xFFFF;
// The fixed sizes of a local file header, a central directory header and the end record, not
// counting names or comments.
constexpr uint64_t LOCAL_HEADER = 30;
constexpr uint64_t CENTRAL_HEADER = 46;
constexpr uint64_t END_RECORD = 22;

// The time whose local date and time are 1980-01-01 00:00:00, the first a
// zip entry can hold: the same entry bytes in every time zone.
time_t fixed_time()
{
    struct tm first = {};
    first.tm_year = 80;
    first.tm_mday = 1;
    // A value of -1 lets mktime decide whether daylight saving applies to that date.
    first.tm_isdst = -1;
    return mktime(&first);
}

// One archive being written, with every step of the writer checked.
class StoredWriter {
public:
    StoredWriter(int out, uint32_t alignment) : alignment_(alignment), time_(fixed_time())
    {
        // The archive is written through a duplicate descriptor (numbered 3 or above,
        // close-on-exec), so closing the FILE at finish leaves the caller's descriptor open. When
        // fdopen fails, the duplicate is closed here and writer_ stays empty, so every later step
        // fails with the errno message.
        int copy = fcntl(out, F_DUPFD_CLOEXEC, 3);
        file_.reset(copy >= 0 ? fdopen(copy, "wb") : nullptr);
        if (copy >= 0 && !file_)
            close(copy);
        if (file_)
            writer_.emplace(file_.get());
    }

    bool add_directory(const std::string& name) { return start(name, 0) && finish_entry(name); }

    // An entry whose `size` bytes come from `feed`, which hands each piece to
    // the function it gets.
    template <typename Feed>
    bool add(const std::string& name, uint64_t size, Feed feed)
    {
        if (!start(name, size))
            return false;
        // The function handed to feed reports its own write failures. A false from feed, or from
        // any write, ends the entry without finishing it.
        bool fed = feed([this, &name](const uint8_t* data, size_t length) { return write(name, data, length); });
        return fed && finish_entry(name);
    }

    bool add_descriptor(const std::string& name, int fd)
    {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            printf("error: zip entry \"%s\": %s\n", name.c_str(), strerror(errno));
            return false;
        }
        // The entry's size comes from fstat before the data is read; the data is then read from
        // offset 0 in pieces.
        return add(name, static_cast<uint64_t>(st.st_size), [fd](const auto& take) {
            return release_read_pieces(fd, 0, RELEASE_ALL_ONES, take);
        });
    }

    bool finish()
    {
        if (!writer_)
            return failed("", "cannot write the archive", strerror(errno));
        int32_t status = writer_->Finish();
        if (status != 0)
            return failed("", "finishing the archive failed", ZipWriter::ErrorCodeString(status));
        // The FILE is released so that fclose, which flushes the buffered archive and closes the
        // duplicate, runs here and any failure is reported.
        FILE* file = file_.release();
        if (fclose(file) != 0)
            return failed("", "writing the archive failed", strerror(errno));
        return true;
    }

private:
    bool failed(const std::string& name, const char* what, const char* reason)
    {
        if (name.empty())
            printf("error: zip archive: %s: %s\n", what, reason);
        else
            printf("error: zip entry \"%s\": %s: %s\n", name.c_str(), what, reason);
        return false;
    }

    bool start(const std::string& name, uint64_t size)
    {
        if (!writer_)
            return failed(name, "cannot write the archive", strerror(errno));
        // Bounds the whole archive as if this entry were the last. The bound adds the current
        // offset, this entry's local header and name, up to alignment_ bytes of padding, its data,
        // every central header so far including this one, and the end record. For example, at
        // offset 1000 with no earlier entries, a 10-byte name, alignment 4 and 100 data bytes give
        // 1000+30+10+4+100+56+22 = 1222.
        off_t at = ftello(file_.get());
        central_ += CENTRAL_HEADER + name.size();
        uint64_t end = static_cast<uint64_t>(at < 0 ? 0 : at) + LOCAL_HEADER + name.size() + alignment_ + size +
                       central_ + END_RECORD;
        // The count rises before the check, so the 65536th entry is refused.
        if (++count_ > ENTRY_LIMIT || end > ARCHIVE_LIMIT)
            return failed(name, "not added", "the archive would pass 4 GiB or 65535 entries");
        // Flags 0 make a stored entry, so `size` is the exact data length counted above.
        int32_t status = writer_->StartAlignedEntryWithTime(name, 0, time_, alignment_);
        return status == 0 || failed(name, "not added", ZipWriter::ErrorCodeString(status));
    }

    bool write(const std::string& name, const uint8_t* data, size_t length)
    {
        int32_t status = writer_->WriteBytes(data, length);
        return status == 0 || failed(name, "writing failed", ZipWriter::ErrorCodeString(status));
    }

    bool finish_entry(const std::string& name)
    {
        int32_t status = writer_->FinishEntry();
        return status == 0 || failed(name, "writing failed", ZipWriter::ErrorCodeString(status));
    }

    UniqueFile file_;
    std::optional<ZipWriter> writer_;
    uint32_t alignment_;
    time_t time_;
    uint64_t central_ = 0;
    size_t count_ = 0;
};

// A file of a folder: a ".hap" package repacked stored when it is a zip
// archive, any other file (and a package that is not) as it is.
bool add_file(StoredWriter& writer, const std::string& name, const std::string& path, uint32_t alignment)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        printf("error: open file \"%s\" failed: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    constexpr std::string_view PACKAGE = ".hap";
    // Only names ending in ".hap" are tried as packages. The repacked copy goes to an unnamed
    // temporary file, and the duplicate descriptor is handed to OpenArchiveFd with ownership.
    if (path.size() >= PACKAGE.size() && path.compare(path.size() - PACKAGE.size(), PACKAGE.size(), PACKAGE) == 0) {
        UniqueFd repacked(tmpfile_fd());
        int copy = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
        if (repacked.valid() && copy >= 0 && release_zip_repack_stored(copy, repacked.get(), alignment, path))
            return writer.add_descriptor(name, repacked.get());
    }
    // A package that cannot be repacked goes in unchanged.
    return writer.add_descriptor(name, fd.get());
}

bool climbs_out(const std::string& name)
{
    // A name is refused when it starts with "/" or "../" or holds "/../" anywhere.
    return name.rfind("/", 0) == 0 || name.rfind("../", 0) == 0 || name.find("/../") != std::string::npos;
}

struct ArchiveCloser {
    ZipArchiveHandle handle;
    // Closes the archive on every return of release_zip_repack_stored, including after a failed
    // open.
    ~ArchiveCloser() { CloseArchive(handle); }
};

using Take = std::function<bool(const uint8_t*, size_t)>;

// The entry's bytes, inflated when they are compressed, piece by piece.
bool feed_entry(ZipArchiveHandle archive, ZipEntry& entry, Take take, const std::string& name,
                const std::string& path)
{
    // A lambda without captures converts to the plain function pointer the library takes; the
    // cookie carries the Take to call.
    auto call = [](const uint8_t* data, size_t length, void* cookie) {
        return (*static_cast<Take*>(cookie))(data, length);
    };
    int32_t status = ProcessZipEntryContents(archive, &entry, call, &take);
    if (status != 0)
        printf("failed to extract '%s' from '%s': %s\n", name.c_str(), path.c_str(), ErrorCodeString(status));
    return status == 0;
}

}  // namespace

bool release_zip_alignment_ok(uint64_t alignment)
{
    // Accepts powers of two from 1 to 32768: 4 passes, 6 fails because 6 & 5 is 4, and 0 fails.
    return alignment > 0 && alignment <= ALIGNMENT_LIMIT && (alignment & (alignment - 1)) == 0;
}

bool release_zip_pack_stored(int out, const ZipSourceMap& map, uint32_t alignment)
{
    StoredWriter writer(out, alignment);
    // Entries go in the map's order; the first failure leaves the archive unfinished.
    for (const auto& [name, source] : map) {
        bool added = source.kind == ZipSource::Kind::directory    ? writer.add_directory(name)
                     : source.kind == ZipSource::Kind::descriptor ? writer.add_descriptor(name, source.fd)
                                                                  : add_file(writer, name, source.path, alignment);
        if (!added)
            return false;
    }
    return writer.finish();
}

bool release_zip_repack_stored(int in, int out, uint32_t alignment, const std::string& path)
{
    ZipArchiveHandle handle = nullptr;
    int32_t status = OpenArchiveFd(in, path.c_str(), &handle, true);
    ArchiveCloser closer{handle};
    if (status != 0) {
        printf("failed to open zip file '%s': %s\n", path.c_str(), ErrorCodeString(status));
        return false;
    }
    void* cookie = nullptr;
    if (StartIteration(handle, &cookie) != 0)
        return false;
    std::map<std::string, std::optional<ZipEntry>> entries;  // folders have no entry
    ZipEntry entry;
    std::string name;
    // Next returns -1 after the last entry; any other nonzero status is a read error, reported
    // below.
    while ((status = Next(cookie, &entry, &name)) == 0) {
        if (climbs_out(name)) {
            printf("bad filename %s in %s\n", name.c_str(), path.c_str());
            EndIteration(cookie);
            return false;
        }
        // Every folder that a name passes through gets a directory entry: "a/b/c.txt" adds "a/"
        // and "a/b/". emplace keeps an entry already present, and names ending in '/' stay
        // directories, so a folder both listed and implied appears once.
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            entries.emplace(name.substr(0, slash + 1), std::nullopt);
        if (name.empty() || name.back() != '/')
            entries[name] = entry;
    }
    EndIteration(cookie);
    if (status != -1) {
        printf("failed to read zip file '%s': %s\n", path.c_str(), ErrorCodeString(status));
        return false;
    }
    // Entries are written in name order, so each folder comes before what it holds.
    StoredWriter writer(out, alignment);
    for (auto& item : entries) {
        const std::string& entry_name = item.first;
        std::optional<ZipEntry>& found = item.second;
        // A directory is written without data. A file is written with its uncompressed length as
        // its size, and feed_entry inflates its bytes as they arrive.
        bool added = !found ? writer.add_directory(entry_name)
                            : writer.add(entry_name, found->uncompressed_length, [&](const auto& take) {
                                  return feed_entry(handle, *found, take, entry_name, path);
                              });
        if (!added)
            return false;
    }
    return writer.finish();
}
