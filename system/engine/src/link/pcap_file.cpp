/*
 * Writes a classic pcap capture. pcap_open builds the file under a temporary name and renames it
 * into place once it holds the header. pcap_write then appends one record per frame, and
 * pcap_close closes the stream.
 */
#include "link/pcap_file.h"

#include "core/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

struct FileHeader {
    uint32_t magic = PCAP_MAGIC;
    uint16_t version_major = 2;
    uint16_t version_minor = 4;
    int32_t zone = 0;
    uint32_t accuracy = 0;
    uint32_t snapshot_length = PCAP_SNAPSHOT_LENGTH;
    uint32_t link_type = PCAP_LINK_ETHERNET;
};

struct RecordHeader {
    uint32_t seconds;
    uint32_t microseconds;
    uint32_t captured_length;
    uint32_t original_length;
};

// Both headers are written as whole structs with one fwrite, so they must have no padding and must
// match the 24- and 16-byte pcap layouts.
static_assert(sizeof(FileHeader) == 24 && sizeof(RecordHeader) == 16);

}  // namespace

FILE* pcap_open(const char* path)
{
    // A new file under a private name, moved over the old one once it holds
    // its header: a reader of the earlier capture keeps it whole, and a
    // link at the path is replaced, not followed.
    std::string temporary = std::string(path) + ".XXXXXX";
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) {
        printf("Can't open dump file %s\n", path);
        return nullptr;
    }
    FILE* file = fdopen(fd.get(), "wb");
    if (!file) {
        fd.reset();
        unlink(temporary.c_str());
        printf("Can't open dump file %s\n", path);
        return nullptr;
    }
    fd.release();  // the stream closes it
    // Unbuffered, so each record is in the file as soon as pcap_write returns.
    setvbuf(file, nullptr, _IONBF, 0);
    FileHeader header;
    if (fwrite(&header, sizeof header, 1, file) != 1) {
        printf("Can't write to %s\n", path);
        fclose(file);
        unlink(temporary.c_str());
        return nullptr;
    }
    if (rename(temporary.c_str(), path) != 0) {
        printf("Can't open dump file %s\n", path);
        fclose(file);
        unlink(temporary.c_str());
        return nullptr;
    }
    return file;
}

bool pcap_write(FILE* file, const uint8_t* frame, size_t length)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    // Seconds are cut to 32 bits, and the captured and original lengths are equal because the
    // whole frame is always written.
    RecordHeader record{static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec),
                        static_cast<uint32_t>(length), static_cast<uint32_t>(length)};
    // A zero-length frame skips the second fwrite, which would return 0 for an empty item and
    // count as a failure.
    return fwrite(&record, sizeof record, 1, file) == 1 &&
           (length == 0 || fwrite(frame, length, 1, file) == 1);
}

void pcap_close(FILE* file)
{
    if (file)
        fclose(file);
}
