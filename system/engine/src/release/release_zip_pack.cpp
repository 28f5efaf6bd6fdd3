#include "release/release_zip_pack.h"

#include "core/unique_fd.h"

#include <ziparchive/zip_writer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// Data moves through one buffer of this size, whatever the entry's size.
constexpr size_t CHUNK = 1 << 20;

bool entry_failed(const char* step, const std::string& name, int32_t code)
{
    fprintf(stderr, "%s: %s entry \"%s\" failed: %s\n", "zip_pack", step, name.c_str(),
            ZipWriter::ErrorCodeString(code));
    return false;
}

int32_t start_entry(ZipWriter& writer, const std::string& name, size_t flags, time_t time, uint32_t alignment)
{
    if (alignment == 0)
        return writer.StartEntryWithTime(name, flags, time);
    return writer.StartAlignedEntryWithTime(name, flags, time, alignment);
}

// The whole file of `fd`, from its first byte, into the started entry.
bool copy_data(ZipWriter& writer, const std::string& name, int fd, std::vector<uint8_t>& buffer)
{
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fprintf(stderr, "%s: read source data for file \"%s\" failed\n", "zip_pack", name.c_str());
            return false;
        }
        if (n == 0)
            return true;
        if (int32_t code = writer.WriteBytes(buffer.data(), static_cast<size_t>(n)); code != 0)
            return entry_failed("write", name, code);
        offset += n;
    }
}

time_t modification_time(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_mtime : 0;
}

bool pack_entries(ZipWriter& writer, const ZipSourceMap& map, bool compress, bool fixed_time, uint32_t alignment)
{
    std::vector<uint8_t> buffer(CHUNK);
    for (const auto& [name, source] : map.entries()) {
        bool directory = source.fd < 0;
        time_t time = fixed_time ? 0 : directory ? ::time(nullptr) : modification_time(source.fd);
        size_t flags = compress && !directory ? ZipWriter::kCompress : 0;
        if (int32_t code = start_entry(writer, name, flags, time, alignment); code != 0)
            return entry_failed("start", name, code);
        if (!directory && !copy_data(writer, name, source.fd, buffer))
            return false;
        if (int32_t code = writer.FinishEntry(); code != 0)
            return entry_failed("finish", name, code);
    }
    if (int32_t code = writer.Finish(); code != 0)
        return entry_failed("finish", "central directory", code);
    return true;
}

}  // namespace

ZipSourceMap::~ZipSourceMap()
{
    for (auto& [name, source] : entries_)
        release(source);
}

void ZipSourceMap::release(Source& source)
{
    if (source.owned && source.fd >= 0)
        close(source.fd);
    source = {};
}

void ZipSourceMap::add_file(const std::string& name, int fd, bool owned)
{
    Source& source = entries_[name];
    if (source.fd != fd)
        release(source);
    source = {fd, owned};
}

void ZipSourceMap::add_directory(const std::string& name)
{
    release(entries_[name]);
}

bool release_zip_pack(int out_fd, const ZipSourceMap& map, bool compress, bool fixed_time, uint32_t alignment)
{
    int copy = fcntl(out_fd, F_DUPFD_CLOEXEC, 0);
    UniqueFile out(copy >= 0 ? fdopen(copy, "wb") : nullptr);
    if (!out) {
        if (copy >= 0)
            close(copy);
        fprintf(stderr, "%s: open file with fd \"%d\" failed\n", "zip_pack", out_fd);
        return false;
    }
    bool ok;
    {
        ZipWriter writer(out.get());
        ok = pack_entries(writer, map, compress, fixed_time, alignment);
    }
    if (fclose(out.release()) != 0 && ok) {
        fprintf(stderr, "%s: write file with fd \"%d\" failed\n", "zip_pack", out_fd);
        ok = false;
    }
    return ok;
}
