// Encode and decode of link frames on random data, against memcpy of the
// same bytes in the same run.
#include "bench_support.h"
#include "link/smux_frame.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A multiple of 8, so the fill loop in main writes whole 8-byte words without running past the
// end; 64 MiB is 67108864 bytes.
constexpr size_t DATA_SIZE = 64 * 1024 * 1024;
constexpr size_t PAYLOAD = SMUX_FRAME_MAX;
constexpr int ROUNDS = 5;

// Cuts the input into chunks of PAYLOAD bytes, the last one shorter when the size is not a
// multiple, and appends each encoded frame at the running offset; out is never resized, so the
// caller must size it for the worst case.
size_t encode_all(const std::vector<uint8_t>& in, std::vector<uint8_t>& out)
{
    size_t written = 0;
    for (size_t offset = 0; offset < in.size(); offset += PAYLOAD) {
        size_t n = std::min(PAYLOAD, in.size() - offset);
        written += smux_encode(out.data() + written, 4, in.data() + offset, n);
    }
    return written;
}

// One decoder carries its state across the calls of this pass; only calls that finish a frame copy
// its payload out, and every call advances by the bytes it reports used.
size_t decode_all(const uint8_t* bytes, size_t count, std::vector<uint8_t>& out)
{
    SmuxDecoder decoder;
    size_t produced = 0;
    size_t i = 0;
    while (i < count) {
        size_t used = 0;
        SmuxFrame frame{};
        if (smux_decode(decoder, bytes + i, count - i, used, frame) == SMUX_FRAME_DONE) {
            memcpy(out.data() + produced, frame.payload, frame.length);
            produced += frame.length;
        }
        i += used;
    }
    return produced;
}

}  // namespace

int main()
{
    std::vector<uint8_t> data(DATA_SIZE);
    // A fixed seed gives every run the same data.
    std::mt19937_64 random(42);
    for (size_t i = 0; i < DATA_SIZE; i += 8) {
        uint64_t word = random();
        memcpy(data.data() + i, &word, 8);
    }
    // Room for one worst-case frame per full chunk, plus one more for a shorter last chunk.
    std::vector<uint8_t> encoded(smux_encoded_bound(PAYLOAD) * (DATA_SIZE / PAYLOAD + 1));
    std::vector<uint8_t> decoded(DATA_SIZE);
    std::vector<uint8_t> copy(DATA_SIZE);

    // Start high so the first round's time always replaces them.
    double best_copy = 1e9;
    double best_encode = 1e9;
    double best_decode = 1e9;
    size_t encoded_size = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        Clock::time_point start = Clock::now();
        memcpy(copy.data(), data.data(), DATA_SIZE);
        best_copy = std::min(best_copy, seconds_since(start));

        start = Clock::now();
        encoded_size = encode_all(data, encoded);
        best_encode = std::min(best_encode, seconds_since(start));

        start = Clock::now();
        size_t produced = decode_all(encoded.data(), encoded_size, decoded);
        best_decode = std::min(best_decode, seconds_since(start));
        // Every round checks the round trip and stops before printing any figure if it fails.
        if (produced != DATA_SIZE || memcmp(decoded.data(), data.data(), DATA_SIZE) != 0) {
            fprintf(stderr, "bench_framing: decoded bytes differ\n");
            return 1;
        }
    }
    double gb = DATA_SIZE / 1e9;
    // The two best times may come from different rounds.
    double both = best_encode + best_decode;
    printf("bench_framing: %zu MiB random data, frames of %zu bytes, best of %d\n",
           DATA_SIZE >> 20, PAYLOAD, ROUNDS);
    printf("  memcpy          %7.2f GB/s\n", gb / best_copy);
    printf("  encode          %7.2f GB/s  (%.2f x memcpy time)\n", gb / best_encode,
           best_encode / best_copy);
    printf("  decode          %7.2f GB/s  (%.2f x memcpy time)\n", gb / best_decode,
           best_decode / best_copy);
    printf("  encode + decode %7.2f GB/s  (%.2f x memcpy time; target >= 1 GB/s)\n", gb / both,
           both / best_copy);
    return 0;
}
