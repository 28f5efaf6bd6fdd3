/*
 * Implements the host side of the fastboot protocol. A command is written, then replies are read
 * in a loop that prints INFO lines and forwards PROG values until OKAY, FAIL or DATA arrives.
 * Downloads announce their size with "download:", require the device to echo that exact size,
 * write the data, then read the closing reply. File downloads are read with pread through a
 * per-thread mapped window, and sparse downloads pass through fastboot_sparse_write, which
 * collects bytes into 1024-byte blocks in a per-thread buffer that fastboot_download_sparse resets
 * before sending and flushes after. Transport and read failures close the transport; a FAIL reply
 * leaves it open.
 */
#include "fastboot/fastboot.h"

#include "fastboot/util.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t SPARSE_BLOCK = 1024;
// Images are read from their files a window at a time into one buffer per
// thread, which stays mapped and warm: mapping the file itself costs page
// faults on every window, on some virtual machines far more than the read.
constexpr size_t READ_WINDOW = 256 << 10;

// The calling thread's window, mapped apart from the heap at its first use
// and unmapped when the thread ends; null when it cannot be mapped.
class ReadWindow {
public:
    ReadWindow() = default;
    ReadWindow(const ReadWindow&) = delete;
    ReadWindow& operator=(const ReadWindow&) = delete;
    ~ReadWindow()
    {
        if (bytes_)
            munmap(bytes_, READ_WINDOW);
    }
    uint8_t* bytes()
    {
        if (!bytes_) {
            // Mapped on first use only, so a thread that never reads a file maps nothing; a failed
            // map leaves bytes_ null, and the next call tries again.
            void* mapped = mmap(nullptr, READ_WINDOW, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            bytes_ = mapped == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapped);
        }
        return bytes_;
    }

private:
    uint8_t* bytes_ = nullptr;
};
thread_local ReadWindow read_window;

struct TransportBuffer {
    // Holds bytes of a sparse download that do not yet fill a whole block; fill is how many of
    // them are valid.
    uint8_t data[SPARSE_BLOCK];
    uint32_t fill = 0;
};
thread_local TransportBuffer transport_buf;

uint32_t bulk(const Transport& transport, uint32_t length)
{
    // On a USB link the mark is ORed into the length; fastboot_write_data strips it again before
    // comparing the count written.
    return transport.context.usb_link ? (length | TRANSPORT_BULK_MARK) : length;
}

// The transport's own reason for its failure, else the C library's text.
std::string io_reason(const Transport& transport)
{
    // errno is read before transport.failure() runs, so whatever that call does to errno cannot
    // change the reason.
    int error = errno;
    std::string reason = transport.failure();
    return reason.empty() ? strerror(error) : reason;
}

int64_t fail_closed(Transport& transport)
{
    transport.close();
    return -1;
}

void report_progress(const Transport& transport, const char* text)
{
    // Accepts a whole decimal or 0x-prefixed hex number from 0 to 100: "0x32" reports 50, while
    // "50%", "" and "101" are ignored.
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, hex ? 16 : 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < 0 || value > 100)
        return;
    if (transport.context.progress)
        transport.context.progress(static_cast<int>(value));
}

int64_t parse_data_size(const char* text)
{
    // The DATA size is hex: "00001000" gives 4096. A negative or overlarge value becomes
    // INT32_MAX, which then fails the caller's size check against any smaller expected size.
    long long value = strtoll(text, nullptr, 16);
    if (value < 0 || value > INT32_MAX)
        return INT32_MAX;
    return value;
}

// The download commands must be answered with exactly the size they announce.
int expect_data_phase(Transport& transport, uint64_t size)
{
    char command[32];
    // The size goes out as eight hex digits, for example 4096 as "download:00001000".
    snprintf(command, sizeof command, "download:%08llx", static_cast<unsigned long long>(size));
    int64_t announced = fastboot_send_command(transport, command, static_cast<int64_t>(size), nullptr);
    if (announced < 0)
        return -1;
    if (static_cast<uint64_t>(announced) != size) {
        fastboot_set_error("data size mismatch (%lld, expected %llu)", static_cast<long long>(announced),
                           static_cast<unsigned long long>(size));
        fail_closed(transport);
        return -1;
    }
    return 0;
}

int finish(Transport& transport)
{
    // An expected size of 0 makes a DATA reply here an unknown status, which closes the transport.
    return fastboot_read_response(transport, 0, nullptr) < 0 ? -1 : 0;
}

// A file too short fails before the download command, not part-way through
// the data phase, with the error `what`.
bool file_holds(int fd, int64_t end, const char* what)
{
    struct stat file {};
    // A file shorter than the bytes to send gives EIO; for example, 1000 bytes with end 1024
    // fails.
    int error = fstat(fd, &file) != 0 ? errno : file.st_size < end ? EIO : 0;
    if (error != 0)
        fastboot_set_error("%s (%s)", what, strerror(error));
    return error == 0;
}

// Hands the file's bytes [offset, offset + length) to `send` one read window
// at a time. The data phase has begun: a window that cannot be read ends the
// transport, with the error `what` and the reason.
template <typename Send>
int send_from_file(Transport& transport, int fd, int64_t offset, int64_t length, const char* what, Send send)
{
    uint8_t* window = read_window.bytes();
    // Without a window nothing is read, and the ENOMEM error ends the transport.
    int error = window ? 0 : ENOMEM;
    for (int64_t sent = 0; error == 0 && sent < length;) {
        auto n = static_cast<size_t>(std::min<int64_t>(length - sent, READ_WINDOW));
        // pread leaves the descriptor's position unchanged, which is why fastboot_download_fd
        // sends from offset 0 whatever the position is.
        ssize_t got = pread(fd, window, n, offset + sent);
        if (got == static_cast<ssize_t>(n)) {
            if (send(static_cast<const uint8_t*>(window), n) < 0)
                return -1;
            sent += static_cast<int64_t>(n);
        } else if (got >= 0 || errno != EINTR) {
            error = got < 0 ? errno : EIO;
        }
    }
    if (error == 0)
        return 0;
    fastboot_set_error("%s (%s)", what, strerror(error));
    return static_cast<int>(fail_closed(transport));
}

}  // namespace

int64_t fastboot_send_command(Transport& transport, const std::string& command,
                              int64_t expected_size, std::string* answer)
{
    // A command longer than FASTBOOT_COMMAND_MAX is refused before anything is written, so the
    // transport stays open.
    if (command.size() > FASTBOOT_COMMAND_MAX) {
        fastboot_set_error("command too large (%zu)", command.size());
        return -1;
    }
    if (answer)
        answer->clear();
    int32_t written = transport.write(command.data(), static_cast<uint32_t>(command.size()));
    if (written != static_cast<int32_t>(command.size())) {
        fastboot_set_error("command write failed (%s)", io_reason(transport).c_str());
        return fail_closed(transport);
    }
    return fastboot_read_response(transport, expected_size, answer);
}

int64_t fastboot_read_response(Transport& transport, int64_t expected_size, std::string* answer)
{
    for (;;) {
        // One byte beyond the largest reply holds the terminator, so the text after the four-byte
        // status is a C string.
        char reply[FASTBOOT_REPLY_MAX + 1];
        int32_t count = transport.read(reply, FASTBOOT_REPLY_MAX);
        if (count < 0) {
            fastboot_set_error("status read failed (%s)", io_reason(transport).c_str());
            return fail_closed(transport);
        }
        // Every reply starts with a four-character status; anything shorter cannot be parsed and
        // ends the transport.
        if (count < 4) {
            fastboot_set_error("status malformed (%d bytes)", count);
            return fail_closed(transport);
        }
        count = std::min<int32_t>(count, FASTBOOT_REPLY_MAX);
        reply[count] = '\0';
        const char* text = reply + 4;
        if (memcmp(reply, "INFO", 4) == 0) {
            fprintf(stderr, "(flasher) %s\n", text);
            continue;
        }
        if (memcmp(reply, "PROG", 4) == 0) {
            report_progress(transport, text);
            continue;
        }
        if (memcmp(reply, "OKAY", 4) == 0) {
            if (answer)
                *answer = text;
            return 0;
        }
        if (memcmp(reply, "FAIL", 4) == 0) {
            if (*text == '\0')
                fastboot_set_error("remote failure");
            else
                fastboot_set_error("remote: %s", text);
            return -1;
        }
        // DATA is taken only when the caller expects a data phase; otherwise it falls through to
        // an unknown status.
        if (memcmp(reply, "DATA", 4) == 0 && expected_size != 0) {
            int64_t size = parse_data_size(text);
            if (size > expected_size) {
                fastboot_set_error("data size too large (%d)", static_cast<int>(size));
                return fail_closed(transport);
            }
            return size;
        }
        fastboot_set_error("unknown status code");
        return fail_closed(transport);
    }
}

int64_t fastboot_write_data(Transport& transport, const void* data, uint32_t length)
{
    int32_t written = transport.write(data, length);
    if (written < 0) {
        fastboot_set_error("data write failure (%s)", io_reason(transport).c_str());
        return fail_closed(transport);
    }
    // The transport reports bytes without the bulk mark, so the mark is cleared from the length
    // before comparing.
    if (static_cast<uint32_t>(written) != (length & ~TRANSPORT_BULK_MARK)) {
        fastboot_set_error("data write failure (short transfer)");
        return fail_closed(transport);
    }
    return written;
}

int fastboot_command(Transport& transport, const std::string& command)
{
    return fastboot_send_command(transport, command, 0, nullptr) < 0 ? -1 : 0;
}

int fastboot_query(Transport& transport, const std::string& command, std::string& answer)
{
    return fastboot_send_command(transport, command, 0, &answer) < 0 ? -1 : 0;
}

bool fastboot_getvar(Transport& transport, const std::string& name, std::string& answer)
{
    return fastboot_query(transport, "getvar:" + name, answer) == 0;
}

int fastboot_download(Transport& transport, const void* data, uint64_t size)
{
    // Sizes from 1 up to half of UINT32_MAX are allowed, since the length is passed as a uint32_t.
    if (size == 0 || size > UINT32_MAX >> 1)
        return -1;
    if (expect_data_phase(transport, size) < 0)
        return -1;
    if (fastboot_write_data(transport, data, static_cast<uint32_t>(size)) < 0)
        return -1;
    return finish(transport);
}

int fastboot_download_fd(Transport& transport, int fd, uint64_t size)
{
    // The file is checked before the download command is sent, so a short file fails without
    // starting a data phase.
    if (!file_holds(fd, static_cast<int64_t>(size), "cannot read image") ||
        expect_data_phase(transport, size) < 0)
        return -1;
    auto write = [&](const uint8_t* bytes, size_t n) {
        return fastboot_write_data(transport, bytes, static_cast<uint32_t>(n)) < 0 ? -1 : 0;
    };
    if (send_from_file(transport, fd, 0, static_cast<int64_t>(size), "cannot read image", write) < 0)
        return -1;
    return finish(transport);
}

int fastboot_sparse_write(Transport& transport, const void* data, size_t length)
{
    auto* bytes = static_cast<const uint8_t*>(data);
    TransportBuffer& buffer = transport_buf;
    // First tops up a partly filled block. For example, with 1000 bytes waiting, a 100-byte write
    // sends one 1024-byte block and leaves 76 bytes waiting.
    if (buffer.fill > 0) {
        size_t take = std::min<size_t>(length, SPARSE_BLOCK - buffer.fill);
        memcpy(buffer.data + buffer.fill, bytes, take);
        buffer.fill += static_cast<uint32_t>(take);
        bytes += take;
        length -= take;
        if (buffer.fill < SPARSE_BLOCK)
            return 0;
        if (fastboot_write_data(transport, buffer.data, bulk(transport, SPARSE_BLOCK)) != SPARSE_BLOCK)
            return -1;
        buffer.fill = 0;
    }
    // A remainder of up to one whole block waits, even exactly 1024 bytes; it goes out on the next
    // call or in the final flush of fastboot_download_sparse.
    if (length <= SPARSE_BLOCK) {
        memcpy(buffer.data, bytes, length);
        buffer.fill = static_cast<uint32_t>(length);
        return 0;
    }
    // Large writes go on directly, in pieces below the bulk mark.
    while (length > SPARSE_BLOCK) {
        // Sends whole blocks, at most one read window at a time: 5000 bytes send 4096 and keep
        // 904, and 300,000 send 262,144, then 36,864, and keep 992.
        size_t direct = std::min<size_t>(length / SPARSE_BLOCK * SPARSE_BLOCK, READ_WINDOW);
        if (fastboot_write_data(transport, bytes, bulk(transport, static_cast<uint32_t>(direct))) !=
            static_cast<int64_t>(direct))
            return -1;
        bytes += direct;
        length -= direct;
    }
    memcpy(buffer.data, bytes, length);
    buffer.fill = static_cast<uint32_t>(length);
    return 0;
}

int fastboot_download_sparse(Transport& transport, int fd, int64_t offset, int64_t length)
{
    // The length must be from 1 to INT32_MAX, so it fits the announced size and the transport's
    // lengths.
    if (length <= 0 || length > INT32_MAX) {
        fastboot_set_error("sparse image has no valid length (%lld)", static_cast<long long>(length));
        return -1;
    }
    if (!file_holds(fd, offset + length, "sparse image read failed"))
        return -1;
    // Any bytes left over from an earlier download on this thread are dropped before the new data
    // phase begins.
    transport_buf.fill = 0;
    if (expect_data_phase(transport, static_cast<uint64_t>(length)) < 0)
        return -1;
    auto write = [&](const uint8_t* bytes, size_t n) { return fastboot_sparse_write(transport, bytes, n); };
    if (send_from_file(transport, fd, offset, length, "sparse image read failed", write) < 0) {
        // Cleared on failure too, so a failed download leaves no bytes waiting for the next one.
        transport_buf.fill = 0;
        return -1;
    }
    // The last partial block is sent now; it may be shorter than 1024 bytes.
    if (transport_buf.fill > 0) {
        uint32_t fill = transport_buf.fill;
        transport_buf.fill = 0;
        if (fastboot_write_data(transport, transport_buf.data, bulk(transport, fill)) != fill)
            return -1;
    }
    return finish(transport);
}

int fastboot_upload(Transport& transport, void* buffer, uint32_t capacity, uint32_t* received)
{
    if (received)
        *received = 0;
    int64_t size = fastboot_send_command(transport, "upload", capacity, nullptr);
    // A negative size is a failure already reported; a size of 0 is returned as 0, meaning the
    // device sent nothing.
    if (size <= 0) {
        if (size == 0)
            fastboot_set_error("command start failed (%s)", strerror(errno));
        return static_cast<int>(size);
    }
    // Reads up to FASTBOOT_UPLOAD_ROOM bytes past the announced count, as far as the buffer
    // allows, so extra bytes are caught as too much data: announced 100 with capacity 4096 reads
    // up to 2100.
    auto length = static_cast<uint32_t>(std::min<int64_t>(capacity, size + FASTBOOT_UPLOAD_ROOM));
    int32_t count = transport.read(buffer, length);
    if (count < 0) {
        fastboot_set_error("data read failure (%s)", io_reason(transport).c_str());
        return static_cast<int>(fail_closed(transport));
    }
    if (count > size) {
        fastboot_set_error("data read failure (%s)", TRANSPORT_TOO_MUCH_DATA);
        return static_cast<int>(fail_closed(transport));
    }
    // Fewer bytes than announced fail the upload and end the transport.
    if (count != size) {
        fastboot_set_error("data read failure (short transfer)");
        return static_cast<int>(fail_closed(transport));
    }
    if (received)
        *received = static_cast<uint32_t>(count);
    return finish(transport);
}
