/*
 * Reads a zip archive with libziparchive and gathers its entries by name, adding every parent
 * folder. It then writes them again in name order, stored and aligned, through ReleaseZipWriter.
 * The whole listing is read and checked before any output, so a bad name stops the repack with
 * nothing added. The archive handle stays open while writing, because each entry's data is read
 * from it as the entry is written.
 */
#include "release/files/zip_repack.h"

#include "release/files/zip_writer.h"

#include "core/zip_entry.h"

#include <ziparchive/zip_archive.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <optional>

namespace {

bool climbs_out(const std::string& name)
{
    // Refuses names that begin with "/" or "../" or contain "/../"; "a/../../b" is caught by the
    // last test.
    return name.rfind("/", 0) == 0 || name.rfind("../", 0) == 0 || name.find("/../") != std::string::npos;
}

struct ArchiveCloser {
    ZipArchiveHandle handle;
    // This runs on every return, including after OpenArchiveFd fails.
    ~ArchiveCloser() { CloseArchive(handle); }
};

using Take = ReleaseZipWriter::Take;

// The entry's bytes, inflated when they are compressed, piece by piece.
bool feed_entry(ZipArchiveHandle archive, ZipEntry& entry, const Take& take, const std::string& name,
                const std::string& path)
{
    std::string error;
    bool read = zip_entry_read(archive, entry, take, error);
    if (!read)
        printf("failed to extract '%s' from '%s': %s\n", name.c_str(), path.c_str(), error.c_str());
    return read;
}

}  // namespace

bool release_zip_repack_stored(UniqueFd in, int out, uint32_t alignment, uint64_t limit, const std::string& path)
{
    ZipArchiveHandle handle = nullptr;
    int32_t status = OpenArchiveFd(in.release(), path.c_str(), &handle, true);  // the archive closes it
    ArchiveCloser closer{handle};
    if (status != 0) {
        printf("failed to open zip file '%s': %s\n", path.c_str(), ErrorCodeString(status));
        return false;
    }
    void* cookie = nullptr;
    if (StartIteration(handle, &cookie) != 0)
        return false;
    std::map<std::string, std::optional<ZipEntry>> entries;  // folders have no entry
    ZipEntry entry;
    std::string name;
    while ((status = Next(cookie, &entry, &name)) == 0) {
        if (climbs_out(name)) {
            printf("bad filename %s in %s\n", name.c_str(), path.c_str());
            EndIteration(cookie);
            return false;
        }
        // For "a/b/c.txt" this adds "a/" and "a/b/" as folders; emplace leaves an existing name
        // alone. A stored folder entry such as "x/" also lands here, through its trailing slash.
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            entries.emplace(name.substr(0, slash + 1), std::nullopt);
        if (name.empty() || name.back() != '/')
            entries[name] = entry;
    }
    EndIteration(cookie);
    // Next returns -1 once every entry has been read; any other value is an error.
    if (status != -1) {
        printf("failed to read zip file '%s': %s\n", path.c_str(), ErrorCodeString(status));
        return false;
    }
    ReleaseZipWriter writer(out, false, alignment, limit);
    time_t first = release_zip_first_time();
    // The map orders names bytewise, so "a/" comes before "a/b/" and both come before "a/b/c.txt":
    // each folder precedes what it holds.
    for (auto& item : entries) {
        const std::string& entry_name = item.first;
        std::optional<ZipEntry>& found = item.second;
        bool added = !found ? writer.add_directory(entry_name, first)
                            : writer.add(entry_name, found->uncompressed_length, first, [&](const auto& take) {
                                  return feed_entry(handle, *found, take, entry_name, path);
                              });
        if (!added) {
            printf("'%s' is not repacked: entry '%s' failed\n", path.c_str(), entry_name.c_str());
            return false;
        }
    }
    return writer.finish();
}
