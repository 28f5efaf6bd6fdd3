/*
 * Turns the ubinize command line into a UbinizeArgs. parse_ubinize_options starts from the
 * struct's defaults plus a random image sequence number, then applies each option as getopt_long
 * returns it. Each value is range-checked at once through the number helpers, which end the run
 * through ubi_fail on bad input. The cross-option rules (input file count, mandatory sizes,
 * divisibility, VID header position) are checked by check_settings only after the whole command
 * line has been read, because they depend on several options together.
 */
#include "ubinize/ubinize_options.h"

#include "common/tool_options.h"
#include "ubinize/libubigen.h"
#include "ubinize/ubi_messages.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

// Upper limit for the eraseblock size, 2 MiB, enforced in check_settings.
constexpr int MAX_PEB_SIZE = 0x200000;
constexpr const char* SHORT_OPTIONS = "o:p:m:s:O:e:x:Q:vhV";

const option LONG_OPTIONS[] = {
    {"output", required_argument, nullptr, 'o'},
    {"peb-size", required_argument, nullptr, 'p'},
    {"min-io-size", required_argument, nullptr, 'm'},
    {"sub-page-size", required_argument, nullptr, 's'},
    {"vid-hdr-offset", required_argument, nullptr, 'O'},
    {"erase-counter", required_argument, nullptr, 'e'},
    {"ubi-ver", required_argument, nullptr, 'x'},
    {"image-seq", required_argument, nullptr, 'Q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

const char* const DOC =
    "Usage: ubinize [options] <ini-file>\n\n"
    "Generate UBI images. An UBI image may contain one or more UBI volumes which\n"
    "have to be defined in the input configuration ini-file. The flash\n"
    "characteristics are defined via the command-line options.\n\n";

const char* const OPTIONS_HELP =
    "-o, --output=<file name>     output file name\n"
    "-p, --peb-size=<bytes>       size of the physical eraseblock of the flash\n"
    "                             this UBI image is created for in bytes,\n"
    "                             kilobytes (KiB), or megabytes (MiB)\n"
    "                             (mandatory parameter)\n"
    "-m, --min-io-size=<bytes>    minimum input/output unit size of the flash\n"
    "                             in bytes\n"
    "-s, --sub-page-size=<bytes>  minimum input/output unit used for UBI\n"
    "                             headers, e.g. sub-page size in case of NAND\n"
    "                             flash (equivalent to the minimum input/output\n"
    "                             unit size by default)\n"
    "-O, --vid-hdr-offset=<num>   offset if the VID header from start of the\n"
    "                             physical eraseblock (default is the next\n"
    "                             minimum I/O unit or sub-page after the EC\n"
    "                             header)\n"
    "-e, --erase-counter=<num>    the erase counter value to put to EC headers\n"
    "                             (default is 0)\n"
    "-x, --ubi-ver=<num>          UBI version number to put to EC headers\n"
    "                             (default is 1)\n"
    "-Q, --image-seq=<num>        32-bit UBI image sequence number to use\n"
    "                             (by default a random number is picked)\n"
    "-v, --verbose                be verbose\n"
    "-h, --help                   print help message\n"
    "-V, --version                print program version\n\n";

// One draw from std::random_device gives the default sequence number; a later -Q replaces it.
uint32_t random_image_seq()
{
    std::random_device source;
    return static_cast<uint32_t>(source());
}

// A number with its base taken from its prefix; false after a message.
bool get_number(const char* text, long long& value)
{
    char* end = nullptr;
    errno = 0;
    long long parsed = strtoll(text, &end, 0);
    // Rejects an empty string, trailing characters and out-of-range values, e.g. "12k" stops at
    // 'k' and fails, while "0x10" reads as 16.
    if (!*text || *end || errno) {
        fprintf(stderr, "%s: error!: %s: unable to parse the number '%s'\n", UBINIZE, "strtoul",
                text);
        return false;
    }
    value = parsed;
    return true;
}

int get_int_option(const char* text, long long low, long long high, const char* message)
{
    long long value = 0;
    // A parse failure and a value outside [low, high] both end in the same message naming the
    // given text.
    if (!get_number(text, value) || value < low || value > high)
        ubi_fail(message, text);
    return static_cast<int>(value);
}

int get_size_option(const char* text, const char* message)
{
    long long value = ubiutils_get_bytes(text);
    // The value <= 0 test covers both the -1 error result of ubiutils_get_bytes and an explicit
    // size of zero.
    if (value <= 0 || value > INT_MAX)
        ubi_fail(message, text);
    return static_cast<int>(value);
}

bool is_power_of_2(int value)
{
    // Clearing the lowest set bit leaves zero only for powers of two, e.g. 2048 & 2047 is 0, but
    // 1536 & 1535 is 1024.
    return value > 0 && (value & (value - 1)) == 0;
}

void open_output(UbinizeArgs& args, const char* text)
{
    // f_out is kept beside the descriptor so check_settings can tell whether -o was given.
    args.f_out = text;
    args.out_fd = dup_fd_text(text);
    if (!args.out_fd.valid())
        ubi_sys_fail("cannot open file \"%s\"", text);
}

void check_settings(int argc, char** argv, UbinizeArgs& args)
{
    // After getopt_long, optind points at the first operand, so exactly one operand must remain:
    // the INI file.
    if (optind == argc)
        ubi_fail("input configuration file was not specified (use -h for help)");
    if (optind != argc - 1)
        ubi_fail("more then one configuration file was specified (use -h for help)");
    args.f_in = argv[optind];
    // The -1 defaults of UbinizeArgs mark sizes that were never given.
    if (args.peb_size < 0)
        ubi_fail("physical eraseblock size was not specified (use -h for help)");
    if (args.peb_size > MAX_PEB_SIZE)
        ubi_fail("too high physical eraseblock size %d", args.peb_size);
    if (args.min_io_size < 0)
        ubi_fail("min. I/O unit size was not specified (use -h for help)");
    // The sub-page default must be filled in before the comparisons below, which divide by it.
    if (args.subpage_size < 0)
        args.subpage_size = args.min_io_size;
    if (args.subpage_size > args.min_io_size)
        ubi_fail("sub-page cannot be larger than min. I/O unit");
    // For example, -p 128KiB -m 2048 -s 512 passes, since 131072 is a multiple of 2048 and 2048 of
    // 512.
    if (args.peb_size % args.min_io_size)
        ubi_fail("physical eraseblock should be multiple of min. I/O units");
    if (args.min_io_size % args.subpage_size)
        ubi_fail("min. I/O unit should be multiple of sub-page size");
    if (!args.f_out)
        ubi_fail("output file was not specified (use -h for help)");
    // Zero means the offset was not given, so the range checks apply only to an explicit -O.
    if (args.vid_hdr_offs) {
        // Below the EC header's end the two headers would overlap.
        if (args.vid_hdr_offs < UBI_EC_HDR_SIZE ||
            args.vid_hdr_offs + UBI_VID_HDR_SIZE >= args.peb_size)
            ubi_fail("bad VID header position");
        if (args.vid_hdr_offs % 8)
            ubi_fail("VID header offset has to be multiple of min. I/O unit size");
    }
}

}  // namespace

// strtoll with base 0 accepts decimal, octal or hex digits. The suffix must follow the digits
// directly and match exactly, so "128KiB" gives 131072, while "128 KiB" or "128kib" is rejected.
// Negative numbers and text with no digits also return -1.
long long ubiutils_get_bytes(const char* text)
{
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 0);
    if (end == text || value < 0 || errno) {
        fprintf(stderr, "incorrect amount of bytes: \"%s\"\n", text);
        return -1;
    }
    if (*end) {
        long long multiplier = strcmp(end, "KiB") == 0   ? 1024LL
                               : strcmp(end, "MiB") == 0 ? 1024LL * 1024
                               : strcmp(end, "GiB") == 0 ? 1024LL * 1024 * 1024
                                                         : 0;
        if (!multiplier) {
            fprintf(stderr, "bad size specifier: \"%s\" - should be 'KiB', 'MiB' or 'GiB'\n", end);
            return -1;
        }
        // Checking against LLONG_MAX divided by the multiplier catches overflow before the
        // multiplication happens.
        if (value > LLONG_MAX / multiplier) {
            fprintf(stderr, "incorrect amount of bytes: \"%s\"\n", text);
            return -1;
        }
        value *= multiplier;
    }
    return value;
}

OptionsResult parse_ubinize_options(int argc, char** argv, UbinizeArgs& args)
{
    // getopt keeps its position in globals, so the parser is reset before each parse, and the args
    // are reset to their defaults.
    reset_option_parser();
    args = UbinizeArgs();
    args.image_seq = random_image_seq();
    for (;;) {
        // optind before the call lets report_option_error locate the argument that caused an
        // error.
        int before = optind;
        int c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'o':
            open_output(args, optarg);
            break;
        case 'p':
            args.peb_size = get_size_option(optarg, "bad physical eraseblock size: \"%s\"");
            break;
        case 'm':
            args.min_io_size = get_size_option(optarg, "bad min. I/O unit size: \"%s\"");
            // The power-of-two rules for -m and -s are applied as each option is seen. The
            // relations between sizes are left to check_settings.
            if (!is_power_of_2(args.min_io_size))
                ubi_fail("min. I/O unit size should be power of 2");
            break;
        case 's':
            args.subpage_size = get_size_option(optarg, "bad sub-page size: \"%s\"");
            if (!is_power_of_2(args.subpage_size))
                ubi_fail("sub-page size should be power of 2");
            break;
        case 'O':
            args.vid_hdr_offs = get_int_option(optarg, 0, INT_MAX, "bad VID header offset: \"%s\"");
            break;
        case 'e':
            args.ec = get_int_option(optarg, 0, INT_MAX, "bad erase counter value: \"%s\"");
            break;
        case 'x':
            args.ubi_ver = get_int_option(optarg, 0, 255, "bad UBI version: \"%s\"");
            break;
        case 'Q':
            // The range reaches from INT_MIN up to UINT32_MAX, and the result is cast to 32 bits.
            args.image_seq = static_cast<uint32_t>(
                get_int_option(optarg, INT_MIN, UINT32_MAX, "bad UBI image sequence number: \"%s\""));
            break;
        case 'v':
            args.verbose = true;
            break;
        case 'h':
            printf("%s%s", DOC, OPTIONS_HELP);
            printf("For more information see `man 8 %s`\n\n", UBINIZE);
            // Help and version return before check_settings, so they work without an input file or
            // sizes.
            return OptionsResult::done;
        case 'V':
            printf("%s %s\n", UBINIZE, "2.1.0");
            return OptionsResult::done;
        default:
            report_option_error(argv, before, SHORT_OPTIONS, LONG_OPTIONS);
            fprintf(stderr, "%s", DOC);
            fprintf(stderr, "Use -h for help\n\n");
            return OptionsResult::failed;
        }
    }
    // Reached only after getopt_long has returned -1, so every option has already been applied.
    check_settings(argc, argv, args);
    return OptionsResult::run;
}
