// The LZMA file tool: "lzma" e|d <input descriptor> <output descriptor>.
#pragma once

#include <cstdio>

#include "common/tool_files.h"

// 0 on success and for the tool's name alone; 1 on every failure. Writes no
// message. Safe on several threads at once: a call's streams and encoder are
// its own.
int lzma_main(int argc, char** argv);

// Opens a stream on a duplicate of the descriptor the text names: "rb", or
// "wb+" when `write` is set. 0, or the error number.
int lzma_file_open(UniqueFile& stream, const char* fd_text, bool write);
