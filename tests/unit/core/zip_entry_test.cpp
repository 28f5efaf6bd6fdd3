// The zip entry reader on archives written here field by field, so that an
// entry can say of itself what its data does not hold.
#include "core/zip_entry.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One entry as its headers give it: `data` is what the archive holds for it.
struct Crafted {
    std::string name;
    // 0 for stored and 8 for deflate; any other value names a method the reader does not take.
    uint16_t method = 0;
    Bytes data;
    uint32_t declared = 0;  // uncompressed size
    // Written into both headers exactly as given, so a test can set a CRC that the data does not
    // match.
    uint32_t crc = 0;
};

// zlib's crc32 seeded with 0, the CRC-32 that zip headers carry.
uint32_t crc_of(const Bytes& bytes)
{
    return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

Bytes deflated(const Bytes& plain)
{
    z_stream stream{};
    // Window bits of -15 give raw deflate with no zlib header or trailer, which is how zip entries
    // store their data.
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound sizes the buffer so that one Z_FINISH call completes the stream, which the
    // Z_STREAM_END check relies on.
    Bytes out(deflateBound(&stream, plain.size()));
    stream.next_in = const_cast<uint8_t*>(plain.data());
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The data is the plain bytes, and the declared size and CRC are taken from them.
Crafted stored(const std::string& name, const Bytes& plain)
{
    return {name, 0, plain, static_cast<uint32_t>(plain.size()), crc_of(plain)};
}

// The data is the compressed form, while the declared size and CRC describe the plain bytes.
Crafted deflate_entry(const std::string& name, const Bytes& plain)
{
    return {name, 8, deflated(plain), static_cast<uint32_t>(plain.size()), crc_of(plain)};
}

Bytes pattern(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Values wider than width are cut off; for example, put(b, 0x10000, 2) writes two zero bytes.
void put(Bytes& out, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Local header, data, then the central directory: the same fields in both.
Bytes crafted_zip(const std::vector<Crafted>& entries)
{
    // out collects each local header followed by its data. central collects the matching directory
    // records, which are appended after all entries.
    Bytes out, central;
    for (const Crafted& e : entries) {
        // Local header and directory record share this field block, so both state the same method
        // and CRC, data length as compressed size, and declared as uncompressed size.
        auto fields = [&e](Bytes& b) {
            put(b, 20, 2);  // version needed
            put(b, 0, 2);   // flags
            put(b, e.method, 2);
            put(b, 0, 4);  // time and date
            put(b, e.crc, 4);
            put(b, e.data.size(), 4);
            put(b, e.declared, 4);
            put(b, e.name.size(), 2);
            put(b, 0, 2);  // extra
        };
        // Offset of this entry's local header, recorded in its directory record.
        uint64_t offset = out.size();
        put(out, 0x04034b50, 4);
        fields(out);
        out.insert(out.end(), e.name.begin(), e.name.end());
        out.insert(out.end(), e.data.begin(), e.data.end());
        put(central, 0x02014b50, 4);
        put(central, 20, 2);  // version made by
        fields(central);
        put(central, 0, 2);  // comment
        put(central, 0, 4);  // disk, internal attributes
        put(central, 0, 4);  // external attributes
        put(central, offset, 4);
        central.insert(central.end(), e.name.begin(), e.name.end());
    }
    // The end record gives the entry count twice, then the directory's size, its offset and an
    // empty comment length.
    uint64_t directory_at = out.size();
    out.insert(out.end(), central.begin(), central.end());
    put(out, 0x06054b50, 4);
    put(out, 0, 4);
    put(out, entries.size(), 2);
    put(out, entries.size(), 2);
    put(out, central.size(), 4);
    put(out, directory_at, 4);
    put(out, 0, 2);
    return out;
}

// An archive open from memory or from a file, with the entry of `name` found.
class OpenZip {
public:
    // On the memory path the archive is opened over bytes_, so that copy must live as long as
    // handle_.
    OpenZip(const Bytes& bytes, bool from_file) : bytes_(bytes)
    {
        int32_t status = 0;
        if (from_file) {
            int fd = memfd_create("zip", 0);
            EXPECT_EQ(write(fd, bytes_.data(), bytes_.size()), static_cast<ssize_t>(bytes_.size()));
            status = OpenArchiveFd(fd, "crafted.zip", &handle_, true);
        } else {
            status = OpenArchiveFromMemory(bytes_.data(), bytes_.size(), "crafted.zip", &handle_);
        }
        EXPECT_EQ(status, 0) << ErrorCodeString(status);
    }
    ~OpenZip() { CloseArchive(handle_); }

    ZipArchiveHandle handle() const { return handle_; }
    // A name that is not found fails the test and returns a zeroed entry.
    ZipEntry entry(const std::string& name)
    {
        ZipEntry entry{};
        int32_t status = FindEntry(handle_, name, &entry);
        EXPECT_EQ(status, 0) << name << ": " << ErrorCodeString(status);
        return entry;
    }

private:
    Bytes bytes_;
    ZipArchiveHandle handle_ = nullptr;
};

// What zip_entry_read handed on, and how it ended.
struct Read {
    bool ok = false;
    // Every chunk the reader passed to the callback, in order, including those passed before a
    // failure.
    Bytes taken;
    std::string error;
};

// The callback always returns true, so any stop comes from zip_entry_read itself and never from
// the consumer.
Read read_entry(OpenZip& zip, const std::string& name)
{
    Read read;
    ZipEntry entry = zip.entry(name);
    read.ok = zip_entry_read(zip.handle(), entry, [&read](const uint8_t* bytes, size_t length) {
        read.taken.insert(read.taken.end(), bytes, bytes + length);
        return true;
    }, read.error);
    return read;
}

TEST(ZipEntryRead, StoredAndDeflatedEntriesReadWholeFromMemoryAndFromAFile)
{
    Bytes small = pattern(3000), large = pattern(300000), empty;
    Bytes zip = crafted_zip({stored("a.bin", small), deflate_entry("b.bin", large), stored("empty", empty),
                             deflate_entry("empty.z", empty)});
    // Every entry is read both ways, once from memory and once through a descriptor.
    for (bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "file" : "memory");
        OpenZip open(zip, from_file);
        for (auto [name, plain] : {std::pair{"a.bin", &small}, {"b.bin", &large}, {"empty", &empty},
                                   {"empty.z", &empty}}) {
            Read read = read_entry(open, name);
            EXPECT_TRUE(read.ok) << name << ": " << read.error;
            EXPECT_EQ(read.taken, *plain) << name;
            // An empty refusal text means the entry's headers were accepted.
            EXPECT_TRUE(zip_entry_refusal(open.handle(), open.entry(name)).empty()) << name;
        }
    }
}

struct Lie {
    const char* what;
    Crafted entry;
    bool refused_unread;  // refused from its headers, before any byte is handed on
};

// Entries whose headers say what their data does not hold are refused; the
// reader never hands on more than the declared size, nor anything of an
// entry its headers already condemn.
TEST(ZipEntryRead, EntriesThatLieAboutThemselvesAreRefused)
{
    Bytes plain = pattern(3000);
    // The headers agree with each other at 2999 bytes, but the stored data is 3000 bytes, so the
    // two sizes in the header differ for a stored entry.
    Crafted one_short = stored("short.bin", plain);
    one_short.declared = 2999;
    one_short.crc = crc_of(Bytes(plain.begin(), plain.end() - 1));
    // 1 MiB of zeros is declared as 4096 bytes with the CRC of 4096 zeros, so only inflating past
    // 4096 bytes shows the lie.
    Crafted bomb = deflate_entry("bomb.bin", Bytes(1 << 20, 0));
    bomb.declared = 4096;
    bomb.crc = crc_of(Bytes(4096, 0));
    // 100 zeros are declared as 0x800000 bytes, which the case expects to be refused from the
    // sizes alone.
    Crafted beyond_deflate = deflate_entry("beyond.bin", Bytes(100, 0));
    beyond_deflate.declared = 0x800000;
    // 3100 bytes are declared for 3000 real ones, so the shortfall shows only when inflation ends.
    Crafted cut_short = deflate_entry("cut.bin", plain);
    cut_short.declared = 3100;
    // Method 12 is neither stored (0) nor deflate (8).
    Crafted bzip2 = stored("bzip2.bin", plain);
    bzip2.method = 12;
    Crafted bad_crc = deflate_entry("crc.bin", plain);
    // Flipping the low bit leaves a CRC the inflated bytes cannot match.
    bad_crc.crc ^= 1;
    const Lie lies[] = {
        {"stored, declared one byte short, with the CRC-32 of what it declares", one_short, true},
        {"declared 4 KiB, inflating to 1 MiB", bomb, false},
        {"declared more than deflate can give", beyond_deflate, true},
        {"inflating to less than it declares", cut_short, false},
        {"a method other than stored and deflate", bzip2, true},
        {"a CRC-32 its bytes do not match", bad_crc, false},
    };
    for (const Lie& lie : lies) {
        SCOPED_TRACE(lie.what);
        OpenZip open(crafted_zip({lie.entry}), false);
        Read read = read_entry(open, lie.entry.name);
        EXPECT_FALSE(read.ok);
        EXPECT_FALSE(read.error.empty());
        // Even a failed read must never have handed on more than the declared size.
        EXPECT_LE(read.taken.size(), lie.entry.declared);
        if (lie.refused_unread) {
            EXPECT_TRUE(read.taken.empty());
            // Entries that are refused from their headers must also be named by zip_entry_refusal
            // and fail zip_entry_sizes_fit.
            EXPECT_FALSE(zip_entry_refusal(open.handle(), open.entry(lie.entry.name)).empty());
            EXPECT_FALSE(zip_entry_sizes_fit(open.handle(), open.entry(lie.entry.name)));
        }
    }
}

TEST(ZipEntryReadToFd, WritesTheBytesAndNeverMoreThanTheDeclaredSize)
{
    Bytes plain = pattern(200000);
    Crafted bomb = deflate_entry("bomb.bin", Bytes(1 << 20, 0));
    bomb.declared = 4096;
    // This archive is opened through a descriptor, not from memory.
    OpenZip open(crafted_zip({deflate_entry("good.bin", plain), bomb}), true);

    int fd = memfd_create("out", 0);
    ASSERT_GE(fd, 0);
    ZipEntry good = open.entry("good.bin");
    std::string error;
    ASSERT_TRUE(zip_entry_read_to_fd(open.handle(), good, fd, error)) << error;
    Bytes written(plain.size());
    ASSERT_EQ(pread(fd, written.data(), written.size(), 0), static_cast<ssize_t>(plain.size()));
    EXPECT_EQ(written, plain);
    // The descriptor's offset ends at the data's end, so nothing was written past it.
    EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(plain.size()));

    // Truncating and rewinding makes the bomb's output measured on its own.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ZipEntry entry = open.entry("bomb.bin");
    EXPECT_FALSE(zip_entry_read_to_fd(open.handle(), entry, fd, error));
    // No more than the declared 4096 bytes reached the file before the read failed.
    EXPECT_LE(lseek(fd, 0, SEEK_END), 4096);
    close(fd);

    // A descriptor that cannot be written fails the read.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // ends[0] is the read end of the pipe; the write end is closed straight away.
    close(ends[1]);
    EXPECT_FALSE(zip_entry_read_to_fd(open.handle(), good, ends[0], error));
    EXPECT_FALSE(error.empty());
    close(ends[0]);
}

}  // namespace
