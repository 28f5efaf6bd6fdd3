/*
 * Resolves a job's image entries by name and reaches their files. The position of the first entry
 * of that name in the document's images array is the key into the store and into the array, and
 * each lookup by name walks the array again. Sizes read as 0 until the entry's image is stored.
 */
#include "release/config/config.h"

#include "release/config/json.h"

#include "core/files.h"
#include "core/little_endian.h"
#include "core/sparse_header.h"

#include <algorithm>

std::optional<size_t> release_image_index(const ReleaseConfig& config, const std::string& name)
{
    const Json::Value& images = release_array(config.doc, "images");
    for (Json::ArrayIndex i = 0; i < images.size(); ++i)
        if (release_text(images[i], "name") == name)
            return i;
    return std::nullopt;
}

const Json::Value* release_find_image(const ReleaseConfig& config, const std::string& name)
{
    std::optional<size_t> index = release_image_index(config, name);
    return index ? &config.doc["images"][static_cast<Json::ArrayIndex>(*index)] : nullptr;
}

const StoredImage* release_stored_image(const ReleaseConfig& config, const std::string& name)
{
    std::optional<size_t> index = release_image_index(config, name);
    return index ? config.store.find(*index) : nullptr;
}

uint64_t release_image_size(const ReleaseConfig& config, const std::string& name)
{
    const StoredImage* image = release_stored_image(config, name);
    return image ? image->size : 0;
}

uint64_t release_image_content_size(const ReleaseConfig& config, const std::string& name)
{
    const StoredImage* image = release_stored_image(config, name);
    if (!image)
        return 0;
    uint8_t header[SPARSE_FILE_HEADER];
    // A file shorter than the sparse header, one that cannot be read, or one without the sparse
    // magic counts at its own size. A sparse image counts as block size times block count, e.g.
    // 4096 × 256 = 1048576, and never as less than the file itself.
    if (image->size < sizeof header || !pread_fully(image->fd.get(), header, sizeof header, 0) ||
        load_le(header, 4) != SPARSE_MAGIC)
        return image->size;
    // block size at 12, block count at 16
    return std::max(image->size, load_le(header + 12, 4) * load_le(header + 16, 4));
}

const StoredImage* release_plan_image(const ReleaseConfig& config, size_t entry)
{
    // A position past the end and a downloadJson entry with no image position both yield null.
    if (entry >= config.plan_images.size() || !config.plan_images[entry])
        return nullptr;
    return config.store.find(*config.plan_images[entry]);
}
