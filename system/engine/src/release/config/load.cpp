// Loading the configuration set from a folder or from a release pack.
#include "release/config/config_set.h"

#include "core/files.h"
#include "core/unique_fd.h"
#include "core/zip_entry.h"
#include "release/config/json.h"

#include <ziparchive/zip_archive.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// STORED means appended to a kind array. IGNORED means the name holds no marker, which is not an
// error. FAILED stops the whole load.
enum class Filed { STORED, IGNORED, FAILED };

// The kind folders; a file belongs to the kind whose marker comes first in
// its name below the configuration folder.
constexpr const char* MARKERS[] = {"/flash/", "/partition/", "/product/", "/template/", "/security/"};

// The array order matches MARKERS, so the index find_marker returns (0 to 4) selects the kind.
Json::Value* kind_array(ReleaseConfigSet& set, size_t marker)
{
    Json::Value* arrays[] = {&set.flashes, &set.layouts, &set.products, &set.templates, &set.securities};
    return arrays[marker];
}

// Position of the earliest marker in `name`, and which one; npos when none.
std::pair<size_t, size_t> find_marker(const std::string& name)
{
    std::pair<size_t, size_t> best{std::string::npos, 0};
    for (size_t i = 0; i < std::size(MARKERS); ++i) {
        size_t at = name.find(MARKERS[i]);
        // npos is the largest size_t, so any match beats the start value, and the strict
        // comparison keeps the earlier marker of MARKERS only on a tie. Example: in
        // "/product/flash/a.json" "/product/" is at 0 and "/flash/" at 8, so the file is a
        // product.
        if (at < best.first)
            best = {at, i};
    }
    return best;
}

bool parse_document(const std::string& text, const std::string& name, Json::Value& document)
{
    if (!release_parse_json(text, document)) {
        printf("reading config file \"%s\" failed.\n", name.c_str());
        return false;
    }
    return true;
}

// Files a parsed document by the marker in `name`. With `prefix_check`, the
// text before the marker must be empty (the marker is the first folder).
Filed file_document(ReleaseConfigSet& set, const std::string& name, const std::string& relative,
                    Json::Value& document, bool prefix_check)
{
    auto [at, marker] = find_marker(relative);
    if (at == std::string::npos)
        return Filed::IGNORED;
    // In the folder walk the relative name starts with the "/" after config_dir, so 0 means the
    // kind folder sits directly under config. "/x/flash/a.json" fails here instead of being filed.
    if (prefix_check && at != 0) {
        printf("Fail: error config directory structure\n");
        return Filed::FAILED;
    }
    if (!document.isObject()) {
        printf("reading config file \"%s\" failed: not a JSON object.\n", name.c_str());
        return Filed::FAILED;
    }
    // The document is moved, so the caller's value must not be used afterwards.
    kind_array(set, marker)->append(std::move(document));
    return Filed::STORED;
}

// The whole file, when it is a regular file of at most the configuration limit.
bool read_whole_file(const std::string& path, std::string& text)
{
    UniqueFd fd(open_regular_file(path));
    if (!fd.valid())
        return false;
    char buffer[65536];
    ssize_t n;
    // Interrupted reads are retried; the loop ends at end of file (0) or on another error. The
    // limit is checked again here because the file may have grown since it was stat'ed.
    while ((n = read(fd.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0 && text.size() + static_cast<size_t>(n) > RELEASE_CONFIG_FILE_LIMIT)
            return false;
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    }
    // Only a clean end of file counts; a negative n is a read error.
    return n == 0;
}

bool has_json_extension(const std::string& path)
{
    std::string base = fs::path(path).filename().string();
    size_t dot = base.rfind('.');
    // "a.json" and ".json" pass; "json" with no dot and "a.JSON" do not.
    return dot != std::string::npos && base.substr(dot + 1) == "json";
}

// One file of the folder walk: false stops the walk.
bool read_config_file(ReleaseConfigSet& set, const std::string& path)
{
    struct stat st;
    // Entries that cannot be stat'ed or are not regular files are skipped without stopping the
    // walk.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    // Other extensions and empty files are skipped silently.
    if (!has_json_extension(path) || st.st_size == 0)
        return true;
    if (static_cast<uint64_t>(st.st_size) > RELEASE_CONFIG_FILE_LIMIT) {
        printf("error: config file \"%s\" is larger than %llu bytes.\n", path.c_str(),
               static_cast<unsigned long long>(RELEASE_CONFIG_FILE_LIMIT));
        return false;
    }
    std::string text;
    Json::Value document;
    if (!read_whole_file(path, text)) {
        printf("reading config file \"%s\" failed.\n", path.c_str());
        return false;
    }
    if (!parse_document(text, path, document))
        return false;
    // The walk starts at config_dir and joins names with "/", so every path begins with config_dir
    // and relative begins with "/".
    std::string relative = path.substr(set.config_dir.size());
    return file_document(set, path, relative, document, true) != Filed::FAILED;
}

// Walks `dir` depth first, entries in byte order; a folder reached twice
// (through a link) is walked once.
bool walk_folder(ReleaseConfigSet& set, const std::string& dir, std::set<std::pair<dev_t, ino_t>>& seen)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return false;
    // A stat that follows links gives the same device and inode pair for a folder however it is
    // reached, so link loops end here.
    if (!seen.insert({st.st_dev, st.st_ino}).second)
        return true;
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    if (error)
        return false;
    // Sorting the names gives byte order, which makes the order of documents in each kind array
    // the same on every run.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string path = dir + "/" + name;
        // If is_directory fails it returns false, so the entry is handed to read_config_file,
        // which stats it again and skips it.
        bool ok = fs::is_directory(path, error) ? walk_folder(set, path, seen) : read_config_file(set, path);
        if (!ok)
            return false;
    }
    return true;
}

bool load_folder(ReleaseConfigSet& set, const std::string& argument)
{
    std::set<std::pair<dev_t, ino_t>> seen;
    if (!walk_folder(set, set.config_dir, seen)) {
        printf("reading config files from directory \"%s\" failed\n", argument.c_str());
        return false;
    }
    // zipped is set only after a complete walk.
    set.zipped = false;
    return true;
}

// An entry's text, at most the configuration limit: nothing is allocated
// before its declared sizes are checked, and its bytes match their CRC-32.
bool read_pack_document(ZipArchiveHandle archive, PackEntry& item, std::string& text)
{
    std::string error;
    bool read = false;
    // The declared size is checked before anything is read, so an oversized entry never fills
    // text.
    if (item.entry.uncompressed_length > RELEASE_CONFIG_FILE_LIMIT)
        error = "it declares " + std::to_string(item.entry.uncompressed_length) + " bytes, more than " +
                std::to_string(RELEASE_CONFIG_FILE_LIMIT);
    else
        read = zip_entry_read(archive, item.entry, [&text](const uint8_t* data, size_t length) {
            text.append(reinterpret_cast<const char*>(data), length);
            return true;
        }, error);
    // error holds the message of whichever branch failed.
    if (!read)
        printf("error: config entry \"%s\" cannot be read: %s.\n", item.name.c_str(), error.c_str());
    return read;
}

bool read_pack_documents(ReleaseConfigSet& set, ZipArchiveHandle archive)
{
    std::vector<PackEntry> entries;
    // Only entries under "config/" that end in ".json". Pack names have no leading slash, so
    // filing below passes no prefix check and a marker anywhere in the name counts.
    if (!release_pack_entries(archive, "config/", ".json", entries))
        return false;
    for (auto& item : entries) {
        std::string text;
        if (!read_pack_document(archive, item, text))
            return false;
        Json::Value document;
        if (!parse_document(text, item.name, document) ||
            file_document(set, item.name, item.name, document, false) == Filed::FAILED)
            return false;
    }
    return true;
}

bool load_pack(ReleaseConfigSet& set, const std::string& argument)
{
    int fd = open_regular_file(set.root);
    if (fd < 0) {
        printf("Unable to open '%s': %s\n", set.root.c_str(), strerror(errno));
        return false;
    }
    ZipArchiveHandle archive = nullptr;
    int32_t status = OpenArchiveFd(fd, set.root.c_str(), &archive, true);
    // The handle is owned before the status is tested, so it is closed on every return, including
    // a failed open.
    std::unique_ptr<ZipArchive, ReleaseArchiveCloser> owner(archive);
    if (status != 0) {
        printf("failed to open zip file '%s': %s\n", set.root.c_str(), ErrorCodeString(status));
        return false;
    }
    if (!read_pack_documents(set, archive)) {
        printf("reading config files from zip file \"%s\" failed\n", argument.c_str());
        return false;
    }
    // The archive is kept only after every document was read; later path lookups read their
    // entries from it.
    set.archive = std::move(owner);
    set.zipped = true;
    return true;
}

}  // namespace

void ReleaseArchiveCloser::operator()(ZipArchive* archive) const
{
    CloseArchive(archive);
}

bool release_pack_entries(ZipArchive* archive, std::string_view prefix, std::string_view suffix,
                          std::vector<PackEntry>& entries)
{
    void* cookie = nullptr;
    if (StartIteration(archive, &cookie, prefix, suffix) != 0)
        return false;
    PackEntry item;
    int32_t status;
    // Next returns 0 for each entry; item is reused and copied into the vector each time.
    while ((status = Next(cookie, &item.entry, &item.name)) == 0)
        entries.push_back(item);
    EndIteration(cookie);
    // Sorted by offset, entries are processed in the order they lie in the pack.
    std::sort(entries.begin(), entries.end(),
              [](const PackEntry& a, const PackEntry& b) { return a.entry.offset < b.entry.offset; });
    // Next gives -1 at the end of the entries; any other value is a failure.
    return status == -1;  // the end of the entries
}

bool release_load_config(const std::string& path, ReleaseConfigSet& set)
{
    // Cleared first, so documents and the archive of an earlier load cannot mix with this one.
    release_free_config(set);
    // With an empty path root stays empty, and the error below reports it.
    set.root = path.empty() ? std::string() : absolute_path(path);
    set.config_dir = set.root + "/config";
    set.image_dir = set.root + "/images";
    struct stat st;
    if (path.empty() || stat(set.root.c_str(), &st) != 0) {
        printf("config dir or file \"%s\" not found\n", set.root.c_str());
        return false;
    }
    if (S_ISDIR(st.st_mode))
        return load_folder(set, path);
    if (S_ISREG(st.st_mode))
        return load_pack(set, path);
    printf("error: config path \"%s\" is neither a folder nor a regular file.\n", set.root.c_str());
    return false;
}

void release_free_config(ReleaseConfigSet& set)
{
    // Each kind array becomes an empty array, not null, so later appends and iterations work.
    for (Json::Value* array : {&set.flashes, &set.layouts, &set.products, &set.templates, &set.securities})
        *array = Json::Value(Json::arrayValue);
    set.archive.reset();
    set.zipped = false;
    set.copied_out.clear();
}
