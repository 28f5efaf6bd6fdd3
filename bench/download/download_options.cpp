/*
 * Binds each bench_download flag to its DownloadOptions field through an OptionParser, and
 * resolves how many reader threads to use. Fields keep their defaults for any flag not given.
 */
#include "download_options.h"

#include "bench_options.h"

#include <algorithm>
#include <thread>

bool parse_download_options(int argc, char** argv, DownloadOptions& options)
{
    OptionParser parser;
    parser.number("--size", options.size_mib, "MiB");
    parser.number("--devices", options.devices);
    parser.number("--multi-size", options.multi_size_mib, "MiB");
    parser.number("--memory-size", options.memory_size_mib, "MiB");
    parser.number("--memory-devices", options.memory_devices);
    parser.number("--batches", options.batches);
    parser.number("--chunk", options.chunk_mib, "MiB");
    parser.number("--repeat", options.repeats);
    parser.number("--readers", options.readers);
    // These flags set their fields to false, turning off a part that is on by default.
    parser.flag("--no-scale", options.scale, false);
    parser.flag("--no-memory", options.memory, false);
    parser.text("--loop-library", options.loop_library, "PATH");
    // The child-mode flags are registered after this call; they are the modes that child_command
    // puts on the child's command line.
    parser.internal();
    parser.flag("--memory-child", options.memory_child);
    parser.flag("--batch-child", options.batch_child);
    parser.flag("--many-child", options.many_child);
    return parser.parse(argc, argv);
}

int reader_count(const DownloadOptions& options)
{
    if (options.readers > 0)
        return options.readers;
    // hardware_concurrency may return 0 when the count is unknown; the max with 1 keeps at least
    // one reader.
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}
