/*
 * Builds the descriptor list of one run and fills it with image bytes. The constructor makes one
 * descriptor per row of fip_image_table. Option parsing and fip_read add blob descriptors through
 * find_or_add_blob and set the pack actions. fip_load_images then reads each pack file into its
 * descriptor, and fip_pack later reads the images and offsets held there. UUIDs are converted
 * between 16 bytes and the 36-character 8-4-4-4-12 text form.
 */
#include "fiptool/fip_images.h"

#include "common/tool_files.h"
#include "fiptool/fip_image_table.h"
#include "fiptool/fip_log.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

FipImageList::FipImageList()
{
    // The table ends at the first row whose name is null; that row gets no descriptor.
    for (const FipImageRow* row = fip_image_table; row->name; ++row) {
        auto desc = std::make_unique<FipImageDesc>();
        memcpy(desc->uuid.data(), row->uuid, desc->uuid.size());
        desc->name = row->name;
        desc->option = row->option;
        descs_.push_back(std::move(desc));
    }
}

// A linear search that returns the first descriptor with an equal UUID.
FipImageDesc* FipImageList::find(const FipUuid& uuid)
{
    for (auto& desc : descs_) {
        if (desc->uuid == uuid)
            return desc.get();
    }
    return nullptr;
}

FipImageDesc& FipImageList::find_or_add_blob(const FipUuid& uuid)
{
    if (FipImageDesc* desc = find(uuid))
        return *desc;
    // A new blob takes its UUID text as name and "blob" as option, so FipLongOptions gives it no
    // long option.
    auto desc = std::make_unique<FipImageDesc>();
    desc->uuid = uuid;
    desc->name = uuid_to_text(uuid);
    desc->option = "blob";
    descs_.push_back(std::move(desc));
    return *descs_.back();
}

// Counts the descriptors that actually hold an image, not those marked for packing; fip_pack sizes
// the table of contents from this count.
size_t FipImageList::image_count() const
{
    size_t count = 0;
    for (const auto& desc : descs_)
        count += desc->image ? 1 : 0;
    return count;
}

bool uuid_is_null(const FipUuid& uuid)
{
    for (uint8_t byte : uuid) {
        if (byte)
            return false;
    }
    return true;
}

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Case is folded only after the digit test, so both "A" and "a" give 10. The unsigned char
    // cast keeps tolower defined for negative chars.
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool parse_uuid(const char* text, FipUuid& uuid)
{
    // Accepts exactly 36 characters: hyphens at positions 8, 13, 18 and 23, and 32 hex digits read
    // in pairs into 16 bytes. Because every digit run between hyphens has an even length, text[i +
    // 1] is never a hyphen position.
    if (strlen(text) != 36)
        return false;
    size_t byte = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i++] != '-')
                return false;
            continue;
        }
        int high = hex_value(text[i]);
        int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        uuid[byte++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    return true;
}

void load_image(FipImageDesc& desc)
{
    const char* arg = desc.action_arg.c_str();
    // The whole file becomes the image. Its size comes from fstat, and a short read is fatal.
    UniqueFile stream = open_fd_stream(arg, "rb");
    if (!stream)
        fip_fatal_errno("fopen %s", arg);
    struct stat status;
    if (fstat(fileno(stream.get()), &status) != 0)
        fip_fatal_errno("fstat %s", arg);

    auto image = std::make_unique<FipImage>();
    // An allocation failure for a large file becomes a fatal error message instead of an escaping
    // bad_alloc.
    try {
        image->buffer.resize(static_cast<size_t>(status.st_size));
    } catch (const std::bad_alloc&) {
        fip_fatal("malloc: %s", "failed to allocate image buffer");
    }
    if (fread(image->buffer.data(), 1, image->buffer.size(), stream.get()) != image->buffer.size())
        fip_fatal("Failed to read %s", arg);
    image->toc.uuid = desc.uuid;
    // Only the UUID and size are set here; fip_pack assigns the offset.
    image->toc.size = image->buffer.size();

    // A descriptor that already holds an image, for example one read by fip_read during update,
    // has it replaced.
    if (desc.image)
        fip_debug("Replacing %s with %s", desc.option.c_str(), arg);
    else
        fip_debug("Adding image %s", arg);
    desc.image = std::move(image);
}

}  // namespace

FipUuid uuid_from_text(const char* text)
{
    FipUuid uuid{};
    if (!parse_uuid(text, uuid))
        fip_fatal("Invalid UUID: %s", text);
    return uuid;
}

std::string uuid_to_text(const FipUuid& u)
{
    char text[40];
    // The last two groups print byte pairs as 16-bit values with %04X, which gives the same four
    // hex digits. The result is 36 uppercase characters, which fits in 40.
    snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%04X-%04X%04X%04X", u[0], u[1],
             u[2], u[3], u[4], u[5], u[6], u[7], u[8] << 8 | u[9], u[10] << 8 | u[11],
             u[12] << 8 | u[13], u[14] << 8 | u[15]);
    return text;
}

void fip_load_images(FipImageList& images)
{
    for (auto& desc : images.all()) {
        if (desc->action == FipAction::pack)
            load_image(*desc);
    }
}
