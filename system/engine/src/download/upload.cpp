/*
 * Reads a device's partitions back into files of a host folder over fastboot. It loads the
 * partition table from flash, falling back to the last table the image cache recorded. It then
 * queries the requested partition's type, start and size, and checks the entry names. Each
 * read-back entry is then read in stages into "<name>.<type>", and upload_cut_partitions finishes.
 * In each stage one ulstage reply fills one of two buffers while the other buffer is written to
 * the file on a separate thread. upload.room is the partition size still unclaimed.
 */
#include "download/upload.h"

#include "core/files.h"
#include "core/little_endian.h"
#include "download/image_cache.h"
#include "download/upload_cut.h"
#include "download/upload_files.h"
#include "download/upload_table.h"
#include "fastboot/action_queue.h"
#include "fastboot/fastboot.h"
#include "formats/partition_table.h"

#include <android-base/parseint.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr char STAGE_VERSION[] = "2022.07.28";

// Writes one stage's buffer while the next stage is read.
class StageWriter {
public:
    // Joining in the destructor keeps the thread from outliving the buffer it writes.
    ~StageWriter() { join(); }
    void start(int fd, const std::vector<uint8_t>& buffer, size_t length)
    {
        ok_ = true;
        // The buffer is captured by reference, so it must not be refilled until join. The read
        // loop refills only the other buffer while a write runs.
        thread_ = std::thread([this, fd, &buffer, length] { ok_ = write_fully(fd, buffer.data(), length); });
    }
    // False when the last write failed.
    bool join()
    {
        if (thread_.joinable())
            thread_.join();
        return ok_;
    }

private:
    std::thread thread_;
    bool ok_ = true;
};

// Reads the entry's storage back in stages into "<name>.<type>".
int read_entry(Upload& upload, const UploadEntry& entry)
{
    std::string name = upload_file_name(entry.name, entry.type);
    std::string path = upload.prefix + name;
    // Each finished entry takes its size from room. With room 0x1000, a first entry of 0x800
    // passes and a second of 0x900 then fails.
    if (upload.room < entry.size)
        return upload_fail("error flash size in partition table\n");
    UniqueFd fd = upload.folder.create(name);
    if (!fd.valid())
        return upload_fail("create file '%s' failed\n", path.c_str());
    char text[256];
    snprintf(text, sizeof text, "prepare \"%s\" %s for uploading", entry.name.c_str(), entry.type.c_str());
    action_queue_command("useflash:" + entry.name, text);
    std::vector<uint8_t> buffers[2];
    StageWriter writer;
    uint64_t offset = entry.start;
    uint64_t left = entry.size;
    int result = 0;
    // turn alternates between 0 and 1 and picks the buffer for this stage.
    for (int turn = 0; left > 0 && result == 0; turn ^= 1) {
        // The last stage may be short. With 0x2500 left and stage size 0x1000, the stages are
        // 0x1000, 0x1000 and 0x500.
        auto n = static_cast<uint32_t>(std::min<uint64_t>(left, upload.stage_size));
        char command[64];
        // The offset takes 10 hex digits and the size 8. Offset 0x200000 with size 0x1000 gives
        // "ulstage:0000200000:00001000".
        snprintf(command, sizeof command, "ulstage:%010llx:%08x", static_cast<unsigned long long>(offset), n);
        snprintf(text, sizeof text, "upload stage for %s \"%s\", start=0x%010llX, size=0x%08X", entry.type.c_str(),
                 entry.name.c_str(), static_cast<unsigned long long>(offset), n);
        action_queue_command(command, text);
        // Room past the stage shows a device that sends more than it announced.
        buffers[turn].assign(n + FASTBOOT_UPLOAD_ROOM, 0);
        uint32_t received = 0;
        action_queue_upload(buffers[turn].data(), n + FASTBOOT_UPLOAD_ROOM, &received);
        // On any failure the running write is joined first, so the thread has ended before the
        // loop exits. That write's own result is then not reported.
        if (action_queue_run(upload.transport) != 0) {
            writer.join();
            result = -1;
        } else if (received != n) {
            writer.join();
            result = upload_fail("upload stage of '%s' brought %u bytes of %u\n", path.c_str(), received, n);
        } else if (!writer.join()) {
            result = upload_fail("write to '%s' failed\n", path.c_str());
        } else {
            // A stage's write starts only after the previous write has succeeded.
            writer.start(fd.get(), buffers[turn], n);
            offset += n;
            left -= n;
        }
    }
    // The last stage's write is still running when the loop ends and is joined here.
    if (!writer.join() && result == 0)
        result = upload_fail("write to '%s' failed\n", path.c_str());
    if (result == 0)
        upload.room -= entry.size;
    return result;
}

bool parse_hex64(const std::string& text, uint64_t& value)
{
    int64_t parsed = 0;
    // android::base::ParseInt reads the 0x form that normalize_hex_text supplies. Negative values
    // are refused, so the result fits in int64_t's positive range.
    if (!android::base::ParseInt(text, &parsed) || parsed < 0)
        return false;
    value = static_cast<uint64_t>(parsed);
    return true;
}

}  // namespace

bool upload_name_safe(const std::string& name)
{
    // Refusing an empty name, a leading dot (which covers "." and "..") and any slash keeps the
    // file name inside the folder.
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

uint32_t upload_stage_size(const std::string& version_bootrom)
{
    // The first 10 bytes are padded with zeros and compared byte by byte with STAGE_VERSION and
    // its terminator. A version ordering before it, an empty one included, gets the small stage.
    char padded[11] = {};
    memcpy(padded, version_bootrom.data(), std::min(version_bootrom.size(), sizeof padded - 1));
    return memcmp(padded, STAGE_VERSION, sizeof padded) < 0 ? UPLOAD_STAGE_SMALL : UPLOAD_STAGE_LARGE;
}

std::string normalize_hex_text(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    std::string trimmed = text.substr(begin, end - begin);
    // Surrounding whitespace is trimmed and a missing prefix is added, so " 1000\n" becomes
    // "0x1000" while "0x10" stays as it is.
    return trimmed.rfind("0x", 0) == 0 ? trimmed : "0x" + trimmed;
}

int upload_partitions(Transport& transport, const std::string& partition, const UploadPlace& place)
{
    UniqueFd folder_fd;
    if (upload_open_folder(place, folder_fd) != 0)
        return -1;
    UploadFolder folder(std::move(folder_fd));

    // The buffer is zero-filled, so a short reply leaves zeros where table bytes did not arrive.
    std::vector<uint8_t> table(UPLOAD_TABLE_CAPACITY, 0);
    action_queue_command("loadpt", "Loading partition table info from flash");
    action_queue_upload(table.data(), UPLOAD_TABLE_CAPACITY);
    if (action_queue_run(transport) != 0)
        return -1;

    std::string type;
    std::string size_text;
    std::string start_text;
    if (!fastboot_getvar(transport, "partition-type:" + partition, type))
        return upload_fail("Can't determine partition type.\n");
    if (!fastboot_getvar(transport, "partition-size:" + partition, size_text))
        return upload_fail("Unable to get partition size\n");
    if (!fastboot_getvar(transport, "partition-start:" + partition, start_text))
        return upload_fail("Unable to get partition start\n");
    start_text = normalize_hex_text(start_text);
    size_text = normalize_hex_text(size_text);
    uint64_t start = 0;
    uint64_t room = 0;
    if (!parse_hex64(start_text, start))
        return upload_fail("Couldn't parse partition(%s) start '%s'.\n", partition.c_str(), start_text.c_str());
    if (!parse_hex64(size_text, room))
        return upload_fail("Couldn't parse partition(%s) size '%s'.\n", partition.c_str(), size_text.c_str());

    // The magic is the table's first 4 bytes, read little-endian.
    uint32_t magic = static_cast<uint32_t>(load_le(table.data(), 4));
    if (!is_partition_table(magic)) {
        std::string last = image_last_partition_table();
        table.assign(last.begin(), last.end());
        // A recorded table shorter than 4 bytes gives magic 0, which the check below refuses.
        magic = table.size() >= 4 ? static_cast<uint32_t>(load_le(table.data(), 4)) : 0;
    }
    if (!is_partition_table(magic))
        return upload_fail("no valid ptable ever set, abort.\n");
    std::vector<UploadEntry> entries;
    if (!upload_read_table(table, entries))
        return upload_fail("partition table does not hold its %u entries, abort.\n",
                           static_cast<unsigned>(load_le(table.data() + 4, 4)));

    Upload upload{transport, folder, place.device_folder + "/", upload_stage_size(place.version_bootrom), room, {}};
    // Only the whole-device read of "all" with type "group" is served. It is checked after the
    // table and the three queries.
    if (partition != "all" || type != "group")
        return upload_fail("only support \"all\" partition\n");
    for (size_t i = 0; i < entries.size(); ++i) {
        // Names are checked for every entry that will be read back or is a partition, all before
        // any file is claimed or created.
        bool written = upload_read_back(entries, i) || upload_is_partition(entries[i]);
        if (written && (!upload_name_safe(entries[i].name) || !upload_name_safe(entries[i].type)))
            return upload_fail("partition '%s' of type '%s' cannot be a file name\n", entries[i].name.c_str(),
                               entries[i].type.c_str());
    }
    if (!upload_claim_table_files(upload, entries))
        return -1;

    for (size_t i = 0; i < entries.size(); ++i) {
        const UploadEntry& entry = entries[i];
        // The "all" group entry is not read. Its size only advances the progress count.
        if (entry.type == "group" && entry.name == "all")
            action_queue_progress(entry.size);
        else if (upload_read_back(entries, i) && read_entry(upload, entry) != 0)
            return -1;
    }
    // Reached only after every read-back entry has been written to its file.
    return upload_cut_partitions(upload, entries);
}
