// The package's partition table as the host reads it: the `PartitionInfo`
// array of the init event.
#pragma once

#include "formats/partition_table.h"

#include <json/json.h>

// Name and type up to their first NUL, numbers as integers with -1 for unset
// values.
Json::Value partition_table_to_json(const PartitionTable& table);
