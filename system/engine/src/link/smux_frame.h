// Byte stuffing of the serial link: 0x7E opens and closes a frame, 0x7D
// escapes 0x7D and 0x7E inside it, and 0x7D 0x21..0x26 marks types 1 to 6.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t SMUX_FLAG = 0x7E;
constexpr uint8_t SMUX_ESCAPE = 0x7D;
constexpr uint8_t SMUX_TYPE_MAX = 6;
// Payload bytes the decoder keeps of one frame; its buffer holds one more,
// the largest raw chunk.
constexpr size_t SMUX_FRAME_MAX = 1999;
constexpr size_t SMUX_BUFFER_SIZE = 2000;

// The largest encoded size of a frame with `length` payload bytes.
constexpr size_t smux_encoded_bound(size_t length)
{
    return 2 * length + 4;
}

// Escapes `length` bytes into `out` (room for 2 * length); returns the count written.
size_t smux_escape(uint8_t* out, const uint8_t* bytes, size_t length);

// Writes one whole frame into `out` (room for smux_encoded_bound); returns its size.
size_t smux_encode(uint8_t* out, int type, const uint8_t* payload, size_t length);

struct SmuxFrame {
    int type;
    const uint8_t* payload;
    size_t length;
};

enum SmuxEvent { SMUX_NEED_MORE, SMUX_FRAME_DONE, SMUX_TEXT };

struct SmuxDecoder {
    enum State : uint8_t { IDLE, IN_FRAME, ESCAPE };
    State state = IDLE;
    int type = 0;
    size_t length = 0;
    uint8_t buffer[SMUX_BUFFER_SIZE];
};

// Consumes bytes up to the next event and reports how many were used.
// SMUX_FRAME_DONE: `frame` names the payload in the decoder's buffer (valid
// until the next call). SMUX_TEXT: `frame` names a run of input bytes that
// lie outside any frame (type -1).
SmuxEvent smux_decode(SmuxDecoder& decoder, const uint8_t* bytes, size_t count, size_t& used,
                      SmuxFrame& frame);

void smux_decoder_reset(SmuxDecoder& decoder);
