/*
 * Checks a firmware stream, parsed into JSON by read_firmware.py, against a download plan.
 * expect_firmware walks the plan entries and the stream records in step. Production-only entries
 * are skipped, but their summed weight offsets every progress value. Each flash consumes its run
 * of piece records through expect_flash. Every other entry must equal what expected_record builds,
 * compared after reduced keeps only the size and digest of each download. Records left over at the
 * end are a failure.
 */
#include "support/release_firmware.h"

#include "support/release_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

// Gives at least eight lowercase hex digits, zero-padded: 300 gives "0000012c", and wider values
// keep all their digits.
std::string hex8(uint64_t value)
{
    char text[24];
    snprintf(text, sizeof text, "%08" PRIx64, value);
    return text;
}

// A [host line, device answer] pair: the shape of one line of a record.
Json::Value step(const std::string& host, const std::string& answer)
{
    Json::Value pair(Json::arrayValue);
    pair.append(host);
    pair.append(answer);
    return pair;
}

// A download's description reduced to its size and digest.
Json::Value reduced(Json::Value record)
{
    // Four-element items are downloads: host line, DATA answer, description, final answer. Only
    // the description is cut down, and only on this by-value copy.
    for (Json::Value& item : record)
        if (item.size() == 4) {
            Json::Value data;
            data["size"] = item[2]["size"];
            data["sha256"] = item[2]["sha256"];
            item[2] = data;
        }
    return record;
}

// For 300 bytes and limit 4096, the limit query is answered "OKAY\t00001000". Then
// "download:0000012c" is answered "DATA0000012c", followed by the description and "OKAY".
Json::Value exchange(const std::string& bytes, uint64_t limit)
{
    Json::Value record(Json::arrayValue);
    record.append(step("getvar:max-download-size", "OKAY\t" + hex8(limit)));
    Json::Value download = step("download:" + hex8(bytes.size()), "DATA" + hex8(bytes.size()));
    Json::Value data;
    data["size"] = Json::Int64(bytes.size());  // as the parsed output has it
    data["sha256"] = sha256_hex(bytes);
    download.append(data);
    download.append("OKAY");
    record.append(download);
    return record;
}

uint64_t number(const Json::Value& value)
{
    // Base 0 lets plan strings be decimal, hex or octal, so "0x10" and "16" both give 16; null
    // gives 0.
    if (value.isString())
        return strtoull(value.asCString(), nullptr, 0);
    return value.isNull() ? 0 : value.asUInt64();
}

std::string text(const Json::Value& value)
{
    return value.isNull() ? std::string() : value.asString();
}

// The record of every plan entry but a flash; null for the entries that leave none.
Json::Value expected_record(const Json::Value& entry, const FirmwareExpectation& expected, uint64_t production)
{
    std::string command = entry["command"].asString();
    if (command == "reboot" || command == "go" || command == "upload")
        return Json::Value();
    Json::Value record(Json::arrayValue);
    auto image = [&]() {
        // A missing image is reported, and empty bytes are used so the rest of the plan is still
        // checked.
        auto found = expected.images.find(entry["image"].asString());
        EXPECT_NE(found, expected.images.end()) << entry["image"];
        return found == expected.images.end() ? std::string() : found->second;
    };
    if (command == "require") {
        record.append(step("getvar:" + entry["name"].asString(), "OKAY" + text(entry["value"])));
    } else if (command == "progress") {
        // With value 500 and production-only weights summing to 200, the device is sent
        // "progress:0000012c"; the cast keeps the low 32 bits.
        record.append(step("progress:" + hex8(static_cast<uint32_t>(number(entry["value"]) - production)), "OKAY"));
    } else if (command == "call" || command == "boot") {
        // Calls and boots use call_limit and expect a verify step before the command itself.
        record = exchange(image(), expected.call_limit);
        record.append(step("verify", "OKAY"));
        record.append(step(command, "OKAY"));
    } else if (command == "partition" || command == "fuse" || command == "identify") {
        record = exchange(image(), expected.flash_limit);
        record.append(step(command, "OKAY"));
    } else if (command == "erase") {
        record.append(step("erase:" + entry["partition"].asString(), "OKAY"));
    } else if (command == "upgrade") {
        record.append(step("upgrade:" + entry["name"].asString() + ":" + text(entry["value"]) + ":" +
                               hex8(static_cast<uint32_t>(number(entry["weight"]))),
                           "OKAY"));
    } else {
        ADD_FAILURE() << "no record known for command " << command;
    }
    return record;
}

bool is_piece_of(const Json::Value& record, const std::string& partition)
{
    // A piece has at least three lines, ends with the flash of this partition, and has a
    // four-element download just before that.
    return record.size() >= 3 && record[record.size() - 1] == step("flash:" + partition, "OKAY") &&
           record[record.size() - 2].size() == 4;
}

// The records of one flash from `at`; returns the index after them.
Json::ArrayIndex expect_flash(const Json::Value& records, Json::ArrayIndex at, const Json::Value& entry,
                    const FirmwareExpectation& expected, const Json::Value& partitions, FirmwarePieceCount& count)
{
    std::string partition = entry["partition"].asString();
    SCOPED_TRACE("flash of " + entry["image"].asString() + " into " + partition);
    bool preamble = expected.preamble_partitions.count(partition) > 0;
    // Consecutive piece records are consumed, and the first other record ends the flash. A flash
    // with no pieces therefore gets only the partition checks below.
    for (bool first = true; at < records.size() && is_piece_of(records[at], partition); first = false, ++at) {
        const Json::Value& record = records[at];
        Json::ArrayIndex piece = 0;
        // The first piece of a preamble partition opens with three extra lines. Its limit is
        // written "0x" plus unpadded hex, unlike hex8, e.g. "OKAY\t0x1000".
        if (first && preamble) {
            char limit[32];
            snprintf(limit, sizeof limit, "OKAY\t0x%" PRIx64, expected.flash_limit);
            Json::Value lines(Json::arrayValue);
            lines.append(step("getvar:max-download-size", limit));
            lines.append(step("getvar:partition-type:" + partition, "OKAYubi"));
            lines.append(step("erase:" + partition, "OKAY"));
            for (Json::ArrayIndex i = 0; i < 3; ++i)
                EXPECT_EQ(record[i], lines[i]);
            piece = 3;
        }
        // Past any preamble, a piece must be exactly the limit query, the download and the flash.
        // Any other shape is reported, and the loop moves on to the next record.
        if (record.size() != piece + 3) {
            ADD_FAILURE() << "a piece of other lines: " << record;
            continue;
        }
        EXPECT_EQ(record[piece], step("getvar:max-download-size", "OKAY\t" + hex8(expected.flash_limit)));
        const Json::Value& data = record[piece + 1][2];
        EXPECT_LE(data["size"].asUInt64(), expected.flash_limit);
        EXPECT_EQ(record[piece + 1][0].asString(), "download:" + hex8(data["size"].asUInt64()));
        EXPECT_EQ(record[piece + 1][3].asString(), "OKAY");
        std::string form = data["form"].asString();
        EXPECT_TRUE(form == "sparse" || form == "lzma") << form;
        (form == "lzma" ? count.lzma : count.sparse) += 1;
        EXPECT_TRUE(data["sparse"]["crc_ok"].asBool() && data["sparse"]["ends_with_crc"].asBool()) << data;
        if (form == "lzma") {  // kept only when at most 80 % of the sparse piece
            // Compared as products to stay in integers: a 1000-byte sparse piece allows an LZMA
            // file of at most 800 bytes.
            EXPECT_LE(data["size"].asUInt64() * 100, 80 * (data["sparse"]["bytes"].asUInt64()));
        }
    }
    EXPECT_TRUE(partitions.isMember(partition)) << partition;
    auto found = expected.images.find(entry["image"].asString());
    if (found == expected.images.end() || !partitions.isMember(partition)) {
        ADD_FAILURE() << "no image for " << entry["image"];
        return at;
    }
    // A sparse image is expanded first, so the rebuilt partition is compared with raw bytes.
    std::string image = expanded_image(found->second);
    const Json::Value& rebuilt = partitions[partition];
    std::string kept = image.substr(0, image.find_last_not_of('\0') + 1);  // npos + 1: nothing
    // The expected digest covers the image only up to its last non-zero byte.
    EXPECT_EQ(rebuilt["stripped_sha256"].asString(), sha256_hex(kept));
    // The rebuilt length may reach the image size rounded up to 4096: a 5000-byte image allows
    // 8192.
    EXPECT_LE(rebuilt["length"].asUInt64(), (image.size() + 4095) / 4096 * 4096);
    return at;
}

}  // namespace

Json::Value read_firmware(const std::string& path)
{
    // $OVRIX_TEST_DATA overrides tests/data as the script's root. /usr/bin/python3 is used when it
    // is executable; otherwise python3 is looked up on PATH.
    const char* data = getenv("OVRIX_TEST_DATA");
    std::string script = std::string(data ? data : "tests/data") + "/release/read_firmware.py";
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string command = std::string(python) + " '" + script + "' '" + path + "'";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << command;
        return Json::Value();
    }
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return release_json(output);
}

std::string expanded_image(const std::string& bytes)
{
    // Only bytes that open with the four-byte prefix compared here go through simg2img; anything
    // shorter or different is returned unchanged.
    if (bytes.size() < 4 || bytes.compare(0, 4, "\x3a\xff\x26\xed", 4) != 0)
        return bytes;
    ReleaseTree scratch;
    scratch.write("sparse.img", bytes);
    std::string command = "simg2img '" + scratch.path("sparse.img") + "' '" + scratch.path("raw.img") + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file_bytes(scratch.path("raw.img"));
}

FirmwarePieceCount expect_firmware(const Json::Value& stream, const FirmwareExpectation& expected)
{
    FirmwarePieceCount count;
    EXPECT_EQ(stream["errors"], Json::Value(Json::arrayValue)) << stream["errors"];
    EXPECT_EQ(stream["magic"].asString(), expected.magic);
    EXPECT_EQ(stream["length_field"], stream["length"]);
    uint64_t production = 0;
    // A first pass sums the production-only weights, since every expected progress value is
    // lowered by that sum.
    for (const Json::Value& entry : expected.plan)
        if (entry["productionOnly"].asBool())
            production += number(entry["weight"]);
    const Json::Value& records = stream["records"];
    Json::ArrayIndex at = 0;
    for (const Json::Value& entry : expected.plan) {
        if (entry["productionOnly"].asBool())
            continue;
        if (entry["command"] == "flash") {
            at = expect_flash(records, at, entry, expected, stream["partitions"], count);
            continue;
        }
        Json::Value want = expected_record(entry, expected, production);
        if (want.isNull())
            continue;
        // A stream that ends early stops the walk, returning the counts so far.
        if (at >= records.size()) {
            ADD_FAILURE() << "the stream ends before the record of " << entry;
            return count;
        }
        EXPECT_EQ(reduced(records[at]), want) << entry;
        ++at;
    }
    EXPECT_EQ(at, records.size()) << "records the plan does not ask for";
    return count;
}
