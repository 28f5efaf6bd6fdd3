/*
 * Frames bytes for the serial links by byte stuffing. A frame is a flag byte, an optional type
 * sent as an escape followed by the type XOR 0x20, the payload with each flag or escape byte sent
 * the same way, and a closing flag. smux_escape and smux_encode build frames in one pass, using
 * vector instructions where the CPU has them. smux_decode is an incremental state machine over
 * SmuxDecoder: each call yields one text run, one finished frame or a need for more, and sets used
 * so that the caller resumes at bytes + used.
 */
#include "link/smux_frame.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace {

bool is_special(uint8_t byte)
{
    return byte == SMUX_FLAG || byte == SMUX_ESCAPE;
}

// Index of the first 0x7D or 0x7E in bytes[0, count), or count.
size_t find_special(const uint8_t* bytes, size_t count)
{
    size_t i = 0;
#ifdef __SSE2__
    const __m128i flag = _mm_set1_epi8(static_cast<char>(SMUX_FLAG));
    const __m128i escape = _mm_set1_epi8(static_cast<char>(SMUX_ESCAPE));
    for (; i + 16 <= count; i += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        // Each lane equal to either byte sets one mask bit, and the lowest set bit is the first
        // special byte among the 16.
        int mask = _mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, flag), _mm_cmpeq_epi8(chunk, escape)));
        if (mask != 0)
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; i < count; ++i) {
        if (is_special(bytes[i]))
            return i;
    }
    return count;
}

#ifdef __x86_64__
// Each block of 32 is copied before it is looked at: the bytes up to its
// first special one stand, and the next block starts after that byte's
// escape. Leaves `done` at the first byte not done. A store never passes
// 2 * length: written <= 2 * i, and i + 32 <= length. The position is kept
// in a local: through the reference every byte stored could alias it.
__attribute__((target("avx2,bmi"))) size_t escape_wide(uint8_t* out, const uint8_t* bytes, size_t length,
                                                        size_t& done)
{
    const __m256i flag = _mm256_set1_epi8(static_cast<char>(SMUX_FLAG));
    const __m256i escape = _mm256_set1_epi8(static_cast<char>(SMUX_ESCAPE));
    size_t i = done;
    size_t written = 0;
    while (i + 32 <= length) {
        __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + written), chunk);
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
            _mm256_or_si256(_mm256_cmpeq_epi8(chunk, flag), _mm256_cmpeq_epi8(chunk, escape))));
        if (mask == 0) {
            i += 32;
            written += 32;
            continue;
        }
        // With a special byte at offset 5, five copied bytes stand, the escape pair follows, and
        // the next load starts at offset 6.
        auto run = static_cast<size_t>(_tzcnt_u32(mask));
        i += run;
        written += run;
        out[written++] = SMUX_ESCAPE;
        out[written++] = static_cast<uint8_t>(bytes[i++] ^ 0x20);
    }
    done = i;
    return written;
}
#endif

size_t find_flag(const uint8_t* bytes, size_t count)
{
    const void* at = memchr(bytes, SMUX_FLAG, count);
    return at ? static_cast<size_t>(static_cast<const uint8_t*>(at) - bytes) : count;
}

void start_frame(SmuxDecoder& d)
{
    d.state = SmuxDecoder::IN_FRAME;
    d.type = 0;
    d.length = 0;
}

// An overlong frame is abandoned; what follows is outside any frame until
// the next flag.
void abandon_frame(SmuxDecoder& d)
{
    d.state = SmuxDecoder::IDLE;
    d.type = 0;
    d.length = 0;
}

void store(SmuxDecoder& d, uint8_t byte)
{
    if (d.length >= SMUX_FRAME_MAX) {
        abandon_frame(d);
        return;
    }
    d.buffer[d.length++] = byte;
}

void unescape(SmuxDecoder& d, uint8_t byte)
{
    // A flag or escape code stores that byte, and a code in the type range sets the type, the last
    // one winning wherever it stands; any other byte after an escape is dropped.
    d.state = SmuxDecoder::IN_FRAME;
    if (byte == (SMUX_FLAG ^ 0x20))
        store(d, SMUX_FLAG);
    else if (byte == (SMUX_ESCAPE ^ 0x20))
        store(d, SMUX_ESCAPE);
    else if (byte >= 0x21 && byte <= 0x20 + SMUX_TYPE_MAX)
        d.type = byte ^ 0x20;
}

}  // namespace

size_t smux_escape(uint8_t* out, const uint8_t* bytes, size_t length)
{
    size_t written = 0;
    size_t i = 0;
#ifdef __x86_64__
    // The wide pass leaves fewer than 32 bytes, and the loop below escapes them, or all of the
    // bytes when the CPU lacks AVX2 or BMI.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi"))
        written = escape_wide(out, bytes, length, i);
#endif
    for (; i < length; ++i) {
        if (is_special(bytes[i])) {
            out[written++] = SMUX_ESCAPE;
            out[written++] = static_cast<uint8_t>(bytes[i] ^ 0x20);
        } else {
            out[written++] = bytes[i];
        }
    }
    // At most 2 * length bytes are written, which happens when every byte is special.
    return written;
}

size_t smux_encode(uint8_t* out, int type, const uint8_t* payload, size_t length)
{
    size_t written = 0;
    out[written++] = SMUX_FLAG;
    // A type outside 1..SMUX_TYPE_MAX sends no type bytes; type 3 goes out as 0x7D 0x23.
    if (type >= 1 && type <= SMUX_TYPE_MAX) {
        out[written++] = SMUX_ESCAPE;
        out[written++] = static_cast<uint8_t>(type ^ 0x20);
    }
    written += smux_escape(out + written, payload, length);
    out[written++] = SMUX_FLAG;
    return written;
}

void smux_decoder_reset(SmuxDecoder& decoder)
{
    decoder.state = SmuxDecoder::IDLE;
    decoder.type = 0;
    decoder.length = 0;
}

SmuxEvent smux_decode(SmuxDecoder& d, const uint8_t* bytes, size_t count, size_t& used,
                      SmuxFrame& frame)
{
    size_t i = 0;
    while (i < count) {
        switch (d.state) {
        case SmuxDecoder::IDLE: {
            size_t run = find_flag(bytes + i, count - i);
            if (run > 0) {
                // Bytes outside a frame come back as text with type -1, pointing into the caller's
                // bytes.
                frame = {-1, bytes + i, run};
                used = i + run;
                return SMUX_TEXT;
            }
            start_frame(d);
            ++i;
            break;
        }
        case SmuxDecoder::IN_FRAME: {
            size_t room = SMUX_FRAME_MAX - d.length;
            size_t run = find_special(bytes + i, count - i);
            // The bytes that fit are skipped along with the abandoned frame, and the rest, up to
            // the next flag, then comes back as text.
            if (run > room) {
                // The byte past the room overflows the frame.
                i += room;
                abandon_frame(d);
                break;
            }
            memcpy(d.buffer + d.length, bytes + i, run);
            d.length += run;
            i += run;
            if (i == count)
                break;
            uint8_t byte = bytes[i++];
            if (byte == SMUX_ESCAPE) {
                d.state = SmuxDecoder::ESCAPE;
            } else if (d.length > 0) {
                d.state = SmuxDecoder::IDLE;
                // frame.data points into d.buffer, which the next frame's bytes overwrite, so it
                // must be used before the next call.
                frame = {d.type, d.buffer, d.length};
                used = i;
                return SMUX_FRAME_DONE;
            } else {
                start_frame(d);  // the opening flag of the next frame
            }
            break;
        }
        case SmuxDecoder::ESCAPE:
            // The state persists across calls, so an escape whose second byte arrives in the next
            // call finishes here.
            unescape(d, bytes[i++]);
            break;
        }
    }
    used = count;
    return SMUX_NEED_MORE;
}
