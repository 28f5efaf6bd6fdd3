// Image kinds: the writer of each generated format (io "out") and what it may
// use of its job. A kind sees its job only through ImageJob, so a test can
// run it on a job of its own making.
//
// Failing: a writer returns false after its own lines; the image step then
// prints "error: generate <format> image \"<name>\" failed." and drops the
// file. Members of the wrong type throw ReleaseError (config/json.h).
#pragma once

#include "release/config/config_set.h"
#include "release/config/partition_node.h"
#include "release/config/stage.h"

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// An image the job has opened or made.
struct ImageFile {
    int fd;            // the job's: read with pread, or rewound first; never closed
    uint64_t size;
    std::string file;  // the entry's `image`, its file name
};

// A key file the job has opened.
struct KeyFile {
    std::string option;  // "--rot-key" ...
    int fd;
    std::string path;    // where it was read from
};

// The certificate tool's settings of the job.
struct CertSettings {
    std::string key_alg;
    std::string hash_alg;
    std::string counter;  // the non-volatile counter, as text
};

// What a kind may change of its job; every other member only reads it:
// - make() and make_members() open or make images into the job's store;
// - laid_out() hands out the layout step's flat list, and fit_images() sets
//   each element's vsize in it (the partition table kinds);
// - flashes() hands out the product's flash entries: the finf kind gives each
//   its `id` (its position) and numbers its description. The layout step
//   reads that `id` into the first-level nodes' flash_id, which the
//   partition tables write into their type fields: a finf image the commands
//   name is made before the layout, so its ids reach the tables.
class ImageJob {
public:
    // `entry` is a copy of the image entry, safe while other entries change;
    // `out` the new temporary file the image is written into; `depth` that of
    // the entry's own lines (member images are made one level deeper).
    ImageJob(const Json::Value& entry, int out, int depth) : entry_(entry), out_(out), depth_(depth) {}
    virtual ~ImageJob() = default;
    ImageJob(const ImageJob&) = delete;
    ImageJob& operator=(const ImageJob&) = delete;

    const Json::Value& entry() const { return entry_; }
    int out() const { return out_; }
    int depth() const { return depth_; }
    // A line at the entry's depth, or `deeper` levels below it (two blanks a level).
    void print(int deeper, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    // Makes the image of that entry name one level deeper, or finds it made;
    // false after its lines.
    virtual bool make(const std::string& name) = 0;
    // Makes the image of each member's `image`; the members must be objects.
    bool make_members(const Json::Value& members);
    // The opened or made image of that entry name, if there is one.
    virtual std::optional<ImageFile> image(const std::string& name) const = 0;

    // The partitions in layout order: the flat list once the layout step has
    // run, before it the tree in the same pre-order (no starts or depths yet).
    virtual std::vector<PartitionNode> partitions() const = 0;
    // The flat list of the layout step, the job's own (changed through it);
    // null before it has run.
    virtual std::vector<PartitionNode>* laid_out() = 0;
    // Gives each element of the flat list the size of its content (the image
    // flashed into it); false after the message of an image larger than its
    // partition.
    virtual bool fit_images() = 0;
    // The virtual start of the partition of the flat list that the commands
    // flash the image to (the last such command's); false when there is none.
    virtual bool flashed_vstart(const std::string& image, uint64_t& vstart) const = 0;
    // The product's flash entries, each with its description as `flash`: the
    // job's own, which the finf kind numbers (see above).
    virtual Json::Value& flashes() = 0;
    // The partition the bootloader is flashed to, or "".
    virtual std::string bootloader_partition() const = 0;

    // The key files, in the order of the configuration.
    virtual std::vector<KeyFile> keys() const = 0;
    // The first key file of that option ("--rot-key" ...), if there is one.
    std::optional<KeyFile> key(const std::string& option) const;
    virtual ReleaseStage stage() const = 0;
    virtual std::string stage_dir() const = 0;
    virtual CertSettings cert_settings() const = 0;

    // The release root whose files the image may read.
    virtual const ReleaseConfigSet& release_root() const = 0;

private:
    const Json::Value& entry_;
    int out_;
    int depth_;
};

// The first signing stage's walk through the images the commands name.
class TemplateWalk {
public:
    virtual ~TemplateWalk() = default;
    // Generates the image of that entry name at `depth`; false after its lines.
    virtual bool make(const std::string& name, int depth) = 0;
    // Walks the image of that entry name at `depth`; false after its lines.
    virtual bool walk(const std::string& name, int depth) = 0;
};

struct ImageKind {
    const char* format;
    bool (*write)(ImageJob& job);
    // The kind's part of the first signing stage; null when the stage leaves
    // it alone.
    bool (*stage1)(TemplateWalk& walk, const Json::Value& entry, int depth);
};

// Two blanks per nesting level, before every line an image step prints.
std::string release_indent(int depth);

// The kind of that format, or null.
const ImageKind* release_image_kind(const std::string& format);
