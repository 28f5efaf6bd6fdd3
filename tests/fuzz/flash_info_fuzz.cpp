// Bytes of any shape into the flash information reader: what it reads, the
// writer writes as an image that reads back the same.
#include "formats/flash_info.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FlashInfo info;
    std::string error;
    if (!flash_info_read(data, size, info, error))
        return 0;
    std::vector<uint8_t> written = flash_info_write(info);
    FlashInfo again;
    if (!flash_info_read(written.data(), written.size(), again, error) || again != info)
        __builtin_trap();
    return 0;
}
