// The host's file overrides of a generate or sign job.
#include "release/config/variant.h"

#include "release/config/json.h"

#include "core/files.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

namespace {

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Splits at every dot: "boot.sign.path" gives boot, sign and path, "boot" gives only boot, and a
// doubled or trailing dot gives an empty piece. At the last piece, substr with npos takes the rest
// of the key.
std::vector<std::string> split_pieces(const std::string& key)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t dot = key.find('.', start);
        pieces.push_back(key.substr(start, dot - start));
        if (dot == std::string::npos)
            return pieces;
        start = dot + 1;
    }
}

// Walks the member names below `entry` (creating missing objects) and sets the last.
void set_member_path(Json::Value& entry, const std::vector<std::string>& pieces, const std::string& key,
                     const std::string& path)
{
    Json::Value* at = &entry;
    // pieces[0] is the image entry's name, already matched by the caller, and the last piece is
    // the member that is set, so only the pieces between them are walked: for "boot.sign.key" that
    // is only sign.
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        Json::Value& next = (*at)[pieces[i]];
        if (next.isNull())
            next = Json::Value(Json::objectValue);
        // Stops without setting anything, though objects made for earlier pieces stay in the
        // entry.
        if (!next.isObject()) {
            printf("custom path \"%s\" ignored: member \"%s\" is not an object\n", key.c_str(), pieces[i].c_str());
            return;
        }
        at = &next;
    }
    (*at)[pieces.back()] = path;
    if (pieces.back() == "path")
        (*at)[RELEASE_PATH_RESOLVED] = true;  // the host's path, not a name of the release root
}

}  // namespace

void release_apply_custom_paths(ReleaseConfig& config, const Json::Value& custom)
{
    if (!custom.isObject() || !config.doc.isMember("images"))
        return;
    for (const std::string& key : custom.getMemberNames()) {
        const Json::Value& value = custom[key];
        if (value.isArray() || value.isObject()) {
            printf("custom path \"%s\" ignored: not a text\n", key.c_str());
            continue;
        }
        std::string path = value.asString();
        // A path that does not exist as given but does exist under the image folder is taken from
        // there. Any existing path is made absolute, and a missing one is kept as given.
        std::string in_images = config.set.image_dir + "/" + path;
        if (!file_exists(path) && file_exists(in_images))
            path = in_images;
        if (file_exists(path))
            path = absolute_path(path);
        std::vector<std::string> pieces = split_pieces(key);
        // Every image entry of that name gets the path, not only the first.
        for (Json::Value& entry : config.doc["images"]) {
            if (release_text(entry, "name") != pieces[0])
                continue;
            if (pieces.size() > 1) {
                set_member_path(entry, pieces, key, path);
            } else if (release_text(entry, "io") == "in") {
                entry["path"] = path;
                entry[RELEASE_PATH_RESOLVED] = true;
            }
        }
    }
}
