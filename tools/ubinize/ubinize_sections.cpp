/*
 * Builds one UBI volume description from an INI section. read_section first requires a "mode" key
 * and skips sections whose mode is not "ubi". It then reads the keys in a fixed order, because
 * later steps depend on earlier results: the type decides whether an image is required, the image
 * size bounds and defaults the volume size, and the alignment sets the padding. Finally it derives
 * the usable LEB size and the eraseblock count from the UbigenInfo geometry. Any bad key ends the
 * run through ubi_fail.
 */
#include "ubinize/ubinize_sections.h"

#include "common/tool_files.h"
#include "ubinize/ubi_messages.h"
#include "ubinize/ubinize_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t MAX_SECTION_NAME = 128;

// A whole-text integer with its base taken from its prefix.
bool parse_int(const char* text, long long& value)
{
    char* end = nullptr;
    errno = 0;
    value = strtoll(text, &end, 0);
    // The range test keeps the later narrowing casts to int exact.
    return *text && !*end && !errno && value >= INT_MIN && value <= INT_MAX;
}

// " (4.9 KiB)" in the largest unit that fits, empty below 1 KiB.
std::string unit_text(long long bytes)
{
    // Units are tried from largest to smallest, dividing the scale by 1024 each time, so 5000
    // bytes gives " (4.9 KiB)" and 1023 gives "".
    const char* units[] = {"GiB", "MiB", "KiB"};
    long long scale = 1024LL * 1024 * 1024;
    for (const char* unit : units) {
        if (bytes >= scale) {
            char text[64];
            snprintf(text, sizeof text, " (%.1f %s)", static_cast<double>(bytes) / scale, unit);
            return text;
        }
        scale /= 1024;
    }
    return "";
}

int read_type(const IniDictionary& ini, const std::string& name)
{
    const char* type = ini.get(name, "vol_type");
    if (!type) {
        // A missing type is not an error; it defaults to dynamic with a notice.
        ubi_message(UBINIZE, "volume type was not specified in section \"%s\", assume \"dynamic\"",
                    name.c_str());
        return UBI_VID_DYNAMIC;
    }
    if (strcmp(type, "static") == 0)
        return UBI_VID_STATIC;
    if (strcmp(type, "dynamic") == 0)
        return UBI_VID_DYNAMIC;
    // ubi_fail does not return here, which is why there is no final return.
    ubi_fail("invalid volume type \"%s\" in section  \"%s\"", type, name.c_str());
}

void read_image(const IniDictionary& ini, const std::string& name, UbinizeSection& section)
{
    const char* image = ini.get(name, "image");
    if (!image) {
        // Only static volumes need contents; a dynamic volume without an image is created empty.
        if (section.vi.type == UBI_VID_STATIC)
            ubi_fail("image is not specified for static volume in section \"%s\"", name.c_str());
        return;
    }
    section.image = image;
    struct stat status;
    int fd = fd_from_text(image);
    // Setting EBADF gives the system-error message a reason when the text names no descriptor.
    if (fd < 0)
        errno = EBADF;
    if (fd < 0 || fstat(fd, &status) != 0)
        ubi_sys_fail("cannot stat \"%s\" referred from section \"%s\"", image, name.c_str());
    if (status.st_size == 0)
        ubi_fail("empty file \"%s\" referred from section \"%s\"", image, name.c_str());
    // image_size stays 0 when there is no image, and read_size relies on the image name being
    // empty in that case.
    section.image_size = status.st_size;
}

int read_id(const IniDictionary& ini, const UbigenInfo& ui, const std::string& name)
{
    const char* text = ini.get(name, "vol_id");
    if (!text)
        ubi_fail("\"vol_id\" key not found in section  \"%s\"", name.c_str());
    long long id = 0;
    if (!parse_int(text, id))
        ubi_fail("bad \"vol_id\" key value \"%s\" (section \"%s\")", text, name.c_str());
    if (id < 0)
        ubi_fail("negative volume ID %d in section \"%s\"", static_cast<int>(id), name.c_str());
    // Valid IDs run from 0 to max_volumes - 1.
    if (id >= ui.max_volumes)
        ubi_fail("too high volume ID %d in section \"%s\", max. is %d", static_cast<int>(id),
                 name.c_str(), ui.max_volumes - 1);
    return static_cast<int>(id);
}

long long read_size(const IniDictionary& ini, const std::string& name, const UbinizeSection& section)
{
    const char* text = ini.get(name, "vol_size");
    if (text) {
        long long bytes = ubiutils_get_bytes(text);
        if (bytes <= 0)
            ubi_fail("bad \"vol_size\" key value \"%s\" (section \"%s\")", text, name.c_str());
        // An explicit size must still hold the whole image.
        if (!section.image.empty() && section.image_size > bytes)
            ubi_fail("error in section \"%s\": size of the image file \"%s\" is %lld, which is "
                     "larger than volume size %lld",
                     name.c_str(), section.image.c_str(), section.image_size, bytes);
        return bytes;
    }
    if (section.image.empty())
        ubi_fail("neither image file (\"image=\") nor volume size (\"vol_size=\") specified in "
                 "section \"%s\"",
                 name.c_str());
    ubi_message(UBINIZE,
                "volume size was not specified in section \"%s\", assume minimum to fit image "
                "\"%s\": %lld bytes%s",
                name.c_str(), section.image.c_str(), section.image_size,
                unit_text(section.image_size).c_str());
    // With no vol_size given, the volume is exactly the image size, the smallest size that fits.
    return section.image_size;
}

std::string read_name(const IniDictionary& ini, const std::string& name)
{
    const char* text = ini.get(name, "vol_name");
    if (!text)
        ubi_fail("\"vol_name\" key not found in section \"%s\"", name.c_str());
    // A name of exactly UBI_VOL_NAME_MAX characters is still accepted.
    if (strlen(text) > UBI_VOL_NAME_MAX)
        ubi_fail("too long volume name in section \"%s\", max. is %d characters", name.c_str(),
                 UBI_VOL_NAME_MAX);
    return text;
}

int read_alignment(const IniDictionary& ini, const std::string& name)
{
    const char* text = ini.get(name, "vol_alignment");
    // An absent alignment means 1, which gives no padding.
    if (!text)
        return 1;
    long long alignment = 0;
    if (!parse_int(text, alignment))
        ubi_fail("bad \"vol_alignment\" key value \"%s\" (section \"%s\")", text, name.c_str());
    if (alignment < 0)
        ubi_fail("negative volume alignement %d in section \"%s\"", static_cast<int>(alignment),
                 name.c_str());
    if (alignment == 0)
        ubi_fail("volume alignment 0 in section \"%s\" is not allowed", name.c_str());
    return static_cast<int>(alignment);
}

int read_flags(const IniDictionary& ini, const std::string& name)
{
    const char* text = ini.get(name, "vol_flags");
    if (!text)
        return 0;
    // Only one flag word is recognised per section; a combination of words is rejected as unknown.
    if (strcmp(text, "autoresize") == 0)
        return UBI_VTBL_AUTORESIZE_FLG;
    if (strcmp(text, "skip-check") == 0)
        return UBI_VTBL_SKIP_CRC_CHECK_FLG;
    ubi_fail("unknown flags \"%s\" in section \"%s\"", text, name.c_str());
}

// Eraseblock counts are 32-bit on flash.
int blocks_for(long long bytes, int block, const std::string& name)
{
    // Ceiling division, e.g. 1000000 bytes in 126976-byte blocks is 8 eraseblocks.
    long long blocks = (bytes + block - 1) / block;
    if (blocks > INT_MAX)
        ubi_fail("too large volume size %lld in section \"%s\"", bytes, name.c_str());
    return static_cast<int>(blocks);
}

}  // namespace

bool read_section(const IniDictionary& ini, const UbigenInfo& ui, const std::string& name,
                  bool verbose, UbinizeSection& section)
{
    if (name.size() > MAX_SECTION_NAME)
        ubi_fail("too long section name \"%s\"", name.c_str());
    // A missing mode is fatal, unlike a mode other than "ubi", which only skips the section.
    const char* mode = ini.get(name, "mode");
    if (!mode) {
        ubi_error(UBINIZE, "\"mode\" key not found in section \"%s\"", name.c_str());
        ubi_fail("the \"mode\" key is mandatory and has to be \"mode=ubi\" if the section "
                 "describes an UBI volume");
    }
    if (strcmp(mode, "ubi") != 0) {
        if (verbose)
            ubi_message(UBINIZE, "skip non-ubi section \"%s\"", name.c_str());
        return false;
    }

    UbigenVolInfo& vi = section.vi;
    vi.type = read_type(ini, name);
    read_image(ini, name, section);
    vi.id = read_id(ini, ui, name);
    vi.bytes = read_size(ini, name, section);
    vi.name = read_name(ini, name);
    vi.alignment = read_alignment(ini, name);
    vi.flags = read_flags(ini, name);
    vi.compat = 0;
    // The tail of each LEB that is not a multiple of the alignment is padding, e.g. leb_size
    // 129024 with alignment 1000 pads 24 bytes, leaving 129000 usable.
    vi.data_pad = ui.leb_size % vi.alignment;
    vi.usable_leb_size = ui.leb_size - vi.data_pad;
    // An alignment larger than the LEB makes data_pad equal to leb_size, so nothing is usable.
    if (vi.usable_leb_size <= 0)
        ubi_fail("too large alignment %d in section \"%s\", max is %d (LEB size)", vi.alignment,
                 name.c_str(), ui.leb_size);
    // Static volumes occupy only the blocks their image needs, while dynamic ones reserve their
    // full vol_size.
    long long used = vi.type == UBI_VID_STATIC ? section.image_size : vi.bytes;
    vi.used_ebs = blocks_for(used, vi.usable_leb_size, name);
    return true;
}
