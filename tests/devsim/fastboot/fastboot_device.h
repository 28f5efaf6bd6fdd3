// A simulated fastboot device: takes the bytes of one command or data packet
// and answers with reply packets; records what each partition received.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace devsim {

using Bytes = std::vector<uint8_t>;

class FastbootDevice {
public:
    FastbootDevice();

    // Identity and other variables answered to "getvar:<name>".
    void set_var(const std::string& name, const std::string& value);
    std::string var(const std::string& name) const;
    // Faults, matched against the start of a command text.
    void fail_command(const std::string& prefix, const std::string& reason);
    void reply_with(const std::string& prefix, std::vector<std::string> replies);
    void stall_at(const std::string& prefix);      // never answers again
    void unplug_after_data(uint64_t bytes);        // gone mid-download
    void unplug_after_command(const std::string& prefix);  // answers, then gone

    // Download data is counted, not kept (benchmarks of large images).
    void count_downloads_only();
    uint64_t download_bytes() const;

    // Storage that "upload" reads back: "loadpt" makes the next upload send
    // `table`, "ulstage:%010llx:%08x" a region of `storage`. The variables
    // of partition "all" (type group, start 0, the storage's size) are set.
    void set_storage(Bytes storage, Bytes table);
    // Uploads send this many bytes more (or, negative, fewer) than announced;
    // with `stages_only` the table after "loadpt" comes right. With
    // `announced` the answer announces them too: more or less than asked.
    void upload_size_error(int64_t extra, bool stages_only = false, bool announced = false);
    // After a "DATA" reply to "upload": the bytes that follow it.
    bool has_upload() const;
    Bytes take_upload();

    // One packet in, the reply packets out (none while silent or gone).
    std::vector<std::string> receive(const uint8_t* data, size_t size);
    bool unplugged() const;

    // What the device saw.
    std::vector<std::string> commands() const;
    std::map<std::string, Bytes> partitions() const;
    Bytes last_download(const std::string& command) const;  // boot, call, fuse...
    std::set<std::string> erased() const;
    // The total of "progress:". PROG replies give the work done against it:
    // a flash adds the bytes written; the first erase or flash of a
    // partition named in the last table received ("partition") adds the
    // partition's size too (the device erases it), as the release generator
    // weighs those commands.
    uint64_t progress_total() const;

private:
    std::vector<std::string> handle_command(const std::string& command);
    std::vector<std::string> answer(const std::string& command);
    std::vector<std::string> take_data(const uint8_t* data, size_t size);
    std::vector<std::string> flash(const std::string& partition);
    void take_table(const Bytes& table);
    void erase_work(const std::string& partition);
    std::vector<std::string> download(const std::string& size_text);
    std::vector<std::string> upload();
    std::vector<std::string> upload_stage(const std::string& arguments);
    const std::string* match(const std::map<std::string, std::string>& table,
                             const std::string& command) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::string> vars_;
    std::map<std::string, std::string> failures_;
    std::map<std::string, std::vector<std::string>> scripted_;
    std::set<std::string> stalls_;
    std::set<std::string> unplug_after_commands_;
    uint64_t unplug_after_ = UINT64_MAX;
    bool silent_ = false;
    bool unplugged_ = false;

    uint64_t data_expected_ = 0;
    uint64_t data_total_ = 0;
    Bytes download_;
    uint64_t work_done_ = 0;
    uint64_t progress_total_ = 0;
    std::map<std::string, uint64_t> table_sizes_;
    std::set<std::string> erased_once_;
    std::vector<std::string> commands_;
    std::map<std::string, Bytes> partitions_;
    std::map<std::string, Bytes> consumed_;
    std::set<std::string> erased_;

    bool count_only_ = false;
    Bytes storage_;
    Bytes table_;
    bool upload_table_ = false;
    uint64_t stage_offset_ = 0;
    uint64_t stage_size_ = 0;
    int64_t upload_extra_ = 0;
    bool upload_extra_stages_only_ = false;
    bool upload_extra_announced_ = false;
    Bytes upload_pending_;
    bool has_upload_ = false;
};

// Expands a sparse image onto a partition's bytes; false when the bytes are
// not a sound sparse image ending with a CRC chunk that matches its data.
bool apply_sparse(const Bytes& sparse, Bytes& partition);
bool is_sparse(const Bytes& bytes);

}  // namespace devsim
