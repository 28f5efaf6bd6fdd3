// The partition table's edits in place. Each case edits a table from the
// writer whose stored CRC is made stale first, reads it back with the reader,
// and checks the bytes against the layout as published: an edit that changes
// the table seals it and touches only its own bytes, one that does not leaves
// every byte as it was.
#include "formats/partition_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace {

using Bytes = std::vector<uint8_t>;
using Range = std::pair<size_t, size_t>;  // [first, second)

// Written over the free BTPA slots between the last entry and the CRC, so a byte that an edit
// copies or shifts into them shows as a change unless it falls in a range the case allows.
constexpr uint8_t FREE_SLOT_FILL = 0x5A;

// BTPA entries start after an 8-byte header at a stride of 68 bytes, BTPB entries after 16 bytes
// at 88: index 1 is byte 76 in BTPA and 104 in BTPB, and BTPA index 32 is 2184, where its CRC
// begins.
size_t entry_offset(PartitionLayout layout, size_t index)
{
    return layout == PartitionLayout::BTPA ? 8 + 68 * index : 16 + 88 * index;
}

// An entry's 16-byte type field follows its 32-byte name, so BTPA entry 0 has its type at [40,
// 56).
Range type_field(PartitionLayout layout, size_t index)
{
    return {entry_offset(layout, index) + 32, entry_offset(layout, index) + 48};
}

// BTPA keeps its CRC after all 32 slots, at [2184, 2188); BTPB keeps it in its header at [8, 12).
Range crc_field(PartitionLayout layout)
{
    return layout == PartitionLayout::BTPA ? Range{2184, 2188} : Range{8, 12};
}

// Little-endian; the top byte is widened to uint32_t first, since a byte promoted to int and
// shifted left by 24 can reach the sign bit.
uint32_t load32(const Bytes& bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Only name, type, start and depth vary; every entry made here has size 0x1000, vsize 0x800 and no
// vstart.
PartitionEntry entry(const std::string& name, const std::string& type, uint64_t start, uint64_t depth)
{
    return {name, type, start, 0x1000, PARTITION_VALUE_UNSET, 0x800, depth};
}

// A "BTPA" table of 32 entries: "all" and 31 partitions under it.
std::vector<PartitionEntry> full_table()
{
    std::vector<PartitionEntry> entries{entry("all", "part", 0, 0)};
    for (uint64_t i = 1; i < BTPA_MAX_ENTRIES; ++i)
        entries.push_back(entry("p" + std::to_string(i), "raw", i * 0x1000, 1));
    return entries;
}

// Takes the entries by value and returns them with every depth one greater, which is how the
// insert's expected results show entries pushed below the new one.
std::vector<PartitionEntry> deeper(std::vector<PartitionEntry> entries)
{
    for (PartitionEntry& e : entries)
        ++e.depth;
    return entries;
}

// The writer's table, its free "BTPA" slots filled (a move past the entries
// shows there) and its stored CRC stale.
Bytes table_of(PartitionLayout layout, const std::vector<PartitionEntry>& entries)
{
    Bytes bytes;
    EXPECT_TRUE(partition_table_write({layout, entries, 0, 0}, bytes));
    // BTPB tables end at their last entry, so only BTPA has free slots to fill, from the end of
    // the last entry up to the CRC.
    if (layout == PartitionLayout::BTPA)
        std::fill(bytes.begin() + static_cast<ptrdiff_t>(entry_offset(layout, entries.size())),
                  bytes.begin() + static_cast<ptrdiff_t>(crc_field(layout).first), FREE_SLOT_FILL);
    // Flips the CRC's low bit: an edit that reports a change must seal the table again for
    // expect_edited to pass, and one that changes nothing leaves this stale value in place.
    bytes[crc_field(layout).first] ^= 1;
    return bytes;
}

PartitionTableFrame frame_of(const Bytes& bytes)
{
    PartitionTableFrame frame;
    std::string error;
    EXPECT_TRUE(partition_table_frame(bytes.data(), bytes.size(), frame, error)) << error;
    return frame;
}

// The reader finds `expected` with a CRC that holds, and no byte outside
// `touched`, the count and the CRC has changed.
void expect_edited(const Bytes& before, const Bytes& after, PartitionLayout layout,
                   const std::vector<PartitionEntry>& expected, std::vector<Range> touched)
{
    PartitionTable table;
    std::string error;
    ASSERT_TRUE(partition_table_read(after.data(), after.size(), table, error)) << error;
    EXPECT_EQ(table.entries, expected);
    // Both layouts store the count little-endian at bytes 4 to 8.
    EXPECT_EQ(load32(after, 4), expected.size());
    // table_of left the stored CRC stale, so a match here shows the edit sealed the table.
    EXPECT_EQ(table.stored_crc, table.computed_crc);
    // The count field and the CRC may change in every edit, on top of the ranges the case allows.
    touched.push_back({4, 8});
    touched.push_back(crc_field(layout));
    ASSERT_EQ(after.size(), before.size());
    for (size_t at = 0; at < after.size(); ++at) {
        bool may_change = std::any_of(touched.begin(), touched.end(),
                                      [at](const Range& r) { return at >= r.first && at < r.second; });
        // Only the first stray byte is reported, so one shifted block does not flood the output.
        if (!may_change && after[at] != before[at]) {
            ADD_FAILURE() << "byte " << at << " changed";
            return;
        }
    }
}

struct InsertCase {
    const char* what;
    PartitionLayout layout;
    std::vector<PartitionEntry> entries;
    PartitionEdit result;
    std::vector<PartitionEntry> after;  // DONE: what the reader finds
    std::string error;                  // FULL
};

TEST(PartitionTableEdit, InsertUnderRoot)
{
    const PartitionLayout A = PartitionLayout::BTPA;
    const PartitionLayout B = PartitionLayout::BTPB;
    const PartitionEntry all = entry("all", "part", 0, 0);
    const PartitionEntry boot = entry("boot", "raw", 0x1000, 1);
    const PartitionEntry data = entry("data", "cust", 0x2000, 2);
    // The expected new entry copies the root's start and sizes, under its own name and type, one
    // level below it.
    PartitionEntry external = all;
    external.name = "external";
    external.type = "flash";
    external.depth = 1;
    // 31 entries, one short of full, and what a successful insert must make of them: the root, the
    // new entry, then the 30 others one level deeper.
    std::vector<PartitionEntry> thirty_one = full_table();
    thirty_one.pop_back();
    std::vector<PartitionEntry> thirty_two = deeper(thirty_one);
    thirty_two[0] = all;
    thirty_two.insert(thirty_two.begin() + 1, external);
    const InsertCase cases[] = {
        {"a copy of the root goes under it, the rest one level deeper", A, {all, boot, data},
         PartitionEdit::DONE, {all, external, deeper({boot})[0], deeper({data})[0]}, ""},
        {"the root alone", A, {all}, PartitionEdit::DONE, {all, external}, ""},
        {"31 entries take a 32nd", A, thirty_one, PartitionEdit::DONE, thirty_two, ""},
        {"a full table", A, full_table(), PartitionEdit::FULL, {},
         "BTPA table of 32 entries has no room for \"external\""},
        {"a root of another type", A, {entry("all", "group", 0, 0), boot}, PartitionEdit::NOT_FOUND, {}, ""},
        {"a root of another name", A, {entry("alls", "part", 0, 0), boot}, PartitionEdit::NOT_FOUND, {}, ""},
        {"the root's entry not first", A, {boot, all}, PartitionEdit::NOT_FOUND, {}, ""},
        {"an empty table", A, {}, PartitionEdit::NOT_FOUND, {}, ""},
        {"a BTPB table", B, {all, boot}, PartitionEdit::NOT_FOUND, {}, ""},
    };
    for (const InsertCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes before = table_of(c.layout, c.entries);
        Bytes bytes = before;
        PartitionTableFrame frame = frame_of(bytes);
        std::string error;
        // Every case looks for a root named "all" of type "part" and inserts "external" of type
        // "flash".
        PartitionEdit result = partition_table_insert_under_root(bytes.data(), frame, {"all", "part"},
                                                                 {"external", "flash"}, error);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(error, c.error);
        // A refused insert leaves every byte, the stale CRC among them, and the frame's count as
        // they were.
        if (c.result != PartitionEdit::DONE) {
            EXPECT_EQ(bytes, before);
            EXPECT_EQ(frame.count, c.entries.size());
            continue;
        }
        EXPECT_EQ(frame.count, c.after.size());
        // The root's slot stays; everything from slot 1 to the end of the new last entry may
        // change as entries shift down one slot, which for the first case is [76, 280).
        expect_edited(before, bytes, c.layout, c.after,
                      {{entry_offset(c.layout, 1), entry_offset(c.layout, c.after.size())}});
    }
}

// A root whose name field holds bytes after its NUL is still "all".
TEST(PartitionTableEdit, RootMatchesItsNameUpToTheNul)
{
    Bytes before = table_of(PartitionLayout::BTPA, {entry("all", "part", 0, 0)});
    // Byte 10 of the root's 32-byte name field lies past the NUL after "all".
    before[entry_offset(PartitionLayout::BTPA, 0) + 10] = 'x';
    Bytes bytes = before;
    PartitionTableFrame frame = frame_of(bytes);
    std::string error;
    EXPECT_EQ(partition_table_insert_under_root(bytes.data(), frame, {"all", "part"}, {"external", "flash"}, error),
              PartitionEdit::DONE);
    PartitionEntry external = entry("external", "flash", 0, 1);
    expect_edited(before, bytes, PartitionLayout::BTPA, {entry("all", "part", 0, 0), external},
                  {{entry_offset(PartitionLayout::BTPA, 1), entry_offset(PartitionLayout::BTPA, 2)}});
    EXPECT_EQ(bytes[entry_offset(PartitionLayout::BTPA, 1) + 10], 0) << "the copy's name field is zeroed";
}

// types holds one type per entry; after holds each entry's type once "cust" is changed to `to`, or
// is empty when no entry should change.
struct RetypeCase {
    const char* what;
    PartitionLayout layout;
    std::vector<std::string> types;
    const char* to;
    std::vector<std::string> after;
};

TEST(PartitionTableEdit, Retype)
{
    const PartitionLayout A = PartitionLayout::BTPA;
    const PartitionLayout B = PartitionLayout::BTPB;
    // A full BTPA table whose only "cust" entry is in its last slot, index 31.
    std::vector<std::string> last_of_full(BTPA_MAX_ENTRIES, "raw");
    last_of_full.back() = "cust";
    std::vector<std::string> last_retyped(BTPA_MAX_ENTRIES, "raw");
    const RetypeCase cases[] = {
        {"BTPA: only the whole type", A, {"part", "cust", "custom", "cus", "cust"}, "raw",
         {"part", "raw", "custom", "cus", "raw"}},
        {"BTPB: only the whole type", B, {"cust", "custom", "cust"}, "raw", {"raw", "custom", "raw"}},
        {"the last slot of a full table", A, last_of_full, "raw", last_retyped},
        {"a longer type, cut to 15 bytes", B, {"cust"}, "a-type-of-twenty-chars", {"a-type-of-twent"}},
        {"BTPA: no entry of the type", A, {"part", "raw"}, "raw", {}},
        {"BTPB: no entry of the type", B, {"custom"}, "raw", {}},
        {"an empty table", B, {}, "raw", {}},
    };
    for (const RetypeCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<PartitionEntry> entries;
        for (size_t i = 0; i < c.types.size(); ++i)
            entries.push_back(entry("p" + std::to_string(i), c.types[i], i * 0x1000, i == 0 ? 0 : 1));
        Bytes before = table_of(c.layout, entries);
        Bytes bytes = before;
        PartitionTableFrame frame = frame_of(bytes);
        // Only entries whose type is exactly "cust" are changed; the return value counts them.
        size_t retyped = partition_table_retype(bytes.data(), frame, "cust", c.to);
        // With nothing to change the retype does not seal either: the stale CRC stays and the
        // count is 0.
        if (c.after.empty()) {
            EXPECT_EQ(retyped, 0u);
            EXPECT_EQ(bytes, before);
            continue;
        }
        std::vector<Range> touched;
        // Each entry whose type differs before and after may change only in its type field; the
        // first case changes entries 1 and 4, so two ranges and a count of 2.
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].type != c.after[i])
                touched.push_back(type_field(c.layout, i));
            entries[i].type = c.after[i];
        }
        EXPECT_EQ(retyped, touched.size());
        expect_edited(before, bytes, c.layout, entries, touched);
    }
}

}  // namespace
