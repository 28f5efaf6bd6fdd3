// The commands that write a package from images: create and update.
#include "common/tool_files.h"
#include "fiptool/fip_commands.h"
#include "fiptool/fip_log.h"
#include "fiptool/fip_options.h"
#include "fiptool/fip_pack.h"
#include "fiptool/fip_read.h"
#include "fiptool/fip_usage.h"

#include <unistd.h>

#include <string>

namespace {

constexpr size_t MAX_BLOB_FILE = 259;

void set_pack(FipImageDesc& desc, const char* arg)
{
    desc.action = FipAction::pack;
    desc.action_arg = arg;
}

FipUuid uuid_part(const FipKeyPair& pair)
{
    return pair.uuid.empty() ? FipUuid{} : uuid_from_text(pair.uuid.c_str());
}

void add_blob(FipImageList& images, const char* text, void (*usage)())
{
    FipKeyPair pair = split_uuid_pair(text, "file");
    FipUuid uuid = uuid_part(pair);
    if (uuid_is_null(uuid) || pair.value.empty())
        usage();
    if (pair.value.size() > MAX_BLOB_FILE)
        pair.value.resize(MAX_BLOB_FILE);
    set_pack(images.find_or_add_blob(uuid), pair.value.c_str());
}

void set_offset(FipImageList& images, const char* text)
{
    FipKeyPair pair = split_uuid_pair(text, "offset");
    FipUuid uuid = uuid_part(pair);
    uint64_t offset = pair.value.empty() ? 0 : parse_offset(pair.value.c_str());
    FipImageDesc* desc = images.find(uuid);
    if (uuid_is_null(uuid) || offset == 0 || !desc)
        fip_create_usage();
    desc->explicit_offset = offset;
}

void finish_output(UniqueFile& out, const char* name)
{
    if (fclose(out.release()) != 0)
        fip_fatal("Failed to write %s", name);
}

// The options of create (with --offset) and update (with --out).
struct PackOptions {
    FipPackSettings settings;
    std::string out_name;
};

PackOptions read_pack_options(FipImageList& images, int argc, char** argv, bool update,
                              void (*usage)())
{
    const char* short_options = "b:o:";
    FipLongOptions longs(images, required_argument,
                         {{"plat-toc-flags", required_argument, nullptr, OPTION_PLAT_TOC_FLAGS},
                          {"align", required_argument, nullptr, OPTION_ALIGN},
                          {"blob", required_argument, nullptr, 'b'},
                          {update ? "out" : "offset", required_argument, nullptr, 'o'}});
    PackOptions options;
    for (;;) {
        int before = optind;
        int c = getopt_long(argc, argv, short_options, longs.get(), nullptr);
        if (c == -1)
            break;
        if (c == OPTION_PLAT_TOC_FLAGS) {
            options.settings.platform_flags |= parse_platform_flags(optarg);
        } else if (c == OPTION_ALIGN) {
            options.settings.align = parse_align(optarg);
        } else if (c == 'b') {
            add_blob(images, optarg, usage);
        } else if (c == 'o' && update) {
            options.out_name = optarg;
        } else if (c == 'o') {
            set_offset(images, optarg);
        } else if (c == '?') {
            option_error(argv, before, short_options, longs.get(), usage);
        } else if (FipImageDesc* desc = image_of_option(images, c)) {
            set_pack(*desc, optarg);
        } else {
            usage();
        }
    }
    if (optind >= argc)
        usage();
    return options;
}

}  // namespace

int fip_create(FipImageList& images, int argc, char** argv)
{
    if (argc < 2)
        fip_create_usage();
    PackOptions options = read_pack_options(images, argc, argv, false, fip_create_usage);
    const char* output = argv[optind];

    fip_load_images(images);
    UniqueFile out = open_fd_stream(output, "wb");
    if (!out)
        fip_fatal_errno("fopen %s", output);
    fip_pack(images, out.get(), output, options.settings);
    finish_output(out, output);
    return 0;
}

int fip_update(FipImageList& images, int argc, char** argv)
{
    if (argc < 2)
        fip_update_usage();
    PackOptions options = read_pack_options(images, argc, argv, true, fip_update_usage);
    const char* input = argv[optind];
    const char* output = options.out_name.empty() ? input : options.out_name.c_str();

    if (access(input, F_OK) == 0)
        options.settings.platform_flags |= fip_read(images, input).flags >> 32 & 0xFFFF;
    fip_load_images(images);
    UniqueFile out(fopen(output, "wb"));
    if (!out)
        fip_fatal_errno("fopen %s", output);
    fip_pack(images, out.get(), output, options.settings);
    finish_output(out, output);
    return 0;
}
