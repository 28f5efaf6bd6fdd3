// UBI images: the volumes' images put into one UBI image by the ubinize tool,
// through a volume description written for it.
#include "release/images/kinds/kinds.h"

#include "release/config/json.h"
#include "release/files/image_io.h"
#include "release/images/kinds/tool_run.h"

#include "core/files.h"
#include "core/unique_fd.h"
#include "ubinize/ubinize.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

constexpr unsigned UBI_IMAGE_SEQUENCE = 0x4B595855;  // the bytes "KYXU"

// Texts of the volume description must stay one value: nothing that ends a
// line, opens a section, starts a key, a comment or a quote.
bool is_description_text(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || strchr("[]=;#\"'\\", c))
            return false;
    return true;
}

// The description's sections are named after the volumes, compared without
// case: two volumes of one name would become one.
std::string section_key(const std::string& volume)
{
    std::string key = volume;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

bool check_volumes(const Json::Value& volumes, const ImageJob& job)
{
    std::string name = release_text(job.entry(), "name");
    std::set<std::string> sections;
    for (const Json::Value& volume : volumes) {
        for (const char* member : {"volume", "type"}) {
            std::string text = release_text(volume, member);
            if (!is_description_text(text)) {
                job.print(0, "error: ubi volume %s \"%s\" of image \"%s\" is not allowed.\n", member, text.c_str(),
                          name.c_str());
                return false;
            }
        }
        std::string volume_name = release_text(volume, "volume");
        if (!sections.insert(section_key(volume_name)).second) {
            job.print(0, "error: ubi volume \"%s\" of image \"%s\" is named twice (names are compared without case).\n",
                      volume_name.c_str(), name.c_str());
            return false;
        }
    }
    return true;
}

// min-io-size 1 and peb-size 4096 when a flash device with a flash entry
// comes before the bootloader partition, else 0 and 0.
void find_geometry(ImageJob& job, int& min_io_size, int& peb_size)
{
    min_io_size = 0;
    peb_size = 0;
    const Json::Value& flashes = job.flashes();
    std::string bootloader = job.bootloader_partition();
    for (const PartitionNode& node : job.partitions()) {
        if (node.format == PTABLE_TYPE_FLASH) {
            if (release_find_named(flashes, "name", node.name)) {
                min_io_size = 1;
                peb_size = 4096;
            }
        } else if (!bootloader.empty() && node.name == bootloader) {
            return;
        }
    }
}

// One section per volume; each volume's image is rewound for the tool.
bool describe_volumes(const Json::Value& volumes, const ImageJob& job, std::string& text)
{
    int index = 0;
    for (const Json::Value& volume : volumes) {
        std::optional<ImageFile> image = job.image(release_text(volume, "image"));
        if (!image || lseek(image->fd, 0, SEEK_SET) != 0)
            return false;
        std::string name = release_text(volume, "volume");
        text += "[" + name + "-volume]\nmode=ubi\nimage=" + std::to_string(image->fd) + "\nvol_id=" +
                std::to_string(index++) + "\nvol_size=" + std::to_string(image->size) + "\nvol_type=" +
                release_text(volume, "type") + "\nvol_name=" + name + "\n";
    }
    return true;
}

bool run_ubinize(int out, int min_io_size, int peb_size, int description)
{
    return release_run_tool(ubinize_main, {"ubinize", "--output=" + std::to_string(out),
                                           "--min-io-size=" + std::to_string(min_io_size),
                                           "--peb-size=" + std::to_string(peb_size),
                                           "--image-seq=" + std::to_string(UBI_IMAGE_SEQUENCE),
                                           std::to_string(description)});
}

}  // namespace

bool write_ubi_image(ImageJob& job)
{
    const Json::Value& volumes = release_array(job.entry(), "ubi");
    release_require_objects(volumes, "volumes of image " + release_describe(job.entry()));
    if (!check_volumes(volumes, job) || !job.make_members(volumes))
        return false;
    int min_io_size = 0;
    int peb_size = 0;
    find_geometry(job, min_io_size, peb_size);
    std::string text;
    if (!describe_volumes(volumes, job, text))
        return false;
    UniqueFd description(tmpfile_fd());
    if (!description.valid() || !release_write_all(description.get(), text.data(), text.size()) ||
        lseek(description.get(), 0, SEEK_SET) != 0)
        return false;
    return run_ubinize(job.out(), min_io_size, peb_size, description.get());
}

bool ubi_stage1(TemplateWalk& walk, const Json::Value& entry, int depth)
{
    std::string indent = release_indent(depth);
    printf("%sProcessing \"%s\" image \"%s\" with id \"%s\"\n", indent.c_str(), release_text(entry, "format").c_str(),
           release_text(entry, "name").c_str(), release_text(entry, "image").c_str());
    Json::Value volumes = release_array(entry, "ubi");
    release_require_objects(volumes, "volumes of image " + release_describe(entry));
    for (const Json::Value& volume : volumes)
        if (!walk.walk(release_text(volume, "image"), depth + 1))
            return false;
    printf("%sDone.\n", indent.c_str());
    return true;
}
