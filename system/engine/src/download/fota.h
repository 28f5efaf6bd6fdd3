// The update list "fota.json": one object per update partition.
#pragma once

#include <json/json.h>

#include <string>

// Parses and checks the list: an array of objects, each with a text
// `partition`, an unsigned `start` and, when present, a text `image` (a root
// entry of the package). Other members are kept. On false `error` says why.
bool fota_list_read(const std::string& text, Json::Value& list, std::string& error);

// The stored form of a list: styled JSON text.
std::string fota_list_text(const Json::Value& list);
