/*
 * Builds the temporary packages that the benchmark flashes. Each package comes from a JSON recipe
 * (a flash command, an inline image text and a one-entry partition table) that package_from_recipe
 * turns into a package. RunFiles makes the one-image, multi-size and two-image packages together.
 * It also writes a plain copy of the one image beside the first package for the raw writers to
 * read, and deletes all of it on destruction.
 */
#include "download_package.h"

#include "bench_support.h"
#include "two_image_recipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

bool write_recipe(const std::string& path, uint64_t image_bytes)
{
    std::ofstream out(path);
    // The image is written inline, uncompressed, as the text of system.img. The partition's size
    // is set equal to the image size, so the image fills it exactly.
    out << R"({"entries": [{"name": "download.json", "json": [)"
        << R"({"command": "flash", "partition": "system", "image": "system.img", "group": ""}]},)"
        << R"({"name": "system.img", "compress": false, "text": ")";
    write_image_bytes(out, image_bytes);
    out << R"("},)"
        << R"({"name": "partition.bin", "table": {"layout": "BTPB", "entries": [)"
        << R"({"name": "system", "type": "part", "start": 0, "size": )" << image_bytes
        << R"(, "vstart": -1, "vsize": -1, "depth": 0}]}}]})";
    return static_cast<bool>(out);
}

}  // namespace

void write_image_bytes(std::ostream& out, uint64_t image_bytes)
{
    static const char PATTERN[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    constexpr size_t PERIOD = sizeof PATTERN - 1;
    std::string block;
    while (block.size() < MIB)
        block += PATTERN;
    // The block is cut to a whole number of pattern periods, so consecutive blocks continue the
    // pattern without a seam. For a MIB of 1048576 and the 62-character pattern, the block holds
    // 16912 × 62 = 1048544 bytes.
    block.resize(MIB / PERIOD * PERIOD);
    // The last write takes only the remainder, so exactly image_bytes are written.
    for (uint64_t left = image_bytes; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

std::string make_package(uint64_t image_bytes, bool two_images)
{
    std::string base = make_temp_folder("bench_download.");
    if (base.empty())
        return {};
    std::vector<std::string> inputs;
    bool written = two_images ? write_two_image_recipe(base, image_bytes, write_image_bytes, inputs)
                              : write_recipe(base + "/recipe.json", image_bytes);
    // The input files that the two-image recipe wrote are unlinked afterwards, whether or not
    // packaging succeeded.
    std::string package = written ? package_from_recipe(base + "/recipe.json") : std::string();
    for (const std::string& input : inputs)
        unlink(input.c_str());
    return package;
}

RunFiles::RunFiles(uint64_t one_bytes, uint64_t multi_bytes)
    : one(make_package(one_bytes)), multi(make_package(multi_bytes)), two(make_package(one_bytes, true))
{
    // Without the one package there is no folder for the image file, so image_fd stays -1 and
    // ready() is false.
    if (one.empty())
        return;
    // The image file goes into the one package's folder, next to the package itself.
    image_file_ = one.substr(0, one.rfind('/')) + "/system.img";
    std::ofstream image_out(image_file_);
    write_image_bytes(image_out, one_bytes);
    image_out.close();
    // The file is opened only when the stream closed without error, so a failed write leaves
    // image_fd at -1.
    image_fd = image_out ? open(image_file_.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (image_fd < 0)
        fprintf(stderr, "cannot write %s\n", image_file_.c_str());
}

RunFiles::~RunFiles()
{
    if (image_fd >= 0)
        close(image_fd);
    if (!image_file_.empty())
        unlink(image_file_.c_str());
    // Packages that failed to build are empty and are skipped.
    for (const std::string* package : {&one, &multi, &two})
        if (!package->empty())
            remove_package(*package);
}
