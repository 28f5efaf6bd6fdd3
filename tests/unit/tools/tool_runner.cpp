// Runs one packaging tool in-process from the command line, for the checkers:
// tool_runner <tool> <args...>; the exit status is the entry function's result.
#include "fiptool/fiptool.h"
#include "lzma/lzma_tool.h"
#include "ubinize/ubinize.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: tool_runner fiptool|ubinize|lzma [args...]\n");
        return 2;
    }
    int (*entry)(int, char**) = strcmp(argv[1], "fiptool") == 0   ? fiptool_main
                                : strcmp(argv[1], "ubinize") == 0 ? ubinize_main
                                : strcmp(argv[1], "lzma") == 0    ? lzma_main
                                                                  : nullptr;
    if (!entry) {
        fprintf(stderr, "tool_runner: unknown tool %s\n", argv[1]);
        return 2;
    }
    // Results such as -1 leave the process as their low byte (255).
    return entry(argc - 1, argv + 1);
}
