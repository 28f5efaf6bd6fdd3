/*
 * Runs one fiptool invocation. run reads the global options only up to the command name, because
 * the leading "+" in the short options stops parsing at the first non-option. It then finds the
 * command and hands it the vector that starts at the command name, with a fresh image list.
 * fiptool_main turns FipFailure, bad_alloc and any other exception into the result 1.
 */
#include "fiptool/fiptool.h"

#include "common/tool_options.h"
#include "fiptool/fip_commands.h"
#include "fiptool/fip_log.h"
#include "fiptool/fip_usage.h"

#include <cstdio>
#include <new>

namespace {

int run(int argc, char** argv)
{
    // Verbosity is file-level state, so each run starts quiet and does not inherit an earlier
    // run's --verbose.
    fip_set_verbose(false);
    reset_option_parser();
    const char* short_options = "+v";
    const option long_options[] = {{"verbose", no_argument, nullptr, 'v'}, {nullptr, 0, nullptr, 0}};
    for (;;) {
        int before = optind;
        int c = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (c == -1)
            break;
        if (c == 'v') {
            fip_set_verbose(true);
        } else {
            // An unknown option is reported before the usage text; any other value also ends in
            // the usage text.
            if (c == '?')
                report_option_error(argv, before, short_options, long_options);
            fip_main_usage();
        }
    }
    if (optind >= argc)
        fip_main_usage();

    FipImageList images;
    const FipCommand* command = fip_find_command(argv[optind]);
    if (!command)
        fip_main_usage();
    // getopt_long skips the first element, so the command name in command_argv[0] plays the part
    // of a program name.
    int command_argc = argc - optind;
    char** command_argv = argv + optind;
    reset_option_parser();
    return command->run(images, command_argc, command_argv);
}

}  // namespace

int fiptool_main(int argc, char** argv)
{
    ToolRun tool(argc, argv);
    try {
        return run(tool.argc(), tool.argv());
    } catch (const FipFailure&) {
        return 1;
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "ERROR: %s\n", "malloc: out of memory");
        return 1;
    } catch (...) {
        return 1;
    }
}
