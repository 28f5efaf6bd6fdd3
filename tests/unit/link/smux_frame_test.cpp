/*
 * Checks the link frame codec. encode sizes a buffer with smux_encoded_bound and trims it to what
 * smux_encode writes. decode feeds a byte stream to a single SmuxDecoder in deliveries of a chosen
 * size, collecting finished frames and the text found outside frames. The tests compare fixed
 * encodings, decode a table of streams at several step sizes so results cannot depend on how the
 * input is split, and check random payloads against the simulator's encode_frame and FrameReader
 * in both directions.
 */
#include "devsim/link/link_device.h"
#include "link/smux_frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(int type, const Bytes& payload)
{
    // The buffer holds the worst case, and is then cut to the length actually written.
    Bytes out(smux_encoded_bound(payload.size()));
    out.resize(smux_encode(out.data(), type, payload.data(), payload.size()));
    return out;
}

struct Decoded {
    std::vector<std::pair<int, Bytes>> frames;
    Bytes text;
};

// Feeds the bytes in deliveries of `step` bytes.
Decoded decode(const Bytes& input, size_t step = SIZE_MAX)
{
    SmuxDecoder decoder;
    Decoded out;
    for (size_t start = 0; start < input.size(); start += step) {
        // Guards start + step against overflow: with step SIZE_MAX, the first delivery ends at
        // input.size().
        size_t end = std::min(input.size(), start > SIZE_MAX - step ? SIZE_MAX : start + step);
        size_t i = start;
        while (i < end) {
            size_t used = 0;
            SmuxFrame frame{};
            SmuxEvent event = smux_decode(decoder, input.data() + i, end - i, used, frame);
            // Each call must consume at least one byte, or this loop would never advance, and no
            // more than it was offered.
            EXPECT_GT(used, 0u);
            EXPECT_LE(used, end - i);
            i += used;
            // Events other than a finished frame or text consume bytes without adding output.
            if (event == SMUX_FRAME_DONE) {
                EXPECT_GE(frame.length, 1u);
                EXPECT_LE(frame.length, SMUX_FRAME_MAX);
                out.frames.emplace_back(frame.type, Bytes(frame.payload, frame.payload + frame.length));
            } else if (event == SMUX_TEXT) {
                out.text.insert(out.text.end(), frame.payload, frame.payload + frame.length);
            }
        }
    }
    return out;
}

Bytes text_bytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

TEST(SmuxFrame, EncodesEscapesAndTypeMarks)
{
    // These expectations fix the format: 0x7D and 0x7E become 0x7D followed by the byte XOR 0x20,
    // and a nonzero type is written as 0x7D, 0x20 plus the type after the opening flag.
    EXPECT_EQ(encode(0, {0x7D, 0x7E, 0x41}), (Bytes{0x7E, 0x7D, 0x5D, 0x7D, 0x5E, 0x41, 0x7E}));
    EXPECT_EQ(encode(3, text_bytes("OKAY")), (Bytes{0x7E, 0x7D, 0x23, 'O', 'K', 'A', 'Y', 0x7E}));
    EXPECT_EQ(encode(6, {0x00}), (Bytes{0x7E, 0x7D, 0x26, 0x00, 0x7E}));
    // Escapes found by the wide scan and by the tail loop alike.
    Bytes long_payload(40, 0x11);
    long_payload[3] = 0x7E;
    long_payload[17] = 0x7D;
    long_payload[39] = 0x7E;
    Bytes encoded = encode(4, long_payload);
    // Forty payload bytes, plus one extra byte for each of the three escapes, plus the two-byte
    // type mark and two flags: 40 + 3 + 2 + 2 = 47.
    EXPECT_EQ(encoded.size(), 40u + 3 + 3 + 1);
    EXPECT_EQ(decode(encoded).frames.at(0).second, long_payload);
}

struct DecodeCase {
    const char* name;
    Bytes input;
    std::vector<std::pair<int, Bytes>> frames;
    Bytes text;
};

Bytes repeat(uint8_t byte, size_t count)
{
    return Bytes(count, byte);
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(SmuxFrame, DecodesTheByteStream)
{
    const Bytes full = repeat('a', SMUX_FRAME_MAX);
    // The overlong cases expect the first SMUX_FRAME_MAX bytes to be dropped, and what follows to
    // come out as text until the next flag, where framing resumes.
    const std::vector<DecodeCase> cases = {
        {"flags twice between frames", {0x7E, 0x7E, 'A', 0x7E, 0x7E, 0x7E, 'B', 0x7E}, {{0, {'A'}}, {0, {'B'}}}, {}},
        {"type mark", {0x7E, 0x7D, 0x22, 1, 2, 0x7E}, {{2, {1, 2}}}, {}},
        {"last type mark counts", {0x7E, 0x7D, 0x21, 9, 0x7D, 0x25, 0x7E}, {{5, {9}}}, {}},
        {"unknown escape dropped", {0x7E, 'x', 0x7D, 0x30, 'y', 0x7E}, {{0, {'x', 'y'}}}, {}},
        {"text outside frames", join({text_bytes("Hello\r\n"), {0x7E, 'z', 0x7E}}), {{0, {'z'}}},
         text_bytes("Hello\r\n")},
        {"a mark alone is no frame", {0x7E, 0x7D, 0x23, 0x7E, 'q', 0x7E}, {{0, {'q'}}}, {}},
        {"largest frame", join({{0x7E}, full, {0x7E}}), {{0, full}}, {}},
        {"overlong frame dropped, resync at the next flag",
         join({{0x7E}, repeat('b', 2500), {0x7E, 'O', 'K', 0x7E}}), {{0, {'O', 'K'}}},
         repeat('b', 2500 - SMUX_FRAME_MAX)},
        {"overlong by an escape", join({{0x7E}, full, {0x7D, 0x5E, 'c', 0x7E, 'd', 0x7E}}),
         {{0, {'d'}}}, {'c'}},
    };
    for (const DecodeCase& c : cases) {
        // Steps of 1 and 3 split escapes, marks and flags across deliveries, while SIZE_MAX hands
        // everything over at once.
        for (size_t step : {size_t(1), size_t(3), SIZE_MAX}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            Decoded got = decode(c.input, step);
            EXPECT_EQ(got.frames, c.frames);
            EXPECT_EQ(got.text, c.text);
        }
    }
}

// The engine's codec against the simulator's own, both ways, on payloads
// rich in flag and escape bytes, delivered in random pieces.
TEST(SmuxFrame, AgreesWithTheDeviceCodec)
{
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        size_t length = 1 + random() % SMUX_FRAME_MAX;
        Bytes payload(length);
        for (uint8_t& byte : payload)
            byte = random() % 4 == 0 ? static_cast<uint8_t>(0x7D + random() % 2)
                                     : static_cast<uint8_t>(random());
        // Types 0 to 6, including type 0, which carries no mark.
        int type = static_cast<int>(random() % 7);

        Bytes ours = encode(type, payload);
        EXPECT_EQ(ours, devsim::encode_frame(type, payload.data(), payload.size()));

        devsim::FrameReader reader;
        devsim::LinkFrame frame;
        bool done = false;
        // Feeds random pieces of up to 300 bytes until the reader reports a frame, advancing by
        // what feed returns.
        for (size_t at = 0; at < ours.size() && !done;) {
            size_t piece = std::min<size_t>(ours.size() - at, 1 + random() % 300);
            at += reader.feed(ours.data() + at, piece, frame, done);
        }
        ASSERT_TRUE(done);
        EXPECT_EQ(frame.type, type);
        EXPECT_EQ(frame.payload, payload);

        // The other direction: the simulator's encoding, decoded by the engine in random steps of
        // 1 to 64 bytes.
        Decoded back = decode(devsim::encode_frame(type, payload.data(), payload.size()),
                              1 + random() % 64);
        ASSERT_EQ(back.frames.size(), 1u);
        EXPECT_EQ(back.frames[0].first, type);
        EXPECT_EQ(back.frames[0].second, payload);
    }
}

}  // namespace
