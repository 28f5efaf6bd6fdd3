// UBI images: the volumes' images put into one UBI image by the ubinize tool,
// through a volume description written for it.
#include "release/jobs/generate.h"
#include "release/images/image_io.h"
#include "release/images/image_kind.h"
#include "release/images/images.h"
#include "release/config/json.h"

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

bool check_volumes(const Json::Value& volumes, const ReleaseImageJob& job)
{
    std::string indent = release_indent(job.depth);
    std::string name = release_text(job.entry, "name");
    std::set<std::string> sections;
    for (const Json::Value& volume : volumes) {
        for (const char* member : {"volume", "type"}) {
            std::string text = release_text(volume, member);
            if (!is_description_text(text)) {
                printf("%serror: ubi volume %s \"%s\" of image \"%s\" is not allowed.\n", indent.c_str(), member,
                       text.c_str(), name.c_str());
                return false;
            }
        }
        std::string volume_name = release_text(volume, "volume");
        if (!sections.insert(section_key(volume_name)).second) {
            printf("%serror: ubi volume \"%s\" of image \"%s\" is named twice (names are compared without case).\n",
                   indent.c_str(), volume_name.c_str(), name.c_str());
            return false;
        }
    }
    return true;
}

// min-io-size 1 and peb-size 4096 when a flash device with a flash entry
// comes before the bootloader partition, else 0 and 0.
void find_geometry(const ReleaseConfig& config, int& min_io_size, int& peb_size)
{
    min_io_size = 0;
    peb_size = 0;
    const Json::Value& flashes = release_array(config.doc, "flashes");
    for (const PartitionNode& node : release_partitions_in_order(config)) {
        if (node.format == PTABLE_TYPE_FLASH) {
            if (release_find_named(flashes, "name", node.name)) {
                min_io_size = 1;
                peb_size = 4096;
            }
        } else if (!config.bootloader_partition.empty() && node.name == config.bootloader_partition) {
            return;
        }
    }
}

// One section per volume; each volume's image is rewound for the tool.
bool describe_volumes(const Json::Value& volumes, ReleaseConfig& config, std::string& text)
{
    int index = 0;
    for (const Json::Value& volume : volumes) {
        const Json::Value* entry = release_find_image(config, release_text(volume, "image"));
        int fd = entry ? static_cast<int>(release_int(*entry, "fd")) : -1;
        if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0)
            return false;
        std::string name = release_text(volume, "volume");
        text += "[" + name + "-volume]\nmode=ubi\nimage=" + std::to_string(fd) + "\nvol_id=" +
                std::to_string(index++) + "\nvol_size=" + std::to_string(release_image_size(*entry)) +
                "\nvol_type=" + release_text(volume, "type") + "\nvol_name=" + name + "\n";
    }
    return true;
}

int run_ubinize(int out, int min_io_size, int peb_size, int description)
{
    std::string words[] = {"ubinize",
                           "--output=" + std::to_string(out),
                           "--min-io-size=" + std::to_string(min_io_size),
                           "--peb-size=" + std::to_string(peb_size),
                           "--image-seq=" + std::to_string(UBI_IMAGE_SEQUENCE),
                           std::to_string(description)};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(),
                    words[4].data(), words[5].data(), nullptr};
    return ubinize_main(6, argv);
}

}  // namespace

bool release_write_ubi_image(const ReleaseImageJob& job)
{
    const Json::Value& volumes = release_array(job.entry, "ubi");
    release_require_objects(volumes, "volumes of image " + release_describe(job.entry));
    if (!check_volumes(volumes, job) || !release_generate_members(job, volumes))
        return false;
    int min_io_size = 0;
    int peb_size = 0;
    find_geometry(job.config, min_io_size, peb_size);
    std::string text;
    if (!describe_volumes(volumes, job.config, text))
        return false;
    UniqueFd description(tmpfile_fd());
    if (!description.valid() || !release_write_all(description.get(), text.data(), text.size()) ||
        lseek(description.get(), 0, SEEK_SET) != 0)
        return false;
    return run_ubinize(job.fd, min_io_size, peb_size, description.get()) == 0;
}
