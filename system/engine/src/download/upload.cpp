#include "download/upload.h"

#include "core/files.h"
#include "core/little_endian.h"
#include "download/image_cache.h"
#include "fastboot/action_queue.h"
#include "fastboot/fastboot.h"
#include "fastboot/util.h"
#include "formats/partition_table.h"

#include <android-base/parseint.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace {

constexpr size_t COPY_BUFFER = 0x100000;
constexpr uint32_t PRIV_MAGIC = 0x50524956;
constexpr size_t PRIV_HEADER = 16;
constexpr size_t PRIV_ENTRY = 48;
constexpr mode_t DUMP_MODE = 0600;
constexpr char STAGE_VERSION[] = "2022.07.28";

struct Entry {
    std::string name;
    std::string type;
    uint64_t start = 0;
    uint64_t size = 0;
    uint64_t vsize = 0;
    bool vsize_set = false;
};

// The message goes to stderr and becomes the run's reason.
int fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
int fail(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fputs(text, stderr);
    size_t length = strlen(text);
    while (length > 0 && text[length - 1] == '\n')
        text[--length] = '\0';
    fastboot_set_error("%s", text);
    return -1;
}

std::string text_field(const uint8_t* p, size_t width)
{
    const char* text = reinterpret_cast<const char*>(p);
    return std::string(text, strnlen(text, width));
}

// The table's entries, types up to their first NUL; false when the table
// does not hold together.
bool read_table(const std::vector<uint8_t>& bytes, std::vector<Entry>& entries)
{
    PartitionTable table;
    std::string error;
    if (!partition_table_read(bytes.data(), bytes.size(), table, error))
        return false;
    for (const PartitionEntry& e : table.entries)
        entries.push_back({e.name, std::string(e.type.c_str()), e.start, e.size, e.vsize,
                           e.vsize != PARTITION_VALUE_UNSET});
    return true;
}

bool followed_by_area(const std::vector<Entry>& entries, size_t index)
{
    return index + 1 < entries.size() && entries[index + 1].type == "area";
}

bool read_back(const std::vector<Entry>& entries, size_t index)
{
    const Entry& entry = entries[index];
    return (entry.type == "flash" && !followed_by_area(entries, index)) || entry.type == "area";
}

bool is_partition(const Entry& entry)
{
    return entry.name != "all" && entry.type != "flash" && entry.type != "area";
}

// A partition whose image is cut out apart, as "<name>.img".
bool has_image_file(const Entry& entry)
{
    return entry.type != "priv" && entry.vsize_set && entry.vsize != entry.size;
}

std::string described(const Entry& entry)
{
    return "'" + entry.name + "' of type '" + entry.type + "'";
}

bool make_folder(const std::string& path)
{
    struct stat info{};
    if (stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    fprintf(stderr, "'%s' directory does not existed, create it.\n", path.c_str());
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The device's files, all opened below its own folder.
class UploadFolder {
public:
    explicit UploadFolder(int fd) : fd_(fd) {}
    ~UploadFolder() { close(fd_); }
    UploadFolder(const UploadFolder&) = delete;
    UploadFolder& operator=(const UploadFolder&) = delete;

    int create(const std::string& name) const
    {
        return openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, DUMP_MODE);
    }
    int open_read(const std::string& name) const
    {
        return openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }

private:
    int fd_;
};

// Writes one stage's buffer while the next stage is read.
class StageWriter {
public:
    ~StageWriter() { join(); }
    void start(int fd, const std::vector<uint8_t>& buffer, size_t length)
    {
        ok_ = true;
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

struct Upload {
    Transport& transport;
    const UploadFolder& folder;
    std::string prefix;   // the folder's path for messages
    uint32_t stage_size;
    uint64_t room;        // what the storage has left
    // Each file the upload writes, with what it is written for: no file is
    // written twice, so none replaces another or the dump cuts read from.
    std::map<std::string, std::string> files;
};

std::string file_name(const std::string& name, const std::string& type)
{
    return name + "." + type;
}

// False, after the line, when `name` is already written for something else.
bool claim_file(Upload& upload, const std::string& name, const std::string& what)
{
    auto [found, added] = upload.files.emplace(name, what);
    if (!added)
        fail("'%s' would be written for both %s and %s, abort.\n", (upload.prefix + name).c_str(),
             found->second.c_str(), what.c_str());
    return added;
}

// Claims every file the table makes before anything is written.
bool claim_table_files(Upload& upload, const std::vector<Entry>& entries)
{
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        bool written = read_back(entries, i) || is_partition(entry);
        if (written && !claim_file(upload, file_name(entry.name, entry.type), described(entry)))
            return false;
        if (is_partition(entry) && has_image_file(entry) &&
            !claim_file(upload, file_name(entry.name, "img"), "the image in " + described(entry)))
            return false;
    }
    return true;
}

int read_entry(Upload& upload, const Entry& entry)
{
    std::string name = file_name(entry.name, entry.type);
    std::string path = upload.prefix + name;
    if (upload.room < entry.size)
        return fail("error flash size in partition table\n");
    int fd = upload.folder.create(name);
    if (fd < 0)
        return fail("create file '%s' failed\n", path.c_str());
    char text[256];
    snprintf(text, sizeof text, "prepare \"%s\" %s for uploading", entry.name.c_str(), entry.type.c_str());
    action_queue_command("useflash:" + entry.name, text);
    std::vector<uint8_t> buffers[2];
    StageWriter writer;
    uint64_t offset = entry.start;
    uint64_t left = entry.size;
    int result = 0;
    for (int turn = 0; left > 0 && result == 0; turn ^= 1) {
        auto n = static_cast<uint32_t>(std::min<uint64_t>(left, upload.stage_size));
        char command[64];
        snprintf(command, sizeof command, "ulstage:%010llx:%08x", static_cast<unsigned long long>(offset), n);
        snprintf(text, sizeof text, "upload stage for %s \"%s\", start=0x%010llX, size=0x%08X", entry.type.c_str(),
                 entry.name.c_str(), static_cast<unsigned long long>(offset), n);
        action_queue_command(command, text);
        // Room past the stage shows a device that sends more than it announced.
        buffers[turn].assign(n + FASTBOOT_UPLOAD_ROOM, 0);
        uint32_t received = 0;
        action_queue_upload(buffers[turn].data(), n + FASTBOOT_UPLOAD_ROOM, &received);
        if (action_queue_run(upload.transport) != 0) {
            writer.join();
            result = -1;
        } else if (received != n) {
            writer.join();
            result = fail("upload stage of '%s' brought %u bytes of %u\n", path.c_str(), received, n);
        } else if (!writer.join()) {
            result = fail("write to '%s' failed\n", path.c_str());
        } else {
            writer.start(fd, buffers[turn], n);
            offset += n;
            left -= n;
        }
    }
    if (!writer.join() && result == 0)
        result = fail("write to '%s' failed\n", path.c_str());
    close(fd);
    if (result == 0)
        upload.room -= entry.size;
    return result;
}

bool copy_file_region_to_fd(int source, uint64_t offset, int destination, uint64_t length)
{
    std::vector<uint8_t> buffer(COPY_BUFFER);
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, COPY_BUFFER));
        if (!pread_fully(source, buffer.data(), n, static_cast<int64_t>(offset)) ||
            !write_fully(destination, buffer.data(), n))
            return false;
        offset += n;
        length -= n;
    }
    return true;
}

int extract(const Upload& upload, int source, const std::string& name, uint64_t start, uint64_t length)
{
    std::string path = upload.prefix + name;
    int fd = upload.folder.create(name);
    if (fd < 0)
        return fail("create file '%s' failed\n", path.c_str());
    bool ok = copy_file_region_to_fd(source, start, fd, length);
    close(fd);
    return ok ? 0 : fail("write to '%s' failed\n", path.c_str());
}

// A container that does not read stops its split without failing the
// upload; an image that would replace another file fails it.
enum class PrivSplit { DONE, STOPPED, REFUSED };

PrivSplit upload_split_priv_image(Upload& upload, const Entry& entry, const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < PRIV_HEADER || load_le(bytes.data(), 4) != PRIV_MAGIC)
        return PrivSplit::STOPPED;
    uint64_t count = load_le(bytes.data() + 4, 4);
    if (count > (bytes.size() - PRIV_HEADER) / PRIV_ENTRY)
        return PrivSplit::STOPPED;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes.data() + PRIV_HEADER + i * PRIV_ENTRY;
        std::string image = text_field(p, 32);
        uint64_t offset = load_le(p + 32, 4);
        uint64_t length = load_le(p + 40, 4);
        std::string name = file_name(entry.name, image);
        std::string target = upload.prefix + name;
        fprintf(stderr, "extracting image in '%s.%s' to '%s'\n", entry.name.c_str(), image.c_str(), target.c_str());
        if (!upload_name_safe(image)) {
            fprintf(stderr, "image name '%s' in '%s' cannot be a file name\n", image.c_str(), entry.name.c_str());
            return PrivSplit::STOPPED;
        }
        if (offset + length > bytes.size())
            return PrivSplit::STOPPED;
        if (!claim_file(upload, name, "image '" + image + "' in " + described(entry)))
            return PrivSplit::REFUSED;
        int fd = upload.folder.create(name);
        bool ok = fd >= 0 && write_fully(fd, bytes.data() + offset, static_cast<size_t>(length));
        if (fd >= 0)
            close(fd);
        if (!ok) {
            fprintf(stderr, "write to '%s' failed\n", target.c_str());
            return PrivSplit::STOPPED;
        }
    }
    return PrivSplit::DONE;
}

int extract_partition(Upload& upload, int source, const Entry& entry)
{
    std::string name = file_name(entry.name, entry.type);
    fprintf(stderr, "extracting partition '%s' to '%s'\n", entry.name.c_str(), (upload.prefix + name).c_str());
    if (extract(upload, source, name, entry.start, entry.size) != 0)
        return -1;
    if (entry.type == "priv") {
        struct stat info{};
        if (fstat(source, &info) != 0 || entry.start > static_cast<uint64_t>(info.st_size) ||
            entry.size > static_cast<uint64_t>(info.st_size) - entry.start)
            return fail("cannot read partition '%s' back\n", entry.name.c_str());
        std::vector<uint8_t> bytes(entry.size);
        if (!pread_fully(source, bytes.data(), bytes.size(), static_cast<int64_t>(entry.start)))
            return fail("cannot read partition '%s' back\n", entry.name.c_str());
        return upload_split_priv_image(upload, entry, bytes) == PrivSplit::REFUSED ? -1 : 0;
    }
    if (!has_image_file(entry))
        return 0;
    std::string image = file_name(entry.name, "img");
    fprintf(stderr, "extracting image in '%s' to '%s'\n", entry.name.c_str(), (upload.prefix + image).c_str());
    return extract(upload, source, image, entry.start, entry.vsize);
}

int cut_partitions(Upload& upload, const std::vector<Entry>& entries)
{
    int source = -1;
    int result = 0;
    for (size_t i = 0; i < entries.size() && result == 0; ++i) {
        const Entry& entry = entries[i];
        if (entry.name == "all" || (entry.type == "flash" && followed_by_area(entries, i)))
            continue;
        if (read_back(entries, i)) {
            if (source >= 0)
                close(source);
            source = upload.folder.open_read(file_name(entry.name, entry.type));
            if (source < 0)
                result = fail("cannot open '%s'\n", (upload.prefix + file_name(entry.name, entry.type)).c_str());
            continue;
        }
        if (source < 0) {
            result = fail("partition '%s' lies on no flash device or area\n", entry.name.c_str());
            continue;
        }
        result = extract_partition(upload, source, entry);
    }
    if (source >= 0)
        close(source);
    return result;
}

bool query(Transport& transport, const std::string& name, std::string& answer)
{
    return fastboot_getvar(transport, name, answer);
}

bool parse_hex64(const std::string& text, uint64_t& value)
{
    int64_t parsed = 0;
    if (!android::base::ParseInt(text, &parsed) || parsed < 0)
        return false;
    value = static_cast<uint64_t>(parsed);
    return true;
}

int open_device_folder(const UploadPlace& place, int& fd)
{
    if (!make_folder(UPLOAD_FOLDER) || !make_folder(place.device_folder))
        return fail("error while trying to create '%s' directory.\n", UPLOAD_FOLDER);
    fd = open(place.device_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail("error while trying to create '%s' directory.\n", UPLOAD_FOLDER);
    return 0;
}

}  // namespace

bool upload_name_safe(const std::string& name)
{
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

uint32_t upload_stage_size(const std::string& version_bootrom)
{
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
    return trimmed.rfind("0x", 0) == 0 ? trimmed : "0x" + trimmed;
}

int upload_partitions(Transport& transport, const std::string& partition, const UploadPlace& place)
{
    int folder_fd = -1;
    if (open_device_folder(place, folder_fd) != 0)
        return -1;
    UploadFolder folder(folder_fd);

    std::vector<uint8_t> table(UPLOAD_TABLE_CAPACITY, 0);
    action_queue_command("loadpt", "Loading partition table info from flash");
    action_queue_upload(table.data(), UPLOAD_TABLE_CAPACITY);
    if (action_queue_run(transport) != 0)
        return -1;

    std::string type;
    std::string size_text;
    std::string start_text;
    if (!query(transport, "partition-type:" + partition, type))
        return fail("Can't determine partition type.\n");
    if (!query(transport, "partition-size:" + partition, size_text))
        return fail("Unable to get partition size\n");
    if (!query(transport, "partition-start:" + partition, start_text))
        return fail("Unable to get partition start\n");
    start_text = normalize_hex_text(start_text);
    size_text = normalize_hex_text(size_text);
    uint64_t start = 0;
    uint64_t room = 0;
    if (!parse_hex64(start_text, start))
        return fail("Couldn't parse partition(%s) start '%s'.\n", partition.c_str(), start_text.c_str());
    if (!parse_hex64(size_text, room))
        return fail("Couldn't parse partition(%s) size '%s'.\n", partition.c_str(), size_text.c_str());

    uint32_t magic = static_cast<uint32_t>(load_le(table.data(), 4));
    if (!is_partition_table(magic)) {
        std::string last = image_last_partition_table();
        table.assign(last.begin(), last.end());
        magic = table.size() >= 4 ? static_cast<uint32_t>(load_le(table.data(), 4)) : 0;
    }
    if (!is_partition_table(magic))
        return fail("no valid ptable ever set, abort.\n");
    std::vector<Entry> entries;
    if (!read_table(table, entries))
        return fail("partition table does not hold its %u entries, abort.\n",
                    static_cast<unsigned>(load_le(table.data() + 4, 4)));

    Upload upload{transport, folder, place.device_folder + "/", upload_stage_size(place.version_bootrom), room, {}};
    if (partition != "all" || type != "group")
        return fail("only support \"all\" partition\n");
    for (size_t i = 0; i < entries.size(); ++i) {
        bool written = read_back(entries, i) || is_partition(entries[i]);
        if (written && (!upload_name_safe(entries[i].name) || !upload_name_safe(entries[i].type)))
            return fail("partition '%s' of type '%s' cannot be a file name\n", entries[i].name.c_str(),
                        entries[i].type.c_str());
    }
    if (!claim_table_files(upload, entries))
        return -1;

    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (entry.type == "group" && entry.name == "all")
            action_queue_progress(entry.size);
        else if (read_back(entries, i) && read_entry(upload, entry) != 0)
            return -1;
    }
    return cut_partitions(upload, entries);
}
