// The LZMA file tool on a descriptor: the image kind "lzma" and the firmware
// stream's pieces. Safe on several threads at once (each call's streams and
// encoder are its own).
#pragma once

// Compresses the file of `in` (rewound first) into `out`; false when the
// tool fails.
bool release_lzma_compress(int in, int out);
