// The CRC check of a sparse image as libsparse makes it on import, with
// libdeflate's CRC-32: libsparse imports without its own (bytewise) check.
#pragma once

// True when every CRC chunk of the sparse image in `fd` holds the CRC-32 of
// the expanded image before it (fill chunks over their whole length,
// don't-care blocks as zeros); an image without a CRC chunk holds. False, with
// errno set, for a CRC that does not hold, an image that sparse_header_check
// refuses (a chunk past the end of the file or of an unknown type among
// them), or data that cannot be read. Reads with pread; the offset is left as
// it was.
bool sparse_crc_holds(int fd);
