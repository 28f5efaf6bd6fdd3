// The LZMA file decoder.
#include "lzma/lzma_codec.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A file of unknown size may ask for any dictionary; keep within the fuzzer's memory.
    if (size >= LZMA_FILE_HEADER_SIZE) {
        uint32_t dictionary = data[1] | data[2] << 8 | data[3] << 16 | uint32_t(data[4]) << 24;
        if (dictionary > (1u << 24))
            return 0;
    }
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    FILE* out = fopen("/dev/null", "wb");
    if (in && out)
        lzma_decompress_stream(in, out);
    if (in)
        fclose(in);
    if (out)
        fclose(out);
    return 0;
}
