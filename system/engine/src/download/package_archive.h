// The open zip archive of the release package (internal to the package code).
#pragma once

#include "download/package.h"

#include <cstdint>
#include <string>

// Opens the package file, or with an empty path the memory block; closes an
// archive that is still open first. False after its own log line.
bool archive_open(const std::string& path, uintptr_t address, uint64_t size);
// Closes the archive if it is open.
void archive_close();
bool archive_is_open();

// Finds an entry; a damaged one (headers that disagree, or one the zip
// reader refuses: its method or declared sizes) gets a log line.
enum class EntryLookup { FOUND, MISSING, DAMAGED };
EntryLookup archive_find(const std::string& name, PackageEntry& entry);
// The uncompressed size of an entry that archive_find finds, without log
// lines: false when it is missing or damaged.
bool archive_entry_size(const std::string& name, uint64_t& size);

// Extracts a small entry (at most `limit` bytes) as text. `found` tells a
// missing entry from a failed one. False after the log lines of the
// extraction.
bool archive_read_text(const std::string& name, uint64_t limit, std::string& text, bool& found);
