// A flash entry of a product or variant with its flash description.
#include "release/config/config_set.h"

#include "release/config/json.h"

#include <cstdio>

bool release_flash_entry(const ReleaseConfigSet& set, const Json::Value& entry, Json::Value& out)
{
    std::string wanted = release_text(entry, "flash");
    // A missing flash member reads as the empty text and matches the first flash file without a
    // name.
    const Json::Value* flash = release_find_named(set.flashes, "name", wanted, "flash file");
    if (!flash) {
        printf("error: flash config \"%s\" not found\n", wanted.c_str());
        return false;
    }
    // out is replaced whole: only those of the four members that are present and not null are
    // copied, then the full flash description.
    out = Json::Value(Json::objectValue);
    for (const char* member : {"name", "port", "gpio", "clk"})
        if (release_has(entry, member))
            out[member] = release_member(entry, member);
    out["flash"] = *flash;
    return true;
}
