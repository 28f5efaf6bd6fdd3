/*
 * Builds UBI flash images from volume descriptions. The geometry from ubigen_info_init fixes where
 * each header and the data sit in a physical eraseblock, and each writer fills a whole eraseblock
 * buffer, starting from 0xFF, before writing it. Volume contents go out one eraseblock per logical
 * eraseblock at the output's current position, each with an erase-counter header and a
 * volume-identifier header. The volume table is a byte vector of fixed-size records kept by the
 * caller and finally written twice as the layout volume at the chosen eraseblocks. Multi-byte
 * fields are big-endian, and each header and record ends in ubi_crc32 over the bytes before it.
 */
#include "ubinize/libubigen.h"

#include "ubinize/ubi_messages.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t UBI_EC_HDR_MAGIC = 0x55424923;   // "UBI#"
constexpr uint32_t UBI_VID_HDR_MAGIC = 0x55424921;  // "UBI!"
constexpr int UBI_LAYOUT_VOLUME_EBS = 2;
constexpr int UBI_LAYOUT_VOLUME_COMPAT = 5;
// Header CRCs cover bytes 0 to 59 and sit at 60; a table record's CRC covers bytes 0 to 167 and
// sits at 168.
constexpr int UBI_HDR_CRC_BYTES = 60;
constexpr int UBI_VTBL_CRC_BYTES = 168;

// Rounds up to a multiple: align_up(64, 2048) is 2048 and align_up(2112, 2048) is 4096.
int align_up(int value, int align)
{
    return (value + align - 1) / align * align;
}

// Most significant byte first: 0x55424923 over 4 bytes gives 55 42 49 23.
void put_be(uint8_t* p, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// Fields not set here, bytes 5 to 7 and 28 to 59, stay zero from the memset before the CRC is
// taken.
void put_ec_header(const UbigenInfo& ui, long long ec, uint8_t* p)
{
    memset(p, 0, UBI_EC_HDR_SIZE);
    put_be(p, UBI_EC_HDR_MAGIC, 4);
    p[4] = static_cast<uint8_t>(ui.ubi_ver);
    put_be(p + 8, static_cast<uint64_t>(ec), 8);
    put_be(p + 16, static_cast<uint32_t>(ui.vid_hdr_offs), 4);
    put_be(p + 20, static_cast<uint32_t>(ui.data_offs), 4);
    put_be(p + 24, ui.image_seq, 4);
    put_be(p + UBI_HDR_CRC_BYTES, ubi_crc32(p, UBI_HDR_CRC_BYTES), 4);
}

// `data` and `data_size` describe the LEB's contents of a static volume.
void put_vid_header(const UbigenInfo& ui, const UbigenVolInfo& vi, int lnum, const uint8_t* data,
                    int data_size, uint8_t* p)
{
    memset(p, 0, UBI_VID_HDR_SIZE);
    put_be(p, UBI_VID_HDR_MAGIC, 4);
    p[4] = static_cast<uint8_t>(ui.ubi_ver);
    p[5] = static_cast<uint8_t>(vi.type);
    p[7] = static_cast<uint8_t>(vi.compat);
    put_be(p + 8, static_cast<uint32_t>(vi.id), 4);
    put_be(p + 12, static_cast<uint32_t>(lnum), 4);
    // Only static volumes record the data size, the used eraseblock count and the data CRC;
    // dynamic ones, including the layout volume with its null data, leave them zero.
    if (vi.type == UBI_VID_STATIC) {
        put_be(p + 20, static_cast<uint32_t>(data_size), 4);
        put_be(p + 24, static_cast<uint32_t>(vi.used_ebs), 4);
        put_be(p + 32, ubi_crc32(data, static_cast<size_t>(data_size)), 4);
    }
    put_be(p + 28, static_cast<uint32_t>(vi.data_pad), 4);
    put_be(p + UBI_HDR_CRC_BYTES, ubi_crc32(p, UBI_HDR_CRC_BYTES), 4);
}

bool check_volume(const UbigenInfo& ui, const UbigenVolInfo& vi)
{
    // An id below max_volumes keeps the record inside the table's vtbl_size bytes.
    if (vi.id >= ui.max_volumes) {
        ubi_error(LIBUBIGEN, "too high volume id %d, max. volumes is %d", vi.id, ui.max_volumes);
        return false;
    }
    if (vi.alignment > ui.leb_size) {
        ubi_error(LIBUBIGEN, "too large alignment %d, max is %d (LEB size)", vi.alignment,
                  ui.leb_size);
        return false;
    }
    return true;
}

// Retries after EINTR and after short reads; end of file before `length` bytes is reported as an
// error with rd=0.
bool read_fully(int fd, uint8_t* buffer, int length)
{
    while (length > 0) {
        ssize_t got = read(fd, buffer, static_cast<size_t>(length));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0)
                ubi_sys_error(LIBUBIGEN, "rd=%d,cannot read %d bytes from the input file",
                              static_cast<int>(got), length);
            else
                ubi_error(LIBUBIGEN, "rd=%d,cannot read %d bytes from the input file", 0, length);
            return false;
        }
        buffer += got;
        length -= static_cast<int>(got);
    }
    return true;
}

bool write_fully(int fd, const uint8_t* buffer, size_t length)
{
    while (length > 0) {
        ssize_t put = write(fd, buffer, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        buffer += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

uint32_t ubi_crc32(const void* data, size_t length)
{
    // zlib's crc32 starts from an inverted 0 and inverts its result, and the XOR undoes that final
    // inversion.
    uLong crc = crc32(0L, static_cast<const Bytef*>(data), static_cast<uInt>(length));
    return static_cast<uint32_t>(crc) ^ 0xFFFFFFFFu;
}

void ubigen_info_init(UbigenInfo& ui, int peb_size, int min_io_size, int subpage_size,
                      int vid_hdr_offs, int ubi_ver, uint32_t image_seq)
{
    ui.peb_size = peb_size;
    ui.min_io_size = min_io_size;
    ui.vid_hdr_offs = vid_hdr_offs ? vid_hdr_offs : align_up(UBI_EC_HDR_SIZE, subpage_size);
    // Example: PEB 131072, min. I/O and sub-page 2048, offset 0 give the VID header at 2048, data
    // at align_up(2112, 2048) = 4096 and a LEB of 126976 bytes. That holds 738 records, clamped to
    // 128, so vtbl_size is 22016.
    ui.data_offs = align_up(ui.vid_hdr_offs + UBI_VID_HDR_SIZE, min_io_size);
    ui.leb_size = peb_size - ui.data_offs;
    ui.ubi_ver = ubi_ver;
    ui.image_seq = image_seq;
    ui.max_volumes = ui.leb_size > 0 ? ui.leb_size / UBI_VTBL_RECORD_SIZE : 0;
    if (ui.max_volumes > UBI_MAX_VOLUMES)
        ui.max_volumes = UBI_MAX_VOLUMES;
    ui.vtbl_size = ui.max_volumes * UBI_VTBL_RECORD_SIZE;
}

std::vector<uint8_t> ubigen_create_empty_vtbl(const UbigenInfo& ui)
{
    std::vector<uint8_t> vtbl(static_cast<size_t>(ui.vtbl_size), 0);
    // Every empty record is all zeros, so one CRC serves all of them.
    uint32_t empty_crc = ubi_crc32(vtbl.data(), UBI_VTBL_CRC_BYTES);
    for (int i = 0; i < ui.max_volumes; ++i)
        put_be(vtbl.data() + i * UBI_VTBL_RECORD_SIZE + UBI_VTBL_CRC_BYTES, empty_crc, 4);
    return vtbl;
}

bool ubigen_add_volume(const UbigenInfo& ui, const UbigenVolInfo& vi, std::vector<uint8_t>& vtbl)
{
    if (!check_volume(ui, vi))
        return false;
    uint8_t* p = vtbl.data() + vi.id * UBI_VTBL_RECORD_SIZE;
    memset(p, 0, UBI_VTBL_RECORD_SIZE);
    // Padded LEBs hold fewer bytes: count them at their usable size.
    long long reserved = (vi.bytes + vi.usable_leb_size - 1) / vi.usable_leb_size;
    // Example: 300000 bytes at 126976 usable per LEB reserve 3 eraseblocks; 0 bytes reserve 0.
    put_be(p, static_cast<uint32_t>(reserved), 4);
    put_be(p + 4, static_cast<uint32_t>(vi.alignment), 4);
    put_be(p + 8, static_cast<uint32_t>(vi.data_pad), 4);
    p[12] = static_cast<uint8_t>(vi.type);
    // The name length goes at 14 and the name from 16, before the flags byte at 144.
    put_be(p + 14, vi.name.size(), 2);
    memcpy(p + 16, vi.name.data(), vi.name.size());
    p[144] = static_cast<uint8_t>(vi.flags);
    put_be(p + UBI_VTBL_CRC_BYTES, ubi_crc32(p, UBI_VTBL_CRC_BYTES), 4);
    return true;
}

bool ubigen_write_volume(const UbigenInfo& ui, const UbigenVolInfo& vi, long long ec,
                         long long bytes, int fd_in, int fd_out)
{
    if (!check_volume(ui, vi))
        return false;
    std::vector<uint8_t> peb(static_cast<size_t>(ui.peb_size));
    // The last LEB is short: 300000 bytes at 126976 per LEB go out as 126976, 126976 and 46048,
    // and the rest of the last PEB stays 0xFF.
    for (int lnum = 0; bytes > 0; ++lnum) {
        int length = bytes < vi.usable_leb_size ? static_cast<int>(bytes) : vi.usable_leb_size;
        // Refilled on each pass so nothing from the previous LEB survives in the gaps or the
        // unread tail.
        memset(peb.data(), 0xFF, peb.size());
        uint8_t* data = peb.data() + ui.data_offs;
        if (!read_fully(fd_in, data, length))
            return false;
        put_ec_header(ui, ec, peb.data());
        put_vid_header(ui, vi, lnum, data, length, peb.data() + ui.vid_hdr_offs);
        if (!write_fully(fd_out, peb.data(), peb.size())) {
            ubi_sys_error(LIBUBIGEN, "cannot write %d bytes to the output file", ui.peb_size);
            return false;
        }
        bytes -= length;
    }
    return true;
}

bool ubigen_write_layout_vol(const UbigenInfo& ui, int peb1, int peb2, long long ec1, long long ec2,
                             const std::vector<uint8_t>& vtbl, int fd_out)
{
    UbigenVolInfo vi;
    vi.id = static_cast<int>(UBI_LAYOUT_VOLUME_ID);
    vi.type = UBI_VID_DYNAMIC;
    vi.alignment = 1;
    vi.used_ebs = UBI_LAYOUT_VOLUME_EBS;
    vi.name = "layout volume";
    vi.compat = UBI_LAYOUT_VOLUME_COMPAT;

    std::vector<uint8_t> peb(static_cast<size_t>(ui.peb_size));
    const int pebs[2] = {peb1, peb2};
    const long long ecs[2] = {ec1, ec2};
    for (int lnum = 0; lnum < 2; ++lnum) {
        memset(peb.data(), 0xFF, peb.size());
        put_ec_header(ui, ecs[lnum], peb.data());
        put_vid_header(ui, vi, lnum, nullptr, 0, peb.data() + ui.vid_hdr_offs);
        memcpy(peb.data() + ui.data_offs, vtbl.data(), vtbl.size());
        // Seeks to each target eraseblock, so afterwards the output position lies just past the
        // second copy.
        off_t position = static_cast<off_t>(pebs[lnum]) * ui.peb_size;
        if (lseek(fd_out, position, SEEK_SET) != position) {
            ubi_sys_error(LIBUBIGEN, "cannot seek output file");
            return false;
        }
        if (!write_fully(fd_out, peb.data(), peb.size())) {
            ubi_sys_error(LIBUBIGEN, "cannot write %d bytes", ui.peb_size);
            return false;
        }
    }
    return true;
}
