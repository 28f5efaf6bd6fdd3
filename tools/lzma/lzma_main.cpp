/*
 * Runs the LZMA tool: it checks the mode letter and the argument count, opens both streams from
 * descriptor texts and runs the chosen direction, turning every failure into exit code 1.
 */
#include "lzma/lzma_tool.h"

#include "lzma/lzma_codec.h"

#include <cerrno>
#include <cstring>

int lzma_file_open(UniqueFile& stream, const char* fd_text, bool write)
{
    stream = open_fd_stream(fd_text, write ? "wb+" : "rb");
    return stream ? 0 : (errno ? errno : EBADF);
}

int lzma_main(int argc, char** argv)
{
    if (argc == 1)
        return 0;
    if (argc != 4 || strlen(argv[1]) != 1 || !strchr("eEdD", argv[1][0]))
        return 1;
    bool compress = argv[1][0] == 'e' || argv[1][0] == 'E';

    UniqueFile in;
    UniqueFile out;
    // The output is opened only after the input opened.
    if (lzma_file_open(in, argv[2], false) != 0 || lzma_file_open(out, argv[3], true) != 0)
        return 1;
    bool ok = compress ? lzma_compress_stream(in.get(), out.get())
                       : lzma_decompress_stream(in.get(), out.get());
    // A write error may show only when the buffered rest is flushed.
    if (fclose(out.release()) != 0)
        ok = false;
    return ok ? 0 : 1;
}
