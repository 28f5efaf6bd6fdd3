// Cutting the partitions, and the images of private containers, out of the
// files that an upload read back from the device.
#pragma once

#include "download/upload_files.h"
#include "download/upload_table.h"

#include <vector>

// 0, or -1 after its message.
int upload_cut_partitions(Upload& upload, const std::vector<UploadEntry>& entries);
