// Feeds bytes of any shape as a sparse image: whatever the header check
// passes, libsparse must read and write out again in sparse form without a
// crash, a hang or undefined behaviour.
#include "core/files.h"
#include "core/sparse_file.h"
#include "core/sparse_header.h"
#include "core/unique_fd.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

int count_bytes(void*, const void*, size_t)
{
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    UniqueFd fd(memfd_create("sparse", MFD_CLOEXEC));
    std::string reason;
    if (!fd.valid() || !write_fully(fd.get(), data, size) || !sparse_header_check(fd.get(), reason))
        return 0;
    if (lseek(fd.get(), 0, SEEK_SET) != 0)
        return 0;
    SparseFile image(sparse_file_import(fd.get(), true, false));
    if (image) {
        sparse_file_len(image.get(), true, false);
        sparse_file_callback(image.get(), true, false, count_bytes, nullptr);
    }
    return 0;
}
