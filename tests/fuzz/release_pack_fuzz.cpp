// Feeds a zip archive of any shape as a release pack: to the configuration
// loader, to the files a job takes from a pack, to the copy of its
// configuration into a new pack, and as a zip-image package to repack. Every
// entry must be refused or read within its declared size, never with a
// crash, a hang or an allocation its sizes do not allow.
#include "release/config/config_set.h"
#include "release/files/zip_repack.h"
#include "release/files/zip_writer.h"
#include "release/package/pack.h"

#include "core/files.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Names a job asks a pack for.
constexpr const char* NAMES[] = {"images/boot.bin", "images/2021.10.16/flasher.bin", "config/security/key/k.pem",
                                 "reliabledata/demo/config.json"};

const std::string& pack_path()
{
    static const std::string path = [] {
        const char* dir = getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/release_pack_fuzz-" + std::to_string(getpid()) + ".zip";
    }();
    return path;
}

void read_pack(const std::string& path)
{
    ReleaseConfigSet set;
    if (!release_load_config(path, set))
        return;
    for (const char* name : NAMES) {
        std::string wanted = name;
        UniqueFd fd;
        release_config_path(set, wanted, fd);
    }
    UniqueFd out(tmpfile_fd());
    ReleaseZipWriter writer(out.get(), true, 4);
    ReleasePackCopy copy;
    if (release_pack_add_config_entries(writer, set, copy))
        writer.finish();
    release_free_config(set);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = pack_path();
    {
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd.valid() || !write_fully(fd.get(), data, size))
            return 0;
    }
    read_pack(path);
    UniqueFd out(tmpfile_fd());
    UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.valid() && out.valid())
        release_zip_repack_stored(std::move(in), out.get(), 4, RELEASE_ZIP_LIMIT, path);
    unlink(path.c_str());
    return 0;
}
