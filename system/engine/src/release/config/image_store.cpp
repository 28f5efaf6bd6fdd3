/*
 * Holds each job file in a map keyed by its entry position. Storing again at the same position
 * replaces the earlier file, as drop would. Pointers from find and key stay valid until that entry
 * is replaced or dropped, or its map is cleared.
 */
#include "release/config/image_store.h"

#include <sys/stat.h>

const StoredImage& ImageStore::put(size_t entry, UniqueFd fd)
{
    struct stat st;
    StoredImage& image = images_[entry];
    image.size = fstat(fd.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    image.fd = std::move(fd);
    return image;
}

const StoredImage* ImageStore::find(size_t entry) const
{
    auto found = images_.find(entry);
    return found == images_.end() ? nullptr : &found->second;
}

void ImageStore::drop(size_t entry)
{
    images_.erase(entry);
}

void ImageStore::close_images()
{
    images_.clear();
}

void ImageStore::put_key(size_t key, UniqueFd fd, std::string path)
{
    keys_[key] = StoredKey{std::move(fd), std::move(path)};
}

const StoredKey* ImageStore::key(size_t key) const
{
    auto found = keys_.find(key);
    return found == keys_.end() ? nullptr : &found->second;
}

void ImageStore::close_keys()
{
    keys_.clear();
}
