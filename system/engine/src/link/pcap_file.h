// The packet capture "ovrix.pcap": classic pcap of Ethernet frames, in the
// host's byte order with microsecond time stamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr uint32_t PCAP_MAGIC = 0xA1B2C3D4;
constexpr uint32_t PCAP_SNAPSHOT_LENGTH = 2048;
constexpr uint32_t PCAP_LINK_ETHERNET = 1;

// Creates the file afresh (owner read and write only) and writes its header;
// an earlier file of that name is replaced whole, never appended to or
// written through. Null after "Can't open dump file %s\n" or
// "Can't write to %s\n".
FILE* pcap_open(const char* path);
// One record with the current wall-clock time; false when the write failed.
bool pcap_write(FILE* file, const uint8_t* frame, size_t length);
void pcap_close(FILE* file);
