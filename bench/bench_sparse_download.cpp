// Throughput of a sparse download (a stored piece read in windows, 1024-byte
// staging, data writes) against a plain memcpy of the same bytes, measured in
// one run.
#include "bench_support.h"
#include "fastboot/fastboot.h"

#include <sparse/sparse.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Answers the download command and swallows the data into a buffer.
class SinkTransport : public Transport {
public:
    explicit SinkTransport(size_t capacity) : sink_(capacity) {}
    // Alternates replies on every call: first "DATA" with the announced size as eight hex digits,
    // then "OKAY".
    int32_t read(void* data, uint32_t length) override
    {
        int n = snprintf(static_cast<char*>(data), length, replied_ ? "OKAY" : "DATA%08zx", announced_);
        replied_ = !replied_;
        return n;
    }
    int32_t write(const void* data, uint32_t length) override
    {
        // The bulk mark bit is stripped off to get the byte count.
        uint32_t count = length & ~TRANSPORT_BULK_MARK;
        // Writes over 64 bytes count as data and are copied only if they fit; shorter writes are
        // commands, whose size is read as hex after a nine-character prefix such as fastboot's
        // "download:".
        if (count > 64 && filled_ + count <= sink_.size()) {
            memcpy(sink_.data() + filled_, data, count);
            filled_ += count;
        } else if (count <= 64) {
            announced_ = strtoull(static_cast<const char*>(data) + 9, nullptr, 16);
        }
        // The full count is reported even when data did not fit.
        return static_cast<int32_t>(count);
    }
    int32_t close() override { return 0; }
    int32_t send_disconnect() override { return 0; }
    void reset() { filled_ = 0; }

private:
    std::vector<uint8_t> sink_;
    size_t filled_ = 0;
    size_t announced_ = 0;
    bool replied_ = false;
};

}  // namespace

int main()
{
    constexpr size_t SIZE = 64 << 20;
    constexpr int ROUNDS = 8;
    std::vector<uint8_t> data(SIZE);
    std::mt19937 generator(1);
    for (auto& b : data)
        b = static_cast<uint8_t>(generator());
    // 4096-byte blocks with one data chunk covering all 64 MiB of random bytes, which has no runs
    // for the sparse format to skip.
    sparse_file* image = sparse_file_new(4096, SIZE);
    sparse_file_add_data(image, data.data(), SIZE, 0);
    // The stored length, with the sparse format and CRC chosen just as in the write below, so it
    // matches the bytes in the file.
    int64_t length = sparse_file_len(image, true, true);
    FILE* file = tmpfile();
    if (!file || sparse_file_write(image, fileno(file), false, true, true) != 0) {
        fprintf(stderr, "cannot store the sparse image\n");
        return 1;
    }
    sparse_file_destroy(image);

    SinkTransport transport(static_cast<size_t>(length));
    transport.context.usb_link = true;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < ROUNDS; ++i) {
        // Each round refills the sink from its start and sends the whole stored file from offset
        // 0.
        transport.reset();
        if (fastboot_download_sparse(transport, fileno(file), 0, length) != 0) {
            fprintf(stderr, "sparse download failed\n");
            return 1;
        }
    }
    double sparse_time = seconds_since(start);

    std::vector<uint8_t> copy(SIZE);
    start = Clock::now();
    for (int i = 0; i < ROUNDS; ++i)
        memcpy(copy.data(), data.data(), SIZE);
    double copy_time = seconds_since(start);
    fclose(file);

    // Both rates count image bytes, not the slightly longer stored length.
    double bytes = double(SIZE) * ROUNDS;
    printf("sparse download: %.0f MB/s\n", bytes / sparse_time / 1e6);
    printf("memcpy:          %.0f MB/s\n", bytes / copy_time / 1e6);
    // Sparse throughput as a share of memcpy's, e.g. 0.25 means a quarter of its speed.
    printf("ratio (sparse download / memcpy): %.2f\n", copy_time / sparse_time);
    return 0;
}
