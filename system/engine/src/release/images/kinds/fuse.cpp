// Fuse images: banks of fuse bits, with the digest of the root-of-trust
// public key in bank 2.
#include "release/images/kinds/kinds.h"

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

// Index of the bank that receives the root-of-trust key digest; read_shape requires at least three
// banks, so this bank always exists.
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
    // Bank 2 must exist and each bank must hold at least one byte; a bad shape prints one line and
    // returns false instead of throwing.
    if (banks <= ROOT_KEY_BANK || bits < 8) {
        printf("%serror: fuse image needs at least %" PRId64 " banks of at least 8 bits, not %" PRId64
               " of %" PRId64 ".\n",
               indent.c_str(), ROOT_KEY_BANK + 1, banks, bits);
        return false;
    }
    shape.banks = static_cast<uint64_t>(banks);
    // Bits are truncated to whole bytes: a bankSize of 12 gives 1-byte banks, so set_bits then
    // accepts only bits 0 to 7.
    shape.bank_bytes = static_cast<uint64_t>(bits) / 8;
    // The division keeps the product from overflowing: with 256-bit (32-byte) banks, at most 32768
    // banks fit the 1 MiB limit.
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
    // Listing fewer banks than the image has is accepted; the banks not listed stay all zero.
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
            // Negative and non-numeric values become UINT64_MAX, so the single range test below
            // rejects them along with bits past the bank.
            uint64_t number = bit.isUInt64() ? bit.asUInt64() : UINT64_MAX;
            if (!bit.isIntegral() || number >= shape.bank_bytes * 8) {
                printf("%serror: fuse bit %s of bank %u is not a bit of a %" PRIu64 "-bit bank.\n", indent.c_str(),
                       Json::FastWriter().write(bit).c_str(), k, shape.bank_bytes * 8);
                return false;
            }
            // Bits count from the least significant bit of the bank's first byte: bit 13 of bank 1
            // with 32-byte banks sets 1 << 5 in byte 33.
            image[k * shape.bank_bytes + number / 8] |= static_cast<uint8_t>(1u << (number % 8));
        }
    }
    return true;
}

// Up to `length` bytes of the file from its start; false when it cannot be read.
bool read_start(int fd, uint8_t* out, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // A short file ends the loop with the rest of the buffer untouched, and the call still
        // returns true.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool write_fuse_image(ImageJob& job)
{
    const Json::Value& fuse = release_object(job.entry(), "fuse");
    std::string indent = release_indent(job.depth());
    FuseShape shape;
    if (!read_shape(fuse, indent, shape))
        return false;
    // The image starts zero-filled, so every bit that fuseBits leaves out is 0.
    std::vector<uint8_t> image(shape.banks * shape.bank_bytes, 0);
    if (!set_bits(fuse, shape, indent, image))
        return false;
    // The digest is written to a temporary file and read back from offset 0, which pread does
    // without rewinding the descriptor.
    UniqueFd digest(tmpfile_fd());
    Json::Value root_key(Json::objectValue);
    root_key["name"] = "rot-key";
    if (!digest.valid() || !write_public_key(root_key, job, true, digest.get())) {
        job.print(0, "error: generate root pkey hash image failed.\n");
        return false;
    }
    // The digest overwrites the first bytes of bank 2, replacing any fuseBits set there; bank
    // bytes past the digest file's length keep their fuseBits.
    if (!read_start(digest.get(), image.data() + ROOT_KEY_BANK * shape.bank_bytes, shape.bank_bytes) ||
        !write_fully(job.out(), image.data(), image.size())) {
        job.print(0, "error: writing fuse image failed: %s\n", strerror(errno));
        return false;
    }
    return true;
}
