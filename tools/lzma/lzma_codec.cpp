/*
 * Reads and writes LZMA-alone files with the LZMA SDK, using C stdio streams at both ends.
 * Compression first measures the bytes left in the input. It then writes the encoder's 5 property
 * bytes and that length as 8 little-endian bytes. After that the encoder pulls from and pushes to
 * the stdio adapters until it has written its end marker. Decompression reads the same 13 bytes,
 * may lower the announced dictionary, prepares a Decoder with them and loops in decode_body, which
 * feeds 64 KiB input chunks and writes each decoded chunk. Both SDK objects allocate through the
 * malloc-based g_alloc.
 */
#include "lzma/lzma_codec.h"

#include <LzmaDec.h>
#include <LzmaEnc.h>

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t BUFFER_SIZE = 1 << 16;

void* sz_alloc(void*, size_t size)
{
    return malloc(size);
}

void sz_free(void*, void* address)
{
    free(address);
}

// One allocator serves the encoder's ordinary and big allocations and the decoder; both callbacks
// ignore their first argument.
ISzAlloc g_alloc = {sz_alloc, sz_free};

// The SDK's stream interfaces over stdio; the interface comes first so the
// SDK's pointer is the object's.
struct FileInStream {
    ISeqInStream vt;
    FILE* file;
};

struct FileOutStream {
    ISeqOutStream vt;
    FILE* file;
};

// End of file returns SZ_OK with *size 0, which the SDK takes as the end of input; only a stream
// error becomes SZ_ERROR_READ.
SRes file_read(void* p, void* buf, size_t* size)
{
    FILE* file = static_cast<FileInStream*>(p)->file;
    *size = fread(buf, 1, *size, file);
    return ferror(file) ? SZ_ERROR_READ : SZ_OK;
}

// Returns the count fwrite accepted; a count below `size` is what the encoder treats as a write
// failure.
size_t file_write(void* p, const void* buf, size_t size)
{
    return fwrite(buf, 1, size, static_cast<FileOutStream*>(p)->file);
}

// Seeks to the end and back, so on success the position is unchanged; an input that cannot seek,
// such as a pipe, makes it fail. Example: position 100 in a 1100-byte file gives 1000.
bool remaining_length(FILE* in, uint64_t& length)
{
    off_t here = ftello(in);
    if (here < 0 || fseeko(in, 0, SEEK_END) != 0)
        return false;
    off_t end = ftello(in);
    if (end < 0 || fseeko(in, here, SEEK_SET) != 0)
        return false;
    length = static_cast<uint64_t>(end - here);
    return true;
}

// Least significant byte first: 0x0102 gives 02 01 00 00 00 00 00 00.
void put_le64(unsigned char* p, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

struct EncoderDeleter {
    void operator()(void* encoder) const { LzmaEnc_Destroy(encoder, &g_alloc, &g_alloc); }
};

// The end marker lets decode_body stop even when a header's size is LZMA_UNKNOWN_SIZE, although
// lzma_compress_stream always records the real length.
void set_encoder_props(CLzmaEncProps& props)
{
    LzmaEncProps_Init(&props);
    props.level = 5;
    props.dictSize = LZMA_FILE_DICTIONARY;
    props.reduceSize = LZMA_FILE_DICTIONARY;
    props.pb = 1;
    props.writeEndMark = 1;
    props.numThreads = 1;
}

// The decoder state, freed with the object.
class Decoder {
public:
    // Constructing before allocate lets the destructor's free run correctly even when allocate
    // never ran or failed.
    Decoder() { LzmaDec_Construct(&state_); }
    ~Decoder() { LzmaDec_Free(&state_, &g_alloc); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Sizes the decoder's tables and dictionary from the 5 property bytes, then resets it for a
    // new stream.
    bool allocate(const unsigned char* props)
    {
        if (LzmaDec_Allocate(&state_, props, LZMA_PROPS_SIZE, &g_alloc) != SZ_OK)
            return false;
        LzmaDec_Init(&state_);
        return true;
    }
    CLzmaDec* get() { return &state_; }

private:
    CLzmaDec state_;
};

// Stops once `size` bytes are out, the end marker appears, or no progress is made. The input
// buffer is refilled only when used up, and output is capped at the bytes still owed, so a known
// size is never overshot: for size 70000 the second pass asks for 70000 - 65536 = 4464 bytes.
bool decode_body(CLzmaDec* state, uint64_t size, FILE* in, FILE* out)
{
    std::vector<unsigned char> in_buf(BUFFER_SIZE);
    std::vector<unsigned char> out_buf(BUFFER_SIZE);
    bool known = size != LZMA_UNKNOWN_SIZE;
    size_t in_pos = 0;
    size_t in_len = 0;
    uint64_t written = 0;
    for (;;) {
        // With a known size, reaching it ends decoding without an end marker, and any trailing
        // input is left unread.
        if (known && written == size)
            return true;
        if (in_pos == in_len) {
            in_len = fread(in_buf.data(), 1, in_buf.size(), in);
            in_pos = 0;
            if (ferror(in))
                return false;
        }
        SizeT in_processed = in_len - in_pos;
        SizeT out_processed = out_buf.size();
        if (known && size - written < out_processed)
            out_processed = static_cast<SizeT>(size - written);
        ELzmaStatus status;
        SRes res = LzmaDec_DecodeToBuf(state, out_buf.data(), &out_processed,
                                       in_buf.data() + in_pos, &in_processed, LZMA_FINISH_ANY,
                                       &status);
        in_pos += in_processed;
        written += out_processed;
        if (res != SZ_OK)
            return false;
        if (out_processed && fwrite(out_buf.data(), 1, out_processed, out) != out_processed)
            return false;
        // With a known size, an end marker counts as success only if exactly that many bytes came
        // out.
        if (status == LZMA_STATUS_FINISHED_WITH_MARK)
            return !known || written == size;
        if (in_processed == 0 && out_processed == 0)
            return false;  // the input ended before the stream did
    }
}

}  // namespace

// The length is measured before anything is written, so an input that cannot seek fails with
// nothing written.
bool lzma_compress_stream(FILE* in, FILE* out)
{
    uint64_t length = 0;
    if (!remaining_length(in, length))
        return false;
    std::unique_ptr<void, EncoderDeleter> encoder(LzmaEnc_Create(&g_alloc));
    if (!encoder)
        return false;
    CLzmaEncProps props;
    set_encoder_props(props);
    if (LzmaEnc_SetProps(encoder.get(), &props) != SZ_OK)
        return false;

    unsigned char header[LZMA_FILE_HEADER_SIZE];
    SizeT props_size = LZMA_PROPS_SIZE;
    // The encoder fills the first 5 header bytes; put_le64 fills the other 8.
    if (LzmaEnc_WriteProperties(encoder.get(), header, &props_size) != SZ_OK)
        return false;
    put_le64(header + LZMA_PROPS_SIZE, length);
    if (fwrite(header, 1, sizeof header, out) != sizeof header)
        return false;

    FileInStream in_stream = {{file_read}, in};
    FileOutStream out_stream = {{file_write}, out};
    return LzmaEnc_Encode(encoder.get(), &out_stream.vt, &in_stream.vt, nullptr, &g_alloc,
                          &g_alloc) == SZ_OK;
}

bool lzma_decompress_stream(FILE* in, FILE* out)
{
    unsigned char header[LZMA_FILE_HEADER_SIZE];
    if (fread(header, 1, sizeof header, in) != sizeof header)
        return false;
    uint64_t size = 0;
    // Bytes 5 to 12 hold the size little-endian, so the loop starts from the most significant
    // byte.
    for (int i = 7; i >= 0; --i)
        size = (size << 8) | header[LZMA_PROPS_SIZE + i];
    // The dictionary never needs to exceed the output: a header cannot make
    // the decoder reserve more memory than the file it announces.
    uint32_t dictionary = 0;
    // Bytes 1 to 4 hold the dictionary size little-endian; byte 0 holds the literal and position
    // parameters.
    for (int i = 4; i >= 1; --i)
        dictionary = (dictionary << 8) | header[i];
    // Example: size 100 with a 1 MiB dictionary lowers it to 4096, and size 1000000 with 16 MiB
    // lowers it to 1000000. An unknown size leaves the header untouched.
    uint64_t needed = size < LZMA_FILE_DICTIONARY ? LZMA_FILE_DICTIONARY : size;
    if (size != LZMA_UNKNOWN_SIZE && dictionary > needed) {
        for (int i = 1; i <= 4; ++i)
            header[i] = static_cast<unsigned char>(needed >> (8 * (i - 1)));
    }
    Decoder decoder;
    if (!decoder.allocate(header))
        return false;
    return decode_body(decoder.get(), size, in, out);
}
