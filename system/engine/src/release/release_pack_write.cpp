// Writing the release pack of a generate job.
#include "release/release_pack.h"

#include "release/release_config_set.h"
#include "release/release_generate.h"
#include "release/release_json.h"
#include "release/release_output_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>

namespace {

// Deflated, data aligned to 32 bits.
constexpr uint32_t PACK_ALIGNMENT = 4;

// The document goes in as styled JSON text stamped with the current time; a name that fails
// release_check_name adds nothing and fails.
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

// An image is stored when it has an open descriptor ("fd") and is either an input or an output of
// a kind that stored_output accepts.
bool is_stored(const Json::Value& image)
{
    std::string io = release_text(image, "io");
    return release_has(image, "fd") && (io == "in" || (io == "out" && stored_output(image)));
}

// Works on a copy. Each output image that the pack stores becomes an input and loses its "use"
// member (rd) or its "zipfs" object (zipfs), so the template reads the stored file instead of
// building it. A template without an "images" array comes back unchanged.
Json::Value adjusted_template(Json::Value tpl)
{
    if (!tpl["images"].isArray())
        return tpl;
    for (Json::Value& image : tpl["images"]) {
        if (!image.isObject() || release_text(image, "io") != "out" || !stored_output(image))
            continue;
        image["io"] = "in";
        image.removeMember(release_text(image, "format") == "rd" ? "use" : "zipfs");
    }
    return tpl;
}

// The product with the chosen variant alone, its template and its layout.
bool add_product_files(ReleaseZipWriter& writer, const ReleaseConfigSet& set, const std::string& product_name,
                       const std::string& variant_name)
{
    // An unknown product adds nothing and is not a failure.
    const Json::Value* found = release_find_named(set.products, "name", product_name);
    if (!found)
        return true;
    Json::Value product = *found;
    std::string template_name = release_text(product, "template");
    std::string layout_name = release_text(product, "layout");
    // The first variant named `variant_name` wins: its own template and layout names override the
    // product's, and it becomes the only variant written. When no variant matches, the product
    // goes in with all its variants and its own template and layout names.
    for (const Json::Value* variant : release_entries(product, "variants")) {
        if (release_text(*variant, "name") != variant_name)
            continue;
        if (release_has(*variant, "template"))
            template_name = release_text(*variant, "template");
        if (release_has(*variant, "layout"))
            layout_name = release_text(*variant, "layout");
        Json::Value only(Json::arrayValue);
        only.append(*variant);
        product["variants"] = only;
        break;
    }
    if (!add_document(writer, "config/product/" + product_name + ".json", product))
        return false;
    // A template or layout name with no document in the set is skipped without error.
    if (const Json::Value* tpl = release_find_named(set.templates, "name", template_name))
        if (!add_document(writer, "config/template/" + template_name + ".json", adjusted_template(*tpl)))
            return false;
    if (const Json::Value* layout = release_find_named(set.layouts, "name", layout_name))
        if (!add_document(writer, "config/partition/" + layout_name + ".json", *layout))
            return false;
    return true;
}

time_t modification_time(int fd)
{
    struct stat st;
    // A failed fstat gives time 0.
    return fstat(fd, &st) == 0 ? st.st_mtime : 0;
}

// Each stored image once, under its file name.
bool add_images(ReleaseZipWriter& writer, const ReleaseConfig& config)
{
    if (!writer.add_directory("images/", ::time(nullptr)))
        return false;
    // Names already added are skipped. Two images that share the file name "a.img" therefore give
    // one entry, "images/a.img", taken from the first image's descriptor.
    std::set<std::string> added;
    for (const Json::Value& image : release_array(config.doc, "images")) {
        if (!is_stored(image))
            continue;
        std::string name = "images/" + release_text(image, "image");
        if (!added.insert(name).second)
            continue;
        int fd = static_cast<int>(release_int(image, "fd"));
        if (!release_check_name(name) || !writer.add_descriptor(name, fd, modification_time(fd)))
            return false;
    }
    return true;
}

bool write_entries(int fd, const ReleaseConfig& config, const std::string& product, const std::string& variant,
                   ReleasePackCopy& copy)
{
    // Entries are deflated, with data aligned to PACK_ALIGNMENT bytes. They go in as configuration
    // files, then product files, then images; finish writes the central directory last.
    ReleaseZipWriter writer(fd, true, PACK_ALIGNMENT);
    const ReleaseConfigSet& set = config.set;
    // A zipped configuration copies its entries from its archive; a folder configuration copies
    // the folder under "config/". Either way, `copy` records whether key files went in.
    if (set.zipped) {
        if (!release_pack_add_config_entries(writer, set, copy))
            return false;
    } else if (!release_pack_add_config_dir(writer, set.root, "config/", copy)) {
        printf("copying release pack files from directory \"%s\" failed\n", set.root.c_str());
        return false;
    }
    return add_product_files(writer, set, product, variant) && add_images(writer, config) && writer.finish();
}

}  // namespace

bool release_write_release_pack(const std::string& path, const ReleaseConfig& config, const std::string& product,
                                const std::string& variant)
{
    ReleaseOutputFile output(path, 0600);  // it may hold private keys
    if (!output.create()) {
        fprintf(stderr, "create file \"%s\" failed\n", path.c_str());
        return false;
    }
    ReleasePackCopy copy;
    // On any failure before commit, `output` goes out of scope uncommitted, so the file aside is
    // removed and `path` is left untouched.
    if (!write_entries(output.fd(), config, product, variant, copy))
        return false;
    if (!output.commit()) {
        fprintf(stderr, "write to \"%s\" failed\n", path.c_str());
        return false;
    }
    // The warning is printed only after a successful commit.
    if (copy.key_files)
        printf("warning: release pack \"%s\" holds the key files of config/security/key/, private keys among "
               "them; it is readable by its owner only.\n",
               path.c_str());
    return true;
}
