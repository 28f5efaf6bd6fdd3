// The FIP reader of fiptool, and writing back what it read.
#include "fiptool/fip_images.h"
#include "fiptool/fip_log.h"
#include "fiptool/fip_pack.h"
#include "fiptool/fip_read.h"

#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FipImageList images;
    try {
        fip_parse(images, std::vector<uint8_t>(data, data + size), "fuzz");
        FILE* out = tmpfile();
        if (out) {
            fip_pack(images, out, "out", FipPackSettings());
            fclose(out);
        }
    } catch (const FipFailure&) {
    }
    return 0;
}
