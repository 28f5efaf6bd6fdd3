/*
 * Plays the device side of a fastboot conversation: receive() takes one packet under the mutex and
 * either feeds it to a pending download or parses it as command text, answering with reply packets
 * such as OKAY, FAIL, INFO, DATA or PROG. Tests set faults (stalls, scripted or failing replies,
 * unplugs after a command or a byte count) and storage through the setters, then read back
 * commands, partitions, consumed downloads and erased names through getters that take the same
 * mutex. A download command arms data_expected_, the following packets fill download_, and flash,
 * verify and the consumer commands then use that buffer. Upload commands stage bytes in
 * upload_pending_, which the link fetches with take_upload() right after the DATA reply.
 */
#include "fastboot_device.h"
#include "sparse_reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace devsim {

namespace {

// Compared with the first four bytes copied into a native uint32_t, so it is read in host byte
// order.
constexpr uint32_t SPARSE_MAGIC = 0xed26ff3a;

// Success reply with optional text, e.g. okay("0.4") gives "OKAY0.4".
std::string okay(const std::string& text = "")
{
    return "OKAY" + text;
}

// An empty prefix matches every text; a text shorter than the prefix never matches.
bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Reads width bytes as a little-endian number by walking from the last byte down, e.g. {0x34,
// 0x12} with width 2 gives 0x1234; width must be at most 8.
uint64_t load_le(const uint8_t* bytes, size_t width)
{
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;)
        value = value << 8 | bytes[i];
    return value;
}

// Partition name -> size of a BTPB or BTPA table (the size after the name
// and type fields); sizes left unset (all ones) are left out.
std::map<std::string, uint64_t> table_sizes(const Bytes& table)
{
    std::map<std::string, uint64_t> sizes;
    // Anything without one of the two tags, or shorter than its header, yields an empty map.
    bool wide = table.size() >= 16 && memcmp(table.data(), "BTPB", 4) == 0;
    if (!wide && !(table.size() >= 8 && memcmp(table.data(), "BTPA", 4) == 0))
        return sizes;
    // BTPB has a 16-byte header, 88-byte entries and 64-bit sizes; BTPA an 8-byte header, 68-byte
    // entries and 32-bit sizes. Both keep a 32-bit entry count at offset 4.
    const size_t base = wide ? 16 : 8;
    const size_t entry = wide ? 88 : 68;
    const size_t width = wide ? 8 : 4;
    const uint64_t unset = wide ? UINT64_MAX : UINT32_MAX;
    uint64_t count = load_le(table.data() + 4, 4);
    // Stops at count or at the first entry that would run past the buffer, so an overlarge count
    // is cut short; e.g. a 144-byte BTPA table holds at most (144 - 8) / 68 = 2 entries.
    for (uint64_t i = 0; i < count && base + (i + 1) * entry <= table.size(); ++i) {
        const char* name = reinterpret_cast<const char*>(table.data() + base + i * entry);
        // The size lies at offset 48 + width in the entry: 52 for BTPA, 56 for BTPB.
        uint64_t size = load_le(table.data() + base + i * entry + 48 + width, width);
        // The name is read up to 32 bytes or its first NUL; a repeated name keeps the later
        // entry's size.
        if (size != unset)
            sizes[std::string(name, strnlen(name, 32))] = size;
    }
    return sizes;
}

}  // namespace

// A buffer shorter than four bytes leaves magic at zero and so is not sparse.
bool is_sparse(const Bytes& bytes)
{
    uint32_t magic = 0;
    if (bytes.size() >= 4)
        memcpy(&magic, bytes.data(), 4);
    return magic == SPARSE_MAGIC;
}

// Needs both no error from read_sparse and a trailing CRC chunk; an image without the CRC chunk is
// refused.
bool apply_sparse(const Bytes& sparse, Bytes& partition)
{
    SparseRead read = read_sparse(sparse.data(), sparse.size(), partition);
    return read.error.empty() && read.ends_with_crc;
}

// max-download-size 0x40000 (262144 bytes) caps each download: command; the other values answer
// getvar.
FastbootDevice::FastbootDevice()
{
    vars_ = {{"version", "0.4"},       {"version-bootrom", "2022.07.28"}, {"platform", "SILICON"},
             {"boardid", "BOARD-1"},   {"max-download-size", "0x40000"},  {"product", "ovrix-board"}};
}

void FastbootDevice::set_var(const std::string& name, const std::string& value)
{
    std::lock_guard lock(mutex_);
    vars_[name] = value;
}

std::string FastbootDevice::var(const std::string& name) const
{
    std::lock_guard lock(mutex_);
    auto found = vars_.find(name);
    return found == vars_.end() ? std::string() : found->second;
}

void FastbootDevice::fail_command(const std::string& prefix, const std::string& reason)
{
    std::lock_guard lock(mutex_);
    failures_[prefix] = reason;
}

// The replies are sent as given, in order, each time a matching command arrives, in place of the
// built-in answer.
void FastbootDevice::reply_with(const std::string& prefix, std::vector<std::string> replies)
{
    std::lock_guard lock(mutex_);
    scripted_[prefix] = std::move(replies);
}

// Once a matching command is seen the device is silent for good: receive() returns nothing from
// then on.
void FastbootDevice::stall_at(const std::string& prefix)
{
    std::lock_guard lock(mutex_);
    stalls_.insert(prefix);
}

void FastbootDevice::unplug_after_command(const std::string& prefix)
{
    std::lock_guard lock(mutex_);
    unplug_after_commands_.insert(prefix);
}

// UINT64_MAX means never; the threshold is compared with all download bytes since construction,
// across downloads.
void FastbootDevice::unplug_after_data(uint64_t bytes)
{
    std::lock_guard lock(mutex_);
    unplug_after_ = bytes;
}

bool FastbootDevice::unplugged() const
{
    std::lock_guard lock(mutex_);
    return unplugged_;
}

// The mutex is held for the whole exchange so setters and getters never see a half-handled packet.
// While a download is pending every packet counts as payload, even one that reads like a command.
std::vector<std::string> FastbootDevice::receive(const uint8_t* data, size_t size)
{
    std::lock_guard lock(mutex_);
    if (silent_ || unplugged_)
        return {};
    if (data_expected_ > 0)
        return take_data(data, size);
    return handle_command(std::string(reinterpret_cast<const char*>(data), size));
}

// The packet is clipped to the bytes still expected: with 0x1000 expected and a 0x1800-byte
// packet, 0x1000 are kept and the reply is FAILtoo much data, ending the download. Only the last
// packet of a download gets OKAY; earlier ones get no reply.
std::vector<std::string> FastbootDevice::take_data(const uint8_t* data, size_t size)
{
    size_t take = static_cast<size_t>(std::min<uint64_t>(size, data_expected_));
    data_total_ += take;
    // Reaching the threshold drops this packet's bytes and makes the device gone, though they
    // still count in download_bytes().
    if (data_total_ >= unplug_after_) {
        unplugged_ = true;
        return {};
    }
    if (!count_only_)
        download_.insert(download_.end(), data, data + take);
    data_expected_ -= take;
    if (take < size) {
        data_expected_ = 0;
        return {"FAILtoo much data"};
    }
    return data_expected_ == 0 ? std::vector<std::string>{okay()} : std::vector<std::string>{};
}

// Maps iterate in sorted order, so when several prefixes match, the smallest wins, e.g. "flash"
// before "flash:boot".
const std::string* FastbootDevice::match(const std::map<std::string, std::string>& table,
                                         const std::string& command) const
{
    for (const auto& [prefix, value] : table)
        if (starts_with(command, prefix))
            return &value;
    return nullptr;
}

// Every command is logged, even one that stalls or fails. The unplug check comes after answering
// so the last command's replies still go out; an unplugged device stays unplugged.
std::vector<std::string> FastbootDevice::handle_command(const std::string& command)
{
    commands_.push_back(command);
    std::vector<std::string> replies = answer(command);
    for (const std::string& prefix : unplug_after_commands_)
        unplugged_ = unplugged_ || starts_with(command, prefix);
    return replies;
}

// Precedence: stalls, then scripted replies, then failures, then the built-in commands; any other
// text gets FAILunknown command.
std::vector<std::string> FastbootDevice::answer(const std::string& command)
{
    for (const std::string& prefix : stalls_)
        if (starts_with(command, prefix)) {
            silent_ = true;
            return {};
        }
    for (const auto& [prefix, replies] : scripted_)
        if (starts_with(command, prefix))
            return replies;
    if (const std::string* reason = match(failures_, command))
        return {"FAIL" + *reason};

    if (starts_with(command, "getvar:")) {
        auto found = vars_.find(command.substr(7));
        return {found == vars_.end() ? "FAILunknown variable" : okay(found->second)};
    }
    if (starts_with(command, "download:"))
        return download(command.substr(9));
    if (starts_with(command, "flash:"))
        return flash(command.substr(6));
    // erase_work adds the partition's table size only on its first erase or flash.
    if (starts_with(command, "erase:")) {
        erased_.insert(command.substr(6));
        erase_work(command.substr(6));
        return {okay()};
    }
    if (starts_with(command, "progress:")) {
        // Hex text, e.g. progress:10000 gives 65536; unparsable text gives 0, which stops flash
        // from sending PROG.
        progress_total_ = strtoull(command.c_str() + 9, nullptr, 16);
        return {okay()};
    }
    // With count_only_ the buffer is always empty, so verify is then always accepted.
    if (command == "verify")
        return {download_.empty() && !count_only_ ? "FAILnothing to verify" : okay()};
    // Each of these keeps a copy of the current download for last_download(); the buffer is not
    // cleared, so a second one without a new download sees the same bytes.
    for (const char* consumer : {"boot", "call", "nop", "identify", "partition", "fuse"})
        if (command == consumer) {
            consumed_[command] = download_;
            if (command == "partition")
                take_table(download_);
            return {okay()};
        }
    // PROG100 is sent only here; flash caps its progress at 99.
    if (command == "complete")
        return {"PROG100", okay()};
    if (command == "disconnect") {
        silent_ = true;
        return {};
    }
    // Selects the table for the next upload; a later ulstage: switches back to storage.
    if (command == "loadpt") {
        upload_table_ = true;
        return {okay()};
    }
    if (starts_with(command, "useflash:"))
        return {okay()};
    if (starts_with(command, "ulstage:"))
        return upload_stage(command.substr(8));
    if (command == "upload")
        return upload();
    if (command == "enable:fast-download" || command == "reboot" || command == "go" ||
        starts_with(command, "upgrade:"))
        return {okay()};
    return {"FAILunknown command"};
}

// Size is hex; the limit is parsed with base 0, so "0x40000" gives 262144. E.g. download:00001000
// arms 4096 bytes and replies DATA00001000. A zero or oversized request fails before download_ is
// cleared, so the earlier download stays.
std::vector<std::string> FastbootDevice::download(const std::string& size_text)
{
    uint64_t size = strtoull(size_text.c_str(), nullptr, 16);
    uint64_t limit = strtoull(vars_["max-download-size"].c_str(), nullptr, 0);
    if (size == 0 || size > limit)
        return {"FAILdata too large"};
    data_expected_ = size;
    download_.clear();
    if (!count_only_)
        download_.reserve(size);
    char reply[32];
    snprintf(reply, sizeof reply, "DATA%08" PRIx64, size);
    return {reply};
}

// Expects hex offset and size joined by a colon, e.g. ulstage:0000000100:00000200 gives offset
// 0x100 and size 0x200; without the colon it fails.
std::vector<std::string> FastbootDevice::upload_stage(const std::string& arguments)
{
    char* end = nullptr;
    stage_offset_ = strtoull(arguments.c_str(), &end, 16);
    if (*end != ':')
        return {"FAILbad stage"};
    stage_size_ = strtoull(end + 1, nullptr, 16);
    upload_table_ = false;
    return {okay()};
}

// Stage bytes past the end of storage_ stay zero, so a stage may reach beyond the stored image.
std::vector<std::string> FastbootDevice::upload()
{
    Bytes data;
    if (upload_table_) {
        data = table_;
    } else {
        data.assign(stage_size_, 0);
        for (uint64_t i = 0; i < stage_size_ && stage_offset_ + i < storage_.size(); ++i)
            data[i] = storage_[stage_offset_ + i];
    }
    size_t asked = data.size();
    // stages_only exempts the table. A negative extra trims bytes but never below empty; a
    // positive one pads with 0x5a, e.g. extra 4 on a 16-byte stage sends 20 bytes.
    int64_t extra = upload_table_ && upload_extra_stages_only_ ? 0 : upload_extra_;
    if (extra < 0)
        data.resize(data.size() - std::min<size_t>(data.size(), static_cast<size_t>(-extra)));
    else
        data.resize(data.size() + static_cast<size_t>(extra), 0x5a);
    char reply[32];
    // Announces the asked size unless upload_extra_announced_, in which case it states the bytes
    // actually sent.
    snprintf(reply, sizeof reply, "DATA%08zx", upload_extra_announced_ ? data.size() : asked);
    // The payload waits for the link to call take_upload() after passing on the DATA reply; OKAY
    // follows it.
    upload_pending_ = std::move(data);
    has_upload_ = true;
    return {reply, okay()};
}

void FastbootDevice::count_downloads_only()
{
    std::lock_guard lock(mutex_);
    count_only_ = true;
}

uint64_t FastbootDevice::download_bytes() const
{
    std::lock_guard lock(mutex_);
    return data_total_;
}

// The group partition "all" covers the whole storage, e.g. 1 MiB of storage sets
// partition-size:all to 0x100000.
void FastbootDevice::set_storage(Bytes storage, Bytes table)
{
    std::lock_guard lock(mutex_);
    char size[32];
    snprintf(size, sizeof size, "0x%zx", storage.size());
    vars_["partition-type:all"] = "group";
    vars_["partition-size:all"] = size;
    vars_["partition-start:all"] = "0";
    storage_ = std::move(storage);
    table_ = std::move(table);
}

void FastbootDevice::upload_size_error(int64_t extra, bool stages_only, bool announced)
{
    std::lock_guard lock(mutex_);
    upload_extra_ = extra;
    upload_extra_stages_only_ = stages_only;
    upload_extra_announced_ = announced;
}

bool FastbootDevice::has_upload() const
{
    std::lock_guard lock(mutex_);
    return has_upload_;
}

// Moves the payload out and clears has_upload_ so each payload is handed over once.
Bytes FastbootDevice::take_upload()
{
    std::lock_guard lock(mutex_);
    has_upload_ = false;
    return std::move(upload_pending_);
}

// operator[] creates the entry on first use, so even a failed sparse flash leaves the name in
// partitions(). A sparse image is expanded onto the partition's existing bytes; a raw one replaces
// them.
std::vector<std::string> FastbootDevice::flash(const std::string& partition)
{
    Bytes& target = partitions_[partition];
    if (is_sparse(download_)) {
        if (!apply_sparse(download_, target))
            return {"FAILbad sparse image"};
    } else {
        target = download_;
    }
    erase_work(partition);
    // Counts the downloaded size, which for a sparse image is its sparse size, not the expanded
    // one.
    work_done_ += download_.size();
    std::vector<std::string> replies{"INFOwriting " + partition};
    // E.g. total 4096 and work 2048 give PROG50; the value is truncated and capped at 99.
    if (progress_total_ > 0)
        replies.push_back("PROG" + std::to_string(static_cast<int>(
                                       std::min(99.0, 100.0 * static_cast<double>(work_done_) /
                                                          static_cast<double>(progress_total_)))));
    replies.push_back(okay());
    return replies;
}

// A table that yields no sizes keeps the previous table's sizes.
void FastbootDevice::take_table(const Bytes& table)
{
    std::map<std::string, uint64_t> sizes = table_sizes(table);
    if (!sizes.empty())
        table_sizes_ = std::move(sizes);
}

// erased_once_ is shared by erase and flash, so only the first of them per partition adds the
// size.
void FastbootDevice::erase_work(const std::string& partition)
{
    auto found = table_sizes_.find(partition);
    if (found != table_sizes_.end() && erased_once_.insert(partition).second)
        work_done_ += found->second;
}

std::vector<std::string> FastbootDevice::commands() const
{
    std::lock_guard lock(mutex_);
    return commands_;
}

std::map<std::string, Bytes> FastbootDevice::partitions() const
{
    std::lock_guard lock(mutex_);
    return partitions_;
}

// An empty buffer for a command never seen.
Bytes FastbootDevice::last_download(const std::string& command) const
{
    std::lock_guard lock(mutex_);
    auto found = consumed_.find(command);
    return found == consumed_.end() ? Bytes{} : found->second;
}

std::set<std::string> FastbootDevice::erased() const
{
    std::lock_guard lock(mutex_);
    return erased_;
}

uint64_t FastbootDevice::progress_total() const
{
    std::lock_guard lock(mutex_);
    return progress_total_;
}

}  // namespace devsim
