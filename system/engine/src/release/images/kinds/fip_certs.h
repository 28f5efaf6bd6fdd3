// The FIP members the generator knows: each member id's image option, the
// certificates of its chain of trust, and its UUID.
#pragma once

#include <string>

struct FipCertsRow {
    const char* id;
    const char* option;
    const char* cot[3];  // certificate options; unused slots null
    const char* uuid;
};

// The row of a member id, or null.
const FipCertsRow* fip_certs_config(const std::string& id);
