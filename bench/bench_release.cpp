// Release package generation through the engine (libovrix.so by dlopen)
// against its floor, measured in the same run: reading the same inputs and
// writing the same package bytes with zlib at the same level (9, raw
// deflate), with nothing else.
//
//   bench_release [--size MiB] [--repeat N]
//
// The release tree has one flash device with a boot partition (64 KiB) and a
// system partition of automatic size that takes the flashed image of --size
// MiB: a third random blocks, a third zeros, a third repeated text. Engine
// and floor turns alternate, so that both see the same load of a shared
// machine; each figure is the median of --repeat turns, in wall time and in
// processor time (user and system, all threads). Every engine turn runs in a
// child process (this program with --generate), whose peak resident memory
// less its resident memory before the job is the generator's peak. The
// floor's compressed data is checked to be the package's, byte for byte.
#include "bench_generate.h"
#include "bench_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t CHUNK = 1 << 20;      // read at a time
constexpr size_t OUT_CHUNK = 1 << 16;  // deflated at a time: small enough to stay in the cache
namespace fs = std::filesystem;

// The flashed image, written block by block.
void write_image(const std::string& path, uint64_t size)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(65536);
    uint64_t x = 88172645463325252ull;
    for (uint64_t at = 0, index = 0; at < size; at += block.size(), ++index) {
        if (index % 3 == 0) {
            for (char& c : block) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                c = static_cast<char>(x);
            }
        } else if (index % 3 == 1) {
            std::fill(block.begin(), block.end(), 0);
        } else {
            std::string line = "ovrix release block " + std::to_string(index) + " ";
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = line[i % line.size()];
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - at)));
    }
}

void write_tree(const std::string& root, uint64_t image_size)
{
    write_text(root + "/config/product/bench.json", R"({"name": "bench", "template": "bench-tpl", "keyAlg": "none",
        "layout": "bench-layout", "version-bootrom": "2021.10.16", "variants": [{"name": "std"}],
        "flashes": [{"name": "nor0", "flash": "big"}]})");
    write_text(root + "/config/flash/big.json", R"({"name": "big", "type": "NOR", "pebSize": 4096,
        "erasedValue": 255, "flashSize": "4GiB", "combinedFlashSize": "0"})");
    write_text(root + "/config/partition/bench.json", R"({"name": "bench-layout", "partitions": [
        {"name": "nor0", "format": "flash", "partitions": [
            {"name": "boot", "format": "raw", "size": "64KiB"},
            {"name": "system", "format": "raw", "size": "-1"}]}]})");
    write_text(root + "/config/security/none.json", R"({"keyAlg": "none", "keys": []})");
    write_text(root + "/config/template/bench.json", R"({"name": "bench-tpl", "values": {"product": "bench"},
        "images": [
            {"name": "partition", "io": "out", "format": "bptb", "image": "partition.bin"},
            {"name": "boot", "io": "in", "format": "raw", "image": "boot.bin"},
            {"name": "system", "io": "in", "format": "raw", "image": "system.img"}],
        "commands": [
            {"command": "require", "group": "0", "type": "value", "name": "product"},
            {"command": "progress", "group": "0", "type": "value", "name": "weight"},
            {"command": "partition", "group": "0", "type": "image", "name": "partition"},
            {"command": "flash", "group": "1", "type": "image", "name": "boot", "partition": "boot"},
            {"command": "flash", "group": "1", "type": "image", "name": "system", "partition": "system"},
            {"command": "reboot", "group": "2"}]})");
    write_image(root + "/images/boot.bin", 64 * 1024);
    write_image(root + "/images/system.img", image_size);
}

// --- the engine, in a child -------------------------------------------------

int generate_child(const std::string& root, const std::string& output)
{
    Json::Value args;
    args["path"] = root;
    args["product"] = "bench";
    args["variant"] = "std";
    args["output"] = output;
    return generate_and_print(args, std::chrono::minutes(10));
}

// --- the floor --------------------------------------------------------------

// Little-endian; bytes past the value's eight are zeros.
void put(std::vector<uint8_t>& out, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i)
        out.push_back(i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0);
}

struct FloorEntry {
    std::string name;
    std::string path;
    uint64_t header_offset = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
};

bool write_out(int fd, const void* data, size_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// One entry: local header (its extra field padding the data to 4 bytes), the
// deflated data, then the CRC and sizes written into the header.
bool floor_entry(int out, uint64_t& offset, FloorEntry& entry, std::vector<uint8_t>& in, std::vector<uint8_t>& packed)
{
    entry.header_offset = offset;
    size_t padding = (4 - (offset + 30 + entry.name.size()) % 4) % 4;
    std::vector<uint8_t> header;
    put(header, 0x04034b50, 4);
    put(header, 20, 2);
    put(header, 0, 2);
    put(header, 8, 2);
    put(header, 0, 4);  // time and date
    put(header, 0, 12);  // CRC and sizes, written afterwards
    put(header, entry.name.size(), 2);
    put(header, padding, 2);
    header.insert(header.end(), entry.name.begin(), entry.name.end());
    header.resize(header.size() + padding, 0);
    if (!write_out(out, header.data(), header.size()))
        return false;
    offset += header.size();
    int fd = open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    z_stream z = {};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    uLong crc = crc32(0, nullptr, 0);
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, in.data(), in.size());
        if (n < 0) {
            ok = false;
            break;
        }
        crc = crc32(crc, in.data(), static_cast<uInt>(n));
        entry.size += static_cast<uint64_t>(n);
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
        int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        int result;
        do {
            z.next_out = packed.data();
            z.avail_out = static_cast<uInt>(packed.size());
            result = deflate(&z, flush);
            size_t produced = packed.size() - z.avail_out;
            ok = ok && write_out(out, packed.data(), produced);
            entry.compressed += produced;
        } while (z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
        if (n == 0)
            break;
    }
    deflateEnd(&z);
    close(fd);
    offset += entry.compressed;
    entry.crc = static_cast<uint32_t>(crc);
    std::vector<uint8_t> fields;
    put(fields, entry.crc, 4);
    put(fields, entry.compressed, 4);
    put(fields, entry.size, 4);
    return ok && pwrite(out, fields.data(), fields.size(), static_cast<off_t>(entry.header_offset + 14)) == 12;
}

bool floor_archive(const std::string& output, std::vector<FloorEntry> entries, Turn& turn)
{
    Clock::time_point start = Clock::now();
    double cpu_start = cpu_seconds();
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return false;
    std::vector<uint8_t> in(CHUNK), packed(OUT_CHUNK);
    uint64_t offset = 0;
    bool ok = true;
    for (FloorEntry& entry : entries)
        ok = ok && floor_entry(out, offset, entry, in, packed);
    std::vector<uint8_t> directory;
    for (const FloorEntry& entry : entries) {
        put(directory, 0x02014b50, 4);
        put(directory, 20, 2);
        put(directory, 20, 2);
        put(directory, 0, 2);
        put(directory, 8, 2);
        put(directory, 0, 4);
        put(directory, entry.crc, 4);
        put(directory, entry.compressed, 4);
        put(directory, entry.size, 4);
        put(directory, entry.name.size(), 2);
        put(directory, 0, 12);
        put(directory, entry.header_offset, 4);
        directory.insert(directory.end(), entry.name.begin(), entry.name.end());
    }
    put(directory, 0x06054b50, 4);
    put(directory, 0, 4);
    put(directory, entries.size(), 2);
    put(directory, entries.size(), 2);
    put(directory, directory.size() - 4 - 4 - 4, 4);
    put(directory, offset, 4);
    put(directory, 0, 2);
    ok = ok && write_out(out, directory.data(), directory.size());
    ok = close(out) == 0 && ok;
    turn.seconds = seconds_since(start);
    turn.cpu = cpu_seconds() - cpu_start;
    return ok;
}

// The deflated data of every entry, by local headers in file order.
std::vector<std::string> entry_data(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> data;
    auto u16 = [&](size_t at) { return size_t(uint8_t(bytes[at])) | size_t(uint8_t(bytes[at + 1])) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    for (size_t at = 0; at + 30 <= bytes.size() && u32(at) == 0x04034b50;) {
        size_t start = at + 30 + u16(at + 26) + u16(at + 28);
        data.push_back(bytes.substr(start, u32(at + 18)));
        at = start + u32(at + 18);
    }
    return data;
}

}  // namespace

int main(int argc, char** argv)
{
    uint64_t size_mib = 256;
    int repeats = 5;
    std::vector<std::string> generate;
    OptionParser parser;
    parser.number("--size", size_mib, "MiB");
    parser.number("--repeat", repeats);
    generate_option(parser, generate);
    if (!parser.parse(argc, argv))
        return 2;
    if (!generate.empty())
        return generate_child(generate[0], generate[1]);
    std::string folder = make_temp_folder("ovrix-bench-release-");
    if (folder.empty())
        return 1;
    std::string root = folder + "/root";
    write_tree(root, size_mib * MIB);
    std::string package = folder + "/release.zip";

    // The first generation gives the two small files the floor packs as well
    // (taken from the package); then engine and floor turns alternate.
    Turn first;
    if (!generate_in_child(root, package, first)) {
        fprintf(stderr, "generation failed\n");
        return 1;
    }
    for (const char* name : {"download.json", "partition.bin"})
        if (std::system(("unzip -p '" + package + "' " + name + " > '" + folder + "/" + name + "'").c_str()) != 0)
            return 1;
    std::vector<FloorEntry> entries = {{"boot.bin", root + "/images/boot.bin"},
                                       {"download.json", folder + "/download.json"},
                                       {"partition.bin", folder + "/partition.bin"},
                                       {"system.img", root + "/images/system.img"}};
    std::string floor_output = folder + "/floor.zip";
    std::vector<double> engine_wall, engine_cpu, floor_wall, floor_cpu;
    uint64_t peak_kib = first.peak_kib;
    for (int turn = 0; turn < repeats; ++turn) {
        Turn engine, floor;
        if (!generate_in_child(root, package, engine) || !floor_archive(floor_output, entries, floor)) {
            fprintf(stderr, "turn %d failed\n", turn);
            return 1;
        }
        engine_wall.push_back(engine.seconds);
        engine_cpu.push_back(engine.cpu);
        floor_wall.push_back(floor.seconds);
        floor_cpu.push_back(floor.cpu);
        peak_kib = std::max(peak_kib, engine.peak_kib);
    }
    bool same = entry_data(package) == entry_data(floor_output) && entry_data(package).size() == entries.size();
    double engine = median(engine_wall), floor = median(floor_wall);
    printf("image %llu MiB, package %.1f MiB, %d turns (medians)\n", static_cast<unsigned long long>(size_mib),
           static_cast<double>(fs::file_size(package)) / MIB, repeats);
    printf("  engine  %.3f s (processor %.3f s)  %.1f MiB/s\n", engine, median(engine_cpu),
           static_cast<double>(size_mib) / engine);
    printf("  floor   %.3f s (processor %.3f s)  %.1f MiB/s  (zlib level 9, same compressed data: %s)\n", floor,
           median(floor_cpu), static_cast<double>(size_mib) / floor, same ? "yes" : "NO");
    printf("  ratio   %.2f of the floor's time, %.2f of its processor time (target at most 1.5)\n", engine / floor,
           median(engine_cpu) / median(floor_cpu));
    printf("  peak    %.1f MiB above the generator's resident memory before the job (target under 64)\n",
           static_cast<double>(peak_kib) / 1024);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return same ? 0 : 1;
}
