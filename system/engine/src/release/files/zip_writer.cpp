/*
 * Wraps libziparchive's ZipWriter around a stdio stream duplicated from the caller's descriptor
 * and checks every step. Each entry goes through start, which refuses duplicate names and predicts
 * the archive's size. Its data is then fed in pieces, and finish_entry checks the size actually
 * reached. central_ and count_ grow with each started entry, so the limit checks include the
 * central directory still to be written. finish writes that directory and closes the stream, and
 * the free functions compute the same header sizes for callers planning what fits.
 */
#include "release/files/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The largest alignment accepted, 32 KiB.
constexpr uint64_t ALIGNMENT_LIMIT = 32768;
// Without zip64 the count of entries may not pass 16 bits.
constexpr size_t ENTRY_LIMIT = 0xFFFF;
// These are the fixed parts of a local header, a central directory header and the end record,
// without the name.
constexpr uint64_t LOCAL_HEADER = 30;
constexpr uint64_t CENTRAL_HEADER = 46;
constexpr uint64_t END_RECORD = 22;
// Data moves through one buffer of this size, whatever the entry's size.
constexpr size_t CHUNK = 1 << 20;

}  // namespace

bool release_zip_alignment_ok(uint64_t alignment)
{
    // x & (x - 1) clears the lowest set bit, so it is zero only for a power of two: 4096 & 4095 is
    // 0, while 6 & 5 is 4.
    return alignment > 0 && alignment <= ALIGNMENT_LIMIT && (alignment & (alignment - 1)) == 0;
}

uint64_t release_zip_entry_span(size_t name_length, uint64_t data_length)
{
    // The name appears in both headers, so it counts twice. A 10-byte name with 100 bytes of data
    // spans 30 + 46 + 20 + 100 = 196 bytes.
    return LOCAL_HEADER + CENTRAL_HEADER + 2 * uint64_t{name_length} + data_length;
}

uint64_t release_zip_entry_room(uint64_t limit, uint64_t held, size_t name_length)
{
    uint64_t headers = release_zip_entry_span(name_length, 0) + END_RECORD;
    // Example: with limit 1000, held 500 and a 10-byte name, the headers take 96 + 22 = 118 bytes,
    // leaving 382. When limit - held is 118 or less, the answer is 0.
    return held < limit && limit - held > headers ? limit - held - headers : 0;
}

time_t release_zip_first_time()
{
    struct tm first = {};
    // struct tm counts years from 1900 and months from 0, so this is 1 January 1980. tm_isdst -1
    // lets mktime decide whether daylight time applies.
    first.tm_year = 80;
    first.tm_mday = 1;
    first.tm_isdst = -1;
    return mktime(&first);
}

ReleaseZipWriter::ReleaseZipWriter(int out, bool compress, uint32_t alignment, uint64_t limit)
    : out_(out), compress_(compress), alignment_(alignment), limit_(limit)
{
    // The stream gets a duplicate so that fclose never closes the caller's descriptor.
    // Close-on-exec keeps the duplicate out of child processes.
    UniqueFd copy(fcntl(out, F_DUPFD_CLOEXEC, 0));
    if (copy.valid())
        file_.reset(fdopen(copy.get(), "wb"));
    // When the duplicate or fdopen fails, writer_ stays empty, and start and finish report the
    // failure.
    if (!file_)
        return;
    copy.release();  // the stream's now
    writer_.emplace(file_.get());
}

uint64_t ReleaseZipWriter::room(const std::string& name) const
{
    off_t at = file_ ? ftello(file_.get()) : -1;
    // alignment_ is counted as the most padding the next entry's data can need.
    uint64_t held = static_cast<uint64_t>(at < 0 ? 0 : at) + central_ + alignment_;
    return release_zip_entry_room(limit_, held, name.size());
}

bool ReleaseZipWriter::failed(const char* step, const std::string& name, const char* reason)
{
    fprintf(stderr, "%s: %s entry \"%s\" failed: %s\n", "zip_pack", step, name.c_str(), reason);
    return false;
}

bool ReleaseZipWriter::failed(const char* step, const std::string& name, int32_t code)
{
    return failed(step, name, reason(code).c_str());
}

std::string ReleaseZipWriter::reason(int32_t code) const
{
    // A write into the file that failed (EFBIG, ENOSPC) leaves errno and the
    // stream's error mark; libziparchive's own text does not say which.
    int error = errno;
    if (file_ && ferror(file_.get()) && error != 0)
        return std::string("writing the archive failed: ") + strerror(error);
    const char* text = ZipWriter::ErrorCodeString(code);
    return text ? text : "error " + std::to_string(code);
}

bool ReleaseZipWriter::start(const std::string& name, uint64_t size, time_t time, bool directory)
{
    if (!writer_) {
        fprintf(stderr, "%s: open file with fd \"%d\" failed\n", "zip_pack", out_);
        return false;
    }
    if (!names_.insert(name).second) {
        fprintf(stderr, "%s: entry \"%s\" not added: the archive holds one of that name\n", "zip_pack", name.c_str());
        return false;
    }
    off_t at = ftello(file_.get());
    // This is counted before the check, so `end` includes this entry's own central header.
    central_ += CENTRAL_HEADER + name.size();
    // Example: at 1000, an 8-byte name, alignment 4096, size 5000 and central_ 200 give end = 1000
    // + 30 + 8 + 4096 + 5000 + 200 + 22 = 10356.
    uint64_t end = static_cast<uint64_t>(at < 0 ? 0 : at) + LOCAL_HEADER + name.size() + alignment_ + size +
                   central_ + END_RECORD;
    if (++count_ > ENTRY_LIMIT || end > limit_) {
        fprintf(stderr, "%s: entry \"%s\" not added: the archive would pass 4 GiB or 65535 entries\n", "zip_pack",
                name.c_str());
        return false;
    }
    // Directories have no data, so they are never marked for compression.
    size_t flags = compress_ && !directory ? ZipWriter::kCompress : 0;
    int32_t code = alignment_ == 0 ? writer_->StartEntryWithTime(name, flags, time)
                                   : writer_->StartAlignedEntryWithTime(name, flags, time, alignment_);
    return code == 0 || failed("start", name, code);
}

bool ReleaseZipWriter::finish_entry(const std::string& name)
{
    if (int32_t code = writer_->FinishEntry(); code != 0)
        return failed("finish", name, code);
    // Deflated data may come out a little longer than it went in.
    off_t at = ftello(file_.get());
    // The position after the entry includes any growth from deflation, and the central directory
    // plus the end record must still fit after it.
    if (at < 0 || static_cast<uint64_t>(at) + central_ + END_RECORD > limit_)
        return failed("finish", name, "the archive would pass 4 GiB");
    return true;
}

bool ReleaseZipWriter::add_directory(const std::string& name, time_t time)
{
    return start(name, 0, time, true) && finish_entry(name);
}

bool ReleaseZipWriter::add(const std::string& name, uint64_t size, time_t time, const Feed& feed)
{
    if (!start(name, size, time, false))
        return false;
    // A failed write returns false, which stops the feed at once.
    bool fed = feed([this, &name](const uint8_t* data, size_t length) {
        int32_t code = writer_->WriteBytes(data, length);
        return code == 0 || failed("write", name, code);
    });
    return fed && finish_entry(name);
}

bool ReleaseZipWriter::add_descriptor(const std::string& name, int fd, time_t time)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "%s: read source data for file \"%s\" failed\n", "zip_pack", name.c_str());
        return false;
    }
    // The buffer is sized once and reused by later entries.
    buffer_.resize(CHUNK);
    // The size comes from fstat and is declared before any data is read. pread reads from offset 0
    // whatever the descriptor's position.
    return add(name, static_cast<uint64_t>(st.st_size), time, [this, fd, &name](const Take& take) {
        off_t offset = 0;
        for (;;) {
            ssize_t n = pread(fd, buffer_.data(), buffer_.size(), offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                fprintf(stderr, "%s: read source data for file \"%s\" failed\n", "zip_pack", name.c_str());
                return false;
            }
            if (n == 0)
                return true;
            if (!take(buffer_.data(), static_cast<size_t>(n)))
                return false;
            offset += n;
        }
    });
}

bool ReleaseZipWriter::add_bytes(const std::string& name, std::string_view bytes, time_t time)
{
    return add(name, bytes.size(), time, [bytes](const Take& take) {
        // An empty entry hands nothing over.
        return bytes.empty() || take(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    });
}

bool ReleaseZipWriter::finish()
{
    if (!writer_) {
        fprintf(stderr, "%s: open file with fd \"%d\" failed\n", "zip_pack", out_);
        return false;
    }
    if (int32_t code = writer_->Finish(); code != 0) {
        fprintf(stderr, "%s: finish archive failed: %s\n", "zip_pack", reason(code).c_str());
        return false;
    }
    // The ZipWriter writes through the stream, so it is reset before the stream closes. fclose
    // flushes what is still buffered, so a failure there is a write failure.
    writer_.reset();
    if (fclose(file_.release()) != 0) {
        fprintf(stderr, "%s: write file with fd \"%d\" failed: %s\n", "zip_pack", out_, strerror(errno));
        return false;
    }
    return true;
}
