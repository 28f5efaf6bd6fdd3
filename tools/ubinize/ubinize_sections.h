// Turning one INI section into a UBI volume description.
#pragma once

#include "ubinize/iniparser.h"
#include "ubinize/libubigen.h"

#include <string>

struct UbinizeSection {
    UbigenVolInfo vi;
    std::string image;         // descriptor text of the contents, empty for none
    long long image_size = 0;  // its size from the file status
};

// False for a section whose mode is not "ubi" (it describes no volume);
// unwinds with UbiFailure after the message of a bad section.
bool read_section(const IniDictionary& ini, const UbigenInfo& ui, const std::string& name,
                  bool verbose, UbinizeSection& section);
