// The UBI writer: erase-counter and volume-identifier headers, the volume
// table and the layout volume, in the published big-endian on-flash layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int UBI_EC_HDR_SIZE = 64;
constexpr int UBI_VID_HDR_SIZE = 64;
constexpr int UBI_VTBL_RECORD_SIZE = 172;
constexpr int UBI_MAX_VOLUMES = 128;
constexpr int UBI_VOL_NAME_MAX = 127;
constexpr uint32_t UBI_LAYOUT_VOLUME_ID = 0x7FFFEFFF;

enum UbiVolumeType : uint8_t { UBI_VID_DYNAMIC = 1, UBI_VID_STATIC = 2 };
enum UbiVolumeFlags : uint8_t { UBI_VTBL_AUTORESIZE_FLG = 0x01, UBI_VTBL_SKIP_CRC_CHECK_FLG = 0x02 };

// The flash geometry of an image.
struct UbigenInfo {
    int peb_size = 0;
    int min_io_size = 0;
    int vid_hdr_offs = 0;
    int data_offs = 0;
    int leb_size = 0;
    int ubi_ver = 0;
    uint32_t image_seq = 0;
    int max_volumes = 0;
    int vtbl_size = 0;
};

struct UbigenVolInfo {
    int id = 0;
    int type = UBI_VID_DYNAMIC;
    int alignment = 1;
    int data_pad = 0;
    int usable_leb_size = 0;
    long long bytes = 0;
    int used_ebs = 0;
    std::string name;
    int flags = 0;
    int compat = 0;
};

// Derives the geometry; a VID header offset of 0 is placed after the EC header.
void ubigen_info_init(UbigenInfo& ui, int peb_size, int min_io_size, int subpage_size,
                      int vid_hdr_offs, int ubi_ver, uint32_t image_seq);

// The UBI CRC-32: reflected 0xEDB88320, initial 0xFFFFFFFF, no final inversion.
uint32_t ubi_crc32(const void* data, size_t length);

// A volume table with every record empty (and its CRC).
std::vector<uint8_t> ubigen_create_empty_vtbl(const UbigenInfo& ui);

// Puts the volume's record into its slot; false after a message.
bool ubigen_add_volume(const UbigenInfo& ui, const UbigenVolInfo& vi, std::vector<uint8_t>& vtbl);

// Writes `bytes` bytes read from `fd_in`, one PEB per LEB, at fd_out's position.
bool ubigen_write_volume(const UbigenInfo& ui, const UbigenVolInfo& vi, long long ec,
                         long long bytes, int fd_in, int fd_out);

// Writes the two eraseblocks of the layout volume, each holding `vtbl`.
bool ubigen_write_layout_vol(const UbigenInfo& ui, int peb1, int peb2, long long ec1, long long ec2,
                             const std::vector<uint8_t>& vtbl, int fd_out);
