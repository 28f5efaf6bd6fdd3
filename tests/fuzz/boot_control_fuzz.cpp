// Bytes of any shape into the boot control reader: what it reads, the writer
// writes as a block that reads back the same, with its CRC.
#include "formats/boot_control.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BootControl record;
    std::string error;
    if (!boot_control_read(data, size, record, error))
        return 0;
    std::vector<uint8_t> written = boot_control_write(record);
    BootControl again;
    if (!boot_control_read(written.data(), written.size(), again, error) || again.stored_crc != again.computed_crc)
        __builtin_trap();
    record.stored_crc = record.computed_crc = again.computed_crc;
    if (again != record)
        __builtin_trap();
    return 0;
}
