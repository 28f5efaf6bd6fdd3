/*
 * Prints the usage text of the tool and of each command to standard output. Each text ends by
 * throwing FipFailure, so after any usage text the run returns 1. The lists of image options are
 * generated from fip_image_table, so they follow its rows and order.
 */
#include "fiptool/fip_usage.h"

#include "fiptool/fip_image_table.h"
#include "fiptool/fip_log.h"

#include <cstdio>

namespace {

// Shared by every usage function. Being noreturn, it lets them keep their noreturn declarations.
[[noreturn]] void fail()
{
    throw FipFailure();
}

// form receives the row's option, then its name; the create, update and unpack texts pad the
// option to 16 columns and show a FILENAME argument.
void image_lines(const char* form)
{
    for (const FipImageRow* row = fip_image_table; row->name; ++row)
        printf(form, row->option, row->name);
}

}  // namespace

// Printed when the global options are wrong, when no command follows them, or when the command
// name is unknown.
void fip_main_usage()
{
    printf("usage: fiptool [--verbose] <command> [<args>]\n");
    printf("Global options supported:\n");
    printf("  --verbose\tEnable verbose output for all commands.\n");
    printf("\n");
    printf("Commands supported:\n");
    printf("  info\t\tList images contained in FIP.\n");
    printf("  create\tCreate a new FIP with the given images.\n");
    printf("  update\tUpdate an existing FIP with the given images.\n");
    printf("  unpack\tUnpack images from FIP.\n");
    printf("  remove\tRemove images from FIP.\n");
    printf("  version\tShow fiptool version.\n");
    printf("  help\t\tShow help for given command.\n");
    fail();
}

void fip_info_usage()
{
    printf("fiptool info FIP_FILENAME\n");
    fail();
}

// Besides its own misuse, create's options and set_offset also print this text.
void fip_create_usage()
{
    printf("fiptool create [opts] FIP_FILENAME\n");
    printf("\n");
    printf("Options:\n");
    printf("  --align <value>\t\tEach image is aligned to <value> (default: 1).\n");
    printf("  --blob uuid=...,file=...\tAdd an image with the given UUID pointed to by file.\n");
    printf("  --offset uuid=...,offset=...\tSet offset address for an image with the given UUID.\n");
    printf("  --plat-toc-flags <value>\t16-bit platform specific flag field occupying bits "
           "32-47 in 64-bit ToC header.\n");
    printf("\n");
    printf("Specific images are packed with the following options:\n");
    image_lines("  --%-16s FILENAME\t%s\n");
    fail();
}

// The --out line replaces create's --offset line because update gives 'o' that meaning.
void fip_update_usage()
{
    printf("fiptool update [opts] FIP_FILENAME\n");
    printf("\n");
    printf("Options:\n");
    printf("  --align <value>\t\tEach image is aligned to <value> (default: 1).\n");
    printf("  --blob uuid=...,file=...\tAdd or replace an image with the given UUID pointed to "
           "by file.\n");
    printf("  --out FIP_FILENAME\t\tWrite the result to FIP_FILENAME instead.\n");
    printf("  --plat-toc-flags <value>\t16-bit platform specific flag field occupying bits "
           "32-47 in 64-bit ToC header.\n");
    printf("\n");
    printf("Specific images are packed with the following options:\n");
    image_lines("  --%-16s FILENAME\t%s\n");
    fail();
}

void fip_unpack_usage()
{
    printf("fiptool unpack [opts] FIP_FILENAME\n");
    printf("\n");
    printf("Options:\n");
    printf("  --blob uuid=...,file=...\tUnpack the image with the given UUID to file.\n");
    printf("  --force\t\t\tOverwrite output files that already exist.\n");
    printf("  --out <path>\t\t\tWrite the images into the folder <path>.\n");
    printf("\n");
    printf("Specific images are unpacked with the following options:\n");
    image_lines("  --%-16s FILENAME\t%s\n");
    fail();
}

void fip_remove_usage()
{
    printf("fiptool remove [opts] FIP_FILENAME\n");
    printf("\n");
    printf("Options:\n");
    printf("  --align <value>\tEach image is aligned to <value> (default: 1).\n");
    printf("  --blob uuid=...\tRemove the image with the given UUID.\n");
    printf("  --force\t\tOverwrite an output file that already exists.\n");
    printf("  --out FIP_FILENAME\tWrite the result to FIP_FILENAME instead.\n");
    printf("\n");
    printf("Specific images are removed with the following options:\n");
    // The remove form shows no FILENAME, since its image options name images and take no file.
    image_lines("  --%-16s\t%s\n");
    fail();
}

void fip_version_usage()
{
    printf("fiptool version\n");
    fail();
}
