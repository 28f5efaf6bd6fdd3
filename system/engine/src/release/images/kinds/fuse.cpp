// Fuse images: banks of fuse bits, with the digest of the root-of-trust
// public key in bank 2.
#include "release/images/kinds/key_images.h"

#include "release/images/images.h"
#include "release/config/json.h"

#include "core/files.h"
#include "core/unique_fd.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int64_t ROOT_KEY_BANK = 2;
// Fuse banks are a few hundred bits; anything near this is a broken file.
constexpr uint64_t MAX_FUSE_IMAGE = 1024 * 1024;

struct FuseShape {
    uint64_t banks = 0;
    uint64_t bank_bytes = 0;
};

bool read_shape(const Json::Value& fuse, const std::string& indent, FuseShape& shape)
{
    int64_t banks = release_int(fuse, "bankNum");
    int64_t bits = release_int(fuse, "bankSize");
    if (banks <= ROOT_KEY_BANK || bits < 8) {
        printf("%serror: fuse image needs at least %" PRId64 " banks of at least 8 bits, not %" PRId64
               " of %" PRId64 ".\n",
               indent.c_str(), ROOT_KEY_BANK + 1, banks, bits);
        return false;
    }
    shape.banks = static_cast<uint64_t>(banks);
    shape.bank_bytes = static_cast<uint64_t>(bits) / 8;
    if (shape.banks > MAX_FUSE_IMAGE / shape.bank_bytes) {
        printf("%serror: fuse image of %" PRId64 " banks of %" PRId64 " bits is too large.\n", indent.c_str(),
               banks, bits);
        return false;
    }
    return true;
}

// Every bit lies inside its bank, and every bank inside the image.
bool set_bits(const Json::Value& fuse, const FuseShape& shape, const std::string& indent, std::vector<uint8_t>& image)
{
    const Json::Value& banks = release_array(fuse, "fuseBits");
    if (banks.size() > shape.banks) {
        printf("%serror: fuseBits lists %u banks, the image has %" PRIu64 ".\n", indent.c_str(), banks.size(),
               shape.banks);
        return false;
    }
    for (Json::ArrayIndex k = 0; k < banks.size(); ++k) {
        if (!banks[k].isArray() && !banks[k].isNull())
            throw ReleaseError("fuseBits[" + std::to_string(k) + "] is " + release_describe(banks[k]) +
                               ", not an array");
        for (const Json::Value& bit : banks[k]) {
            uint64_t number = bit.isUInt64() ? bit.asUInt64() : UINT64_MAX;
            if (!bit.isIntegral() || number >= shape.bank_bytes * 8) {
                printf("%serror: fuse bit %s of bank %u is not a bit of a %" PRIu64 "-bit bank.\n", indent.c_str(),
                       Json::FastWriter().write(bit).c_str(), k, shape.bank_bytes * 8);
                return false;
            }
            image[k * shape.bank_bytes + number / 8] |= static_cast<uint8_t>(1u << (number % 8));
        }
    }
    return true;
}

// Up to `length` bytes of the file from its start; the count read, or -1.
ssize_t read_start(int fd, uint8_t* out, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

int write_fuse_image(const Json::Value& fuse, ReleaseConfig& config, int fd, int depth)
{
    std::string indent = release_indent(depth);
    FuseShape shape;
    if (!read_shape(fuse, indent, shape))
        return -1;
    std::vector<uint8_t> image(shape.banks * shape.bank_bytes, 0);
    if (!set_bits(fuse, shape, indent, image))
        return -1;
    UniqueFd digest(tmpfile_fd());
    Json::Value root_key(Json::objectValue);
    root_key["name"] = "rot-key";
    if (!digest.valid() || write_pkey_image(root_key, config, true, digest.get(), depth) != 0) {
        printf("%serror: generate root pkey hash image failed.\n", indent.c_str());
        return -1;
    }
    if (read_start(digest.get(), image.data() + ROOT_KEY_BANK * shape.bank_bytes, shape.bank_bytes) < 0 ||
        !write_fully(fd, image.data(), image.size())) {
        printf("%serror: writing fuse image failed: %s\n", indent.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

bool release_write_fuse_image(const ReleaseImageJob& job)
{
    return write_fuse_image(release_object(job.entry, "fuse"), job.config, job.fd, job.depth) == 0;
}
