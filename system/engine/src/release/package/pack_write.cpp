// Writing the release pack of a generate job.
#include "release/package/pack.h"

#include "release/config/choice.h"
#include "release/config/config_set.h"
#include "release/config/json.h"
#include "release/files/zip_pack.h"
#include "release/package/output_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

namespace {

// Deflated, data aligned to 32 bits.
constexpr uint32_t PACK_ALIGNMENT = 4;

bool add_document(ReleaseZipWriter& writer, const std::string& name, const Json::Value& document)
{
    return release_check_name(name) && writer.add_bytes(name, Json::StyledWriter().write(document), ::time(nullptr));
}

// Images the pack's template takes as stored files: reliable data and zip
// file systems of a folder, whose sources the pack does not hold.
bool stored_output(const Json::Value& image)
{
    std::string format = release_text(image, "format");
    return format == "rd" || (format == "zipfs" && release_has(release_object(image, "zipfs"), "root"));
}

// Entry name -> pack name of each stored input given by a `path`: the pack's
// template names the stored copy.
using StoredPaths = std::map<std::string, std::string>;

Json::Value adjusted_template(Json::Value tpl, const StoredPaths& paths)
{
    if (!tpl["images"].isArray())
        return tpl;
    std::set<std::string> named;
    for (Json::Value& image : tpl["images"]) {
        if (!image.isObject())
            continue;
        std::string name = release_text(image, "name");
        auto path = paths.find(name);
        if (path != paths.end() && release_text(image, "io") == "in" && named.insert(name).second)
            image["path"] = path->second;
        if (release_text(image, "io") != "out" || !stored_output(image))
            continue;
        image["io"] = "in";
        image.removeMember(release_text(image, "format") == "rd" ? "use" : "zipfs");
    }
    return tpl;
}

// The product with the chosen variant alone, its template and its layout.
bool add_product_files(ReleaseZipWriter& writer, const ReleaseConfigSet& set, const std::string& product_name,
                       const std::string& variant_name, const StoredPaths& paths)
{
    const Json::Value* found = release_find_named(set.products, "name", product_name, "product");
    if (!found)
        return true;
    Json::Value product = *found;
    std::string template_name = release_text(product, "template");
    std::string layout_name = release_text(product, "layout");
    if (const Json::Value* variant = release_find_variant(product, variant_name)) {
        if (release_has(*variant, "template"))
            template_name = release_text(*variant, "template");
        if (release_has(*variant, "layout"))
            layout_name = release_text(*variant, "layout");
        Json::Value only(Json::arrayValue);
        only.append(*variant);
        product["variants"] = only;
    }
    if (!add_document(writer, "config/product/" + product_name + ".json", product))
        return false;
    if (const Json::Value* tpl = release_find_named(set.templates, "name", template_name, "template"))
        if (!add_document(writer, "config/template/" + template_name + ".json", adjusted_template(*tpl, paths)))
            return false;
    if (const Json::Value* layout = release_find_named(set.layouts, "name", layout_name, "layout"))
        if (!add_document(writer, "config/partition/" + layout_name + ".json", *layout))
            return false;
    return true;
}

time_t modification_time(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_mtime : 0;
}

// The stored images by their names in the pack: an input under the name a
// generation from the pack opens (images/<version>/<image> when it came from
// a version folder), a generated one under images/<image>. One name holds
// one image; a second with other bytes fails.
bool collect_images(const ReleaseConfig& config, ZipSourceMap& images, StoredPaths& paths)
{
    const Json::Value& entries = release_array(config.doc, "images");
    for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
        const Json::Value& image = entries[i];
        const StoredImage* stored = config.store.find(i);
        if (!release_pack_stores(image, stored != nullptr))
            continue;
        std::string entry = release_text(image, "name");
        auto opened = config.pack_names.find(entry);
        bool input = release_text(image, "io") == "in" && opened != config.pack_names.end();
        std::string name = input ? opened->second : "images/" + release_text(image, "image");
        if (!release_check_name(name) || !images.add_file(name, stored->fd.get(), "image \"" + entry + "\""))
            return false;
        if (input && release_has(image, "path"))
            paths[entry] = name;
    }
    return true;
}

// The images, but for those the configuration copy already holds (an input
// given by a `path` inside config/).
bool add_images(ReleaseZipWriter& writer, const ZipSourceMap& images, const std::set<std::string>& copied)
{
    if (!writer.add_directory("images/", ::time(nullptr)))
        return false;
    for (const auto& [name, source] : images.entries())
        if (!copied.count(name) && !writer.add_descriptor(name, source.fd, modification_time(source.fd)))
            return false;
    return true;
}

bool write_entries(int fd, const ReleaseConfig& config, const ReleasePackTarget& target, ReleasePackCopy& copy)
{
    ZipSourceMap images;
    StoredPaths paths;
    if (!collect_images(config, images, paths))
        return false;
    ReleaseZipWriter writer(fd, true, PACK_ALIGNMENT, config.set.archive_limit);
    const ReleaseConfigSet& set = config.set;
    if (set.zipped) {
        if (!release_pack_add_config_entries(writer, set, copy))
            return false;
    } else if (!release_pack_add_config_dir(writer, set.root, "config/", copy)) {
        printf("copying release pack files from directory \"%s\" failed\n", set.root.c_str());
        return false;
    }
    std::set<std::string> copied;
    for (const auto& [name, source] : images.entries())
        if (writer.has(name))
            copied.insert(name);
    return add_product_files(writer, set, target.product, target.variant, paths) && add_images(writer, images, copied) &&
           writer.finish();
}

}  // namespace

bool release_pack_stores(const Json::Value& image, bool opened)
{
    std::string io = release_text(image, "io");
    return opened && (io == "in" || (io == "out" && stored_output(image)));
}

bool release_write_release_pack(const ReleasePackTarget& target, const ReleaseConfig& config)
{
    const std::string& path = target.path;
    ReleaseOutputFile output(path, 0600);  // it may hold private keys
    if (!output.create()) {
        fprintf(stderr, "create file \"%s\" failed\n", path.c_str());
        return false;
    }
    ReleasePackCopy copy;
    if (!write_entries(output.fd(), config, target, copy)) {
        fprintf(stderr, "write to \"%s\" failed\n", path.c_str());
        return false;
    }
    if (!target.regenerates(output.aside()))
        return false;
    if (!output.commit()) {
        fprintf(stderr, "write to \"%s\" failed: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    if (copy.key_files)
        printf("warning: release pack \"%s\" holds the key files of config/security/key/, private keys among "
               "them; it is readable by its owner only.\n",
               path.c_str());
    return true;
}
