// The image descriptors of one fiptool run and the images they hold.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using FipUuid = std::array<uint8_t, 16>;

struct FipTocEntry {
    FipUuid uuid{};
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t flags = 0;
};

struct FipImage {
    FipTocEntry toc;
    std::vector<uint8_t> buffer;
};

enum class FipAction { none, pack, unpack, remove };

struct FipImageDesc {
    FipUuid uuid{};
    std::string name;
    std::string option;  // "blob" for descriptors made from a bare UUID
    FipAction action = FipAction::none;
    std::string action_arg;
    std::unique_ptr<FipImage> image;
    uint64_t explicit_offset = 0;  // 0: none
};

// The known images in table order, then the blobs in the order they came.
class FipImageList {
public:
    FipImageList();

    std::vector<std::unique_ptr<FipImageDesc>>& all() { return descs_; }
    FipImageDesc* find(const FipUuid& uuid);
    // The descriptor with that UUID, appended as a blob when none has it.
    FipImageDesc& find_or_add_blob(const FipUuid& uuid);
    size_t image_count() const;

private:
    std::vector<std::unique_ptr<FipImageDesc>> descs_;
};

bool uuid_is_null(const FipUuid& uuid);
// Fatal "Invalid UUID: %s" for a text of another form.
FipUuid uuid_from_text(const char* text);
std::string uuid_to_text(const FipUuid& uuid);

// Reads the image of every descriptor whose action is pack (its argument is
// a descriptor number); fatal on an open, status or read failure.
void fip_load_images(FipImageList& images);
