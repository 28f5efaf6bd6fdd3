// The INI reader of ubinize and the reading of its sections into volumes.
#include "ubinize/iniparser.h"
#include "ubinize/ubi_messages.h"
#include "ubinize/ubinize_sections.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!stream)
        return 0;
    IniDictionary ini;
    // Empty input is not loaded, and the stream is closed whether or not loading succeeded.
    bool loaded = size > 0 && ini.load(stream, "fuzz");
    fclose(stream);
    if (!loaded)
        return 0;
    UbigenInfo ui;
    ubigen_info_init(ui, 4096, 1, 1, 0, 1, 0);
    for (int i = 0; i < ini.section_count(); ++i) {
        UbinizeSection section;
        // A fresh section each time, and a UbiFailure from one section is caught, so the remaining
        // sections are still read.
        try {
            read_section(ini, ui, ini.section_name(i), false, section);
        } catch (const UbiFailure&) {
        }
    }
    return 0;
}
