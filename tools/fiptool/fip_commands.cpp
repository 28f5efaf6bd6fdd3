// The command table and the commands that read a package by name.
#include "fiptool/fip_commands.h"

#include "common/tool_files.h"
#include "common/tool_options.h"
#include "fiptool/fip_log.h"
#include "fiptool/fip_options.h"
#include "fiptool/fip_pack.h"
#include "fiptool/fip_read.h"
#include "fiptool/fip_usage.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Lowercase hex of the SHA-256 of the data, two characters per byte and 64 in all; a hashing
// failure goes to fip_fatal.
std::string sha256_hex(const std::vector<uint8_t>& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr))
        fip_fatal("Failed to hash image");
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// argv[1] names the package, and fip_read fills the image list. Every descriptor holding an image
// prints one line such as name: offset=0x100, size=0x20, cmdline="--opt". Verbose mode adds the
// header and the hash.
int fip_info(FipImageList& images, int argc, char** argv)
{
    if (argc < 2)
        fip_info_usage();
    FipTocHeader header = fip_read(images, argv[1]);
    if (fip_verbose()) {
        printf("toc_header[name]: 0x%llX\n", static_cast<unsigned long long>(header.name));
        printf("toc_header[serial_number]: 0x%llX\n",
               static_cast<unsigned long long>(header.serial_number));
        printf("toc_header[flags]: 0x%llX\n", static_cast<unsigned long long>(header.flags));
    }
    for (auto& desc : images.all()) {
        if (!desc->image)
            continue;
        const FipTocEntry& toc = desc->image->toc;
        std::string line = desc->name;
        char numbers[128];
        snprintf(numbers, sizeof numbers, ": offset=0x%llX, size=0x%llX, cmdline=\"--",
                 static_cast<unsigned long long>(toc.offset),
                 static_cast<unsigned long long>(toc.size));
        line += numbers + desc->option + "\"";
        if (fip_verbose())
            line += ", sha256=" + sha256_hex(desc->image->buffer);
        printf("%s\n", line.c_str());
    }
    return 0;
}

// The options of unpack and remove; the images they name get `action`.
struct NamingOptions {
    // The output folder for unpack and the output file for remove; empty means the default.
    std::string out;
    uint64_t align = 1;
    bool force = false;
    // Set when any image or blob was named; unpack then writes only those.
    bool named = false;
};

// Image options take a file name when unpacking and no argument when removing. -b needs a non-null
// UUID, and when unpacking it also needs a file value. --align is accepted only by remove; in
// unpack it reaches usage.
NamingOptions read_naming_options(FipImageList& images, int argc, char** argv, FipAction action,
                                  void (*usage)())
{
    bool unpack = action == FipAction::unpack;
    const char* short_options = "b:fo:";
    FipLongOptions longs(images, unpack ? required_argument : no_argument,
                         {{"align", required_argument, nullptr, OPTION_ALIGN},
                          {"blob", required_argument, nullptr, 'b'},
                          {"force", no_argument, nullptr, 'f'},
                          {"out", required_argument, nullptr, 'o'}});
    NamingOptions result;
    for (;;) {
        // optind before the call, so that option_error can find the failing element.
        int before = optind;
        int c = getopt_long(argc, argv, short_options, longs.get(), nullptr);
        if (c == -1)
            break;
        FipImageDesc* desc = image_of_option(images, c);
        if (desc) {
            desc->action = action;
            desc->action_arg = optarg ? optarg : "";
            result.named = true;
        } else if (c == 'b') {
            FipKeyPair pair = split_uuid_pair(optarg, "file");
            FipUuid uuid = pair.uuid.empty() ? FipUuid{} : uuid_from_text(pair.uuid.c_str());
            if (uuid_is_null(uuid) || (unpack && pair.value.empty()))
                usage();
            FipImageDesc& blob = images.find_or_add_blob(uuid);
            blob.action = action;
            blob.action_arg = pair.value;
            result.named = true;
        } else if (c == 'f') {
            result.force = true;
        } else if (c == 'o') {
            result.out = optarg;
        } else if (c == '?') {
            option_error(argv, before, short_options, longs.get(), usage);
        } else if (c == OPTION_ALIGN && !unpack) {
            result.align = parse_align(optarg);
        } else {
            usage();
        }
    }
    return result;
}

// An empty folder or an absolute name gives the name unchanged; otherwise exactly one slash joins
// them. For example, "out" or "out/" with "bl2.bin" gives "out/bl2.bin".
std::string join_path(const std::string& folder, const std::string& name)
{
    if (folder.empty() || name.empty() || name[0] == '/')
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

void write_image(const FipImage& image, const std::string& path)
{
    UniqueFile out(fopen(path.c_str(), "wb"));
    if (!out)
        fip_fatal_errno("fopen %s", path.c_str());
    if (!image.buffer.empty() &&
        fwrite(image.buffer.data(), 1, image.buffer.size(), out.get()) != image.buffer.size())
        fip_fatal("Failed to write %s", path.c_str());
    // release hands the stream to fclose so that a write-back error is seen and the holder does
    // not close the stream again.
    if (fclose(out.release()) != 0)
        fip_fatal("Failed to write %s", path.c_str());
}

int fip_unpack(FipImageList& images, int argc, char** argv)
{
    if (argc < 2)
        fip_unpack_usage();
    NamingOptions options =
        read_naming_options(images, argc, argv, FipAction::unpack, fip_unpack_usage);
    // The package is the first operand after the options.
    if (optind >= argc)
        fip_unpack_usage();
    const char* input = argv[optind];
    fip_read(images, input);

    for (auto& desc : images.all()) {
        if (options.named && desc->action != FipAction::unpack)
            continue;
        if (!desc->image) {
            if (options.named)
                fip_warn("%s does not exist in %s", desc->option.c_str(), input);
            continue;
        }
        // Uses the name given with the option; otherwise blob entries use their descriptor name
        // and the others their option name, each with .bin added.
        std::string name = !desc->action_arg.empty() ? desc->action_arg
                           : desc->option == "blob"  ? desc->name + ".bin"
                                                     : desc->option + ".bin";
        std::string path = join_path(options.out, name);
        // An existing file is skipped with a warning rather than failing the whole unpack.
        if (!options.force && access(path.c_str(), F_OK) == 0) {
            fip_warn("File %s already exists, use --force to overwrite it", path.c_str());
            continue;
        }
        fip_debug("Unpacking %s", path.c_str());
        write_image(*desc->image, path);
    }
    return 0;
}

int fip_remove(FipImageList& images, int argc, char** argv)
{
    if (argc < 2)
        fip_remove_usage();
    NamingOptions options =
        read_naming_options(images, argc, argv, FipAction::remove, fip_remove_usage);
    if (optind >= argc)
        fip_remove_usage();
    const char* input = argv[optind];
    FipPackSettings settings;
    settings.align = options.align;
    // With no -o the package is rewritten in place, so the overwrite check applies only to a
    // separate output file.
    std::string output = options.out.empty() ? input : options.out;
    if (!options.out.empty() && !options.force && access(output.c_str(), F_OK) == 0)
        fip_fatal("File %s already exists, use --force to overwrite it", output.c_str());

    // Bits 32 to 47 of the header flags carry over; for example, flags 0x0000ABCD00000000 give
    // 0xABCD. The package is read into memory here, before the fopen below truncates it when
    // output and input are the same file.
    settings.platform_flags = fip_read(images, input).flags >> 32 & 0xFFFF;
    for (auto& desc : images.all()) {
        if (desc->action != FipAction::remove)
            continue;
        if (!desc->image) {
            fip_warn("%s does not exist in %s", desc->option.c_str(), input);
            continue;
        }
        fip_debug("Removing %s", desc->option.c_str());
        // Only the image data is dropped; the descriptor stays in the list.
        desc->image.reset();
    }
    UniqueFile out(fopen(output.c_str(), "wb"));
    if (!out)
        fip_fatal_errno("fopen %s", output.c_str());
    fip_pack(images, out.get(), output.c_str(), settings);
    if (fclose(out.release()) != 0)
        fip_fatal("Failed to write %s", output.c_str());
    return 0;
}

int fip_version(FipImageList&, int, char**)
{
    printf("Unknown version\n");
    return 0;
}

// Declared ahead because the command table refers to it, while it looks commands up through that
// table.
int fip_help(FipImageList&, int argc, char** argv);

// help has no usage routine, so asking for help on help prints the no-help message.
const FipCommand commands[] = {
    {"info", fip_info, fip_info_usage},
    {"create", fip_create, fip_create_usage},
    {"update", fip_update, fip_update_usage},
    {"unpack", fip_unpack, fip_unpack_usage},
    {"remove", fip_remove, fip_remove_usage},
    {"version", fip_version, fip_version_usage},
    {"help", fip_help, nullptr},
};

int fip_help(FipImageList&, int argc, char** argv)
{
    if (argc < 2)
        fip_main_usage();
    const FipCommand* command = fip_find_command(argv[1]);
    if (command && command->usage)
        command->usage();
    printf("No help for subcommand '%s'\n", argv[1]);
    return 0;
}

}  // namespace

// A linear search by exact name that returns null for an unknown command; name must not be null.
const FipCommand* fip_find_command(const char* name)
{
    for (const FipCommand& command : commands) {
        if (strcmp(command.name, name) == 0)
            return &command;
    }
    return nullptr;
}
