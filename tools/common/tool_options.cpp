/*
 * Serialises tool runs on one process-wide mutex held by ToolRun, which also gives getopt_long a
 * null-terminated copy of argv that it may permute. reset_option_parser readies the parser for a
 * run. report_option_error rebuilds the diagnostic the parser would have printed, from optind and
 * optopt as getopt_long left them.
 */
#include "common/tool_options.h"

#include <cstdio>
#include <cstring>

namespace {

std::mutex& tool_mutex()
{
    static std::mutex mutex;
    return mutex;
}

bool short_takes_argument(const char* short_options, int c)
{
    // A c of 0 or below is refused, since strchr with 0 would match the terminator.
    const char* found = c > 0 ? strchr(short_options, c) : nullptr;
    return found && found[1] == ':';
}

// The option a name or an unambiguous abbreviation of it stands for.
const option* find_long(const option* long_options, const char* name, size_t length)
{
    // An exact name wins at once; otherwise only a single prefix match counts. For example, "for"
    // among "force" and "format" gives null.
    const option* found = nullptr;
    int matches = 0;
    for (const option* o = long_options; o && o->name; ++o) {
        if (strncmp(o->name, name, length) != 0)
            continue;
        if (o->name[length] == '\0')
            return o;
        found = o;
        ++matches;
    }
    return matches == 1 ? found : nullptr;
}

int prefix_matches(const option* long_options, const char* name, size_t length)
{
    int count = 0;
    for (const option* o = long_options; o && o->name; ++o)
        count += strncmp(o->name, name, length) == 0 ? 1 : 0;
    return count;
}

}  // namespace

ToolRun::ToolRun(int argc, char** argv) : lock_(tool_mutex())
{
    args_.assign(argv, argv + (argc > 0 ? argc : 0));
    args_.push_back(nullptr);
}

void reset_option_parser()
{
    optarg = nullptr;
    optopt = 0;
    // With GNU getopt, optind 0 also resets its internal scanning state, not just the index.
    optind = 0;
    opterr = 0;
}

void report_option_error(char** argv, int index_before, const char* short_options,
                         const option* long_options)
{
    const char* program = argv[0];
    if (index_before < 1)
        index_before = 1;
    // Inside a cluster of short options the index does not move.
    const char* element = optind > index_before ? argv[optind - 1] : nullptr;
    if (element && strncmp(element, "--", 2) == 0) {
        const char* name = element + 2;
        const char* equals = strchr(name, '=');
        size_t length = equals ? static_cast<size_t>(equals - name) : strlen(name);
        const option* known = find_long(long_options, name, length);
        // optopt 0 means the name matched no option or several; otherwise optopt holds the val of
        // a known option whose argument was wrong.
        if (optopt == 0 && prefix_matches(long_options, name, length) > 1)
            fprintf(stderr, "%s: option '--%.*s' is ambiguous\n", program,
                    static_cast<int>(length), name);
        else if (optopt == 0)
            fprintf(stderr, "%s: unrecognized option '%s'\n", program, element);
        else if (equals && known && known->has_arg == no_argument)
            fprintf(stderr, "%s: option '--%.*s' doesn't allow an argument\n", program,
                    static_cast<int>(length), name);
        else
            fprintf(stderr, "%s: option '--%.*s' requires an argument\n", program,
                    static_cast<int>(length), name);
        return;
    }
    if (short_takes_argument(short_options, optopt))
        fprintf(stderr, "%s: option requires an argument -- '%c'\n", program, optopt);
    else
        fprintf(stderr, "%s: invalid option -- '%c'\n", program, optopt);
}
