// A "partition" image adapted before a device takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Partition-table adaptation before a table is sent to a device: "cust"
// becomes "raw", a "BTPA" table rooted at "all" gains "external", the CRC is
// renewed. `magic` is the image's: a table's, FINF_MAGIC or 0 (any other
// image, left as it is). False, with `reason`, when the table cannot be
// adapted. Any thread.
bool adapt_partition_table(std::vector<uint8_t>& table, uint32_t& magic, std::string& reason);

// The same for the `size` bytes of the file `fd`, rewritten in place and left
// in `table`; its line when the table cannot be adapted. False with `reason`,
// or with errno set when the file cannot be read or written. The thread of
// the image cache's load (a download thread, or its load ahead).
bool adapt_partition_file(int fd, size_t size, std::vector<uint8_t>& table, uint32_t& magic, std::string& reason);
