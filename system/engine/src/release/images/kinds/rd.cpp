// Reliable-data images: the files of one source folder under
// "reliabledata/" of the release root, packed into a kvd structure.
#include "release/images/kinds/kinds.h"

#include "release/config/json.h"
#include "release/config/size.h"
#include "release/files/image_io.h"
#include "release/images/kinds/rd_image.h"

#include "core/unique_fd.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Prefix of every path read here, relative to the release root.
constexpr const char* RD_FOLDER = "reliabledata/";
// Size used when the entry gives none; it equals RD_IMAGE_LIMIT, the largest size RdImage::create
// accepts.
constexpr uint64_t RD_DEFAULT_SIZE = 65536;

struct RdId {
    const char* text;
    uint32_t id;
};
// The only accepted "id" texts; any other one stops the image in add_file.
constexpr RdId RD_IDS[] = {{"CDF", RD_ID_CDF}, {"IMEI", RD_ID_IMEI}, {"MEP", RD_ID_MEP}};

// The source's file list: its `images`, else the source folder's config.json
// (none: no files). False after the message of a list that does not parse.
bool file_list(const Json::Value& source, const ReleaseConfigSet& root, Json::Value& list)
{
    // An inline "images" list takes precedence, and the folder's config.json is then never opened.
    if (release_has(source, "images")) {
        list = release_array(source, "images");
        return true;
    }
    std::string name = RD_FOLDER + release_text(source, "path") + "/config.json";
    if (!release_check_name(name))
        return false;
    list = Json::Value(Json::arrayValue);
    UniqueFd fd;
    // A missing config.json is not an error: the list stays empty, and the image holds only its
    // header and end marker.
    if (!release_config_path(root, name, fd))
        return true;
    std::string text;
    // The callback refuses further text once it passes RELEASE_CONFIG_FILE_LIMIT.
    bool read = release_read_pieces(fd.get(), 0, RELEASE_TO_END, [&text](const uint8_t* data, size_t n) {
        text.append(reinterpret_cast<const char*>(data), n);
        return text.size() <= RELEASE_CONFIG_FILE_LIMIT;
    });
    if (!read || !release_parse_json(text, list) || !list.isArray()) {
        printf("reading config file \"%s\" failed.\n", name.c_str());
        return false;
    }
    return true;
}

// The bytes of one file of the source, at most `limit` of them (a longer file
// cannot fit and is not read).
bool read_file(int fd, size_t limit, std::vector<uint8_t>& bytes)
{
    struct stat st;
    // A file larger than the whole image is refused before it is read; a file that passes this
    // test may still fail in RdImage::add.
    if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit)
        return false;
    bytes.clear();
    return release_read_pieces(fd, 0, static_cast<uint64_t>(st.st_size), [&bytes](const uint8_t* data, size_t n) {
        bytes.insert(bytes.end(), data, data + n);
        return true;
    });
}

// Linear, case-sensitive search of RD_IDS; unknown text gives null.
const RdId* find_id(const std::string& text)
{
    for (const RdId& known : RD_IDS)
        if (text == known.text)
            return &known;
    return nullptr;
}

// One file of the source; an empty file is refused as one that does not fit.
bool add_file(RdImage& image, const Json::Value& file, const std::string& folder, const ImageJob& job)
{
    std::string image_name = release_text(file, "image");
    std::string name = folder + image_name;
    UniqueFd fd;
    if (!release_config_path(job.release_root(), name, fd)) {
        printf("error: open raw image \"%s\" failed.\n", name.c_str());
        return false;
    }
    job.print(1, "Reading image from \"%s\" ...\n", name.c_str());
    std::vector<uint8_t> bytes;
    bool read = read_file(fd.get(), image.size(), bytes);
    // The descriptor is closed as soon as the bytes are read, before the id is checked, so a
    // missing file is reported ahead of a bad id.
    fd.reset();
    std::string id_text = release_text(file, "id");
    const RdId* id = find_id(id_text);
    if (!id) {
        printf("error: unknown rd file id \"%s\"\n", id_text.c_str());
        return false;
    }
    // One message covers a failed read, an empty file, an over-long name and an entry that no
    // longer fits the image.
    if (!read || bytes.empty() || !image.add(id->id, image_name, bytes.data(), bytes.size())) {
        printf("error: reading image file \"%s\" failed.\n", name.c_str());
        return false;
    }
    job.print(1, "Done.\n");
    return true;
}

// The kvd image of one source.
bool write_source(const Json::Value& source, ImageJob& job, uint64_t size)
{
    // Sizes above the limit map to 0, which create also refuses: a size of 131072 ends in "error
    // creating kvd structure."
    std::unique_ptr<RdImage> image = RdImage::create(size > RD_IMAGE_LIMIT ? 0 : static_cast<size_t>(size));
    if (!image) {
        printf("error creating kvd structure.\n");
        return false;
    }
    Json::Value list;
    if (!file_list(source, job.release_root(), list))
        return false;
    release_require_objects(list, "files of reliable-data source \"" + release_text(source, "path") + "\"");
    std::string folder = RD_FOLDER + release_text(source, "path") + "/";
    // Files are added in list order, and the first failure ends the image with nothing written.
    for (const Json::Value& file : list)
        if (!add_file(*image, file, folder, job))
            return false;
    // The full usable size is written, including the 0xFF bytes after the end marker.
    return release_write_all(job.out(), image->data(), image->size());
}

}  // namespace

bool write_rd_image(ImageJob& job)
{
    const Json::Value& entry = job.entry();
    std::string use = release_text(entry, "use");
    Json::Value sources(Json::arrayValue);
    // Without an "rd" array, a single source whose path is `use` is made up, so its files come
    // from that folder's config.json.
    if (release_has(entry, "rd"))
        sources = release_array(entry, "rd");
    else
        sources.append(Json::Value(Json::objectValue))["path"] = use;
    const Json::Value* source = nullptr;
    // When several sources share the path, the first one is used.
    for (const Json::Value& element : sources)
        if (!source && release_text(element, "path") == use)
            source = &element;
    if (!source) {
        printf("error: reliabledata config with path \"%s\" not found.\n", use.c_str());
        return false;
    }
    uint64_t size = release_has(entry, "size") ? release_size(entry, "size") : RD_DEFAULT_SIZE;
    return write_source(*source, job, size);
}
