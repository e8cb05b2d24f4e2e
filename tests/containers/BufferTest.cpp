// Byte buffers: alignment, kinds at their ends, encodings, bulk operations
// against outside references, and the buffer table's built-ins.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ContainersTestSupport.h"
#include "foundation/LoadSave.h"
#include "support/CaptureStdout.h"
#include "support/Subprocess.h"

namespace {

using namespace containers_test;

// Fixture for the byte buffer tests, with an optional save area under a temporary HOME. TearDown
// undoes it only when UseSaveArea set area_.
class BufferTest : public ContainersTest {
protected:
    void TearDown() override
    {
        // area_ stays empty when UseSaveArea was never called or mkdtemp failed. In that case HOME
        // and the save root were not touched.
        if (!area_.empty()) {
            // The game name source is cleared and HOME restored, or unset if it had none. Only
            // then is the root reset, so it is recomputed from the restored environment.
            SaveArea_SetGameNameSource(nullptr);
            if (hadHome_)
                setenv("HOME", oldHome_.c_str(), 1);
            else
                unsetenv("HOME");
            SaveArea_ResetRoot();
            // The directory is removed through the shell. The path is wrapped in single quotes,
            // and the mkdtemp template holds no quote.
            RunSubprocess("rm -rf '" + area_ + "'");
        }
        ContainersTest::TearDown();
    }

    // A save area under a fresh HOME; its directory as the test sees it.
    std::string UseSaveArea()
    {
        // A writable char array, because mkdtemp replaces the XXXXXX in place.
        char dir[] = "/tmp/kiln_buffer_area_XXXXXX";
        // An empty result tells the caller that no area was made; the test asserts on it.
        if (mkdtemp(dir) == nullptr)
            return "";
        area_ = dir;
        const char* old = getenv("HOME");
        hadHome_ = old != nullptr;
        if (hadHome_)
            oldHome_ = old;
        setenv("HOME", dir, 1);
        // A fixed game name, so the save directory depends only on the new HOME and this name.
        SaveArea_SetGameNameSource([] { return "BufferGame"; });
        // The root is reset after HOME and the name are set, so it is derived from them and not
        // from an earlier root.
        SaveArea_ResetRoot();
        return GetSaveDirectory();
    }

    bool hadHome_ = false;
    std::string oldHome_;

    // Prints bytes from..to-1 as two uppercase hex digits each. t holds two digits and the NUL,
    // since a uint8_t byte never needs more than "FF".
    static std::string Hex(const IBuffer& b, int from, int to)
    {
        std::string s;
        char t[4];
        for (int i = from; i < to; ++i) {
            snprintf(t, sizeof t, "%02X", b.m_pData[i]);
            s += t;
        }
        return s;
    }

    // Creates a buffer through the built-in and returns its table index as a double.
    double Make(int size, int kind, int alignment)
    {
        return Real("buffer_create", {Number(size), Number(kind), Number(alignment)});
    }

    std::string area_;
};

TEST_F(BufferTest, AlignmentAndTheEndOfEachKind)
{
    // Alignments round up to a power of two, with 0 treated as 1; for example 300 becomes 512 and
    // 600 becomes 1024.
    const int requested[] = {0, 1, 3, 300, 512, 600, 1024};
    const int rounded[] = {1, 1, 4, 512, 512, 1024, 1024};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(Buffer_RoundAlignment(requested[i]), rounded[i]) << requested[i];

    // Position 5 aligned to 4 becomes 8, which is the end of the fixed 8-byte buffer. The write
    // answers -2 and leaves the position at 8.
    Buffer_Standard fixed(8, BUFFER_FIXED, 4);
    fixed.m_position = 5;
    const RValue seven = Number(7);
    EXPECT_EQ(fixed.Write(BUFFER_U8, &seven), -2);
    EXPECT_EQ(fixed.m_position, 8);

    // The grow buffer aligns the same way to 8 and then grows to 16 to take the byte. The skipped
    // byte 5 keeps its 0xAA.
    Buffer_Standard grow(8, BUFFER_GROW, 4);
    grow.m_pData[5] = 0xAA;
    grow.m_position = 5;
    EXPECT_EQ(grow.Write(BUFFER_U8, &seven), 0);
    EXPECT_EQ(grow.m_size, 16);
    EXPECT_EQ(grow.m_pData[8], 7);
    EXPECT_EQ(grow.m_pData[5], 0xAA);

    // The word is written little-endian from position 8 of 10 bytes. 01 02 land at 8 and 9, then
    // 03 04 at 0 and 1, leaving the position at 2.
    Buffer_Standard wrap(10, BUFFER_WRAP, 4);
    wrap.m_position = 8;
    const RValue word = Number(0x04030201);
    EXPECT_EQ(wrap.Write(BUFFER_U32, &word), 0);
    EXPECT_EQ(Hex(wrap, 0, 10), "03040000000000000102");
    EXPECT_EQ(wrap.m_position, 2);
    EXPECT_EQ(wrap.m_wrapPhase, 2);
    EXPECT_EQ(wrap.m_usedSize, 10);
    // Relative seeks go round; from the end they stop at 0.
    wrap.m_position = 1;
    wrap.m_wrapPhase = 0;
    // The relative seek goes from 1 by -3 to -2, which becomes 8 modulo the size of 10.
    EXPECT_EQ(wrap.Seek(1, -3), 8);
    EXPECT_EQ(wrap.Seek(2, 20), 0);

    // Reading past the end of a fixed buffer.
    RValue out;
    SetUndefined(&out);
    // Position 8 is the end of the fixed buffer, so the read fails with -1 and puts -3.0 in out.
    fixed.Seek(0, 8);
    EXPECT_EQ(fixed.Read(BUFFER_U8, &out), -1);
    EXPECT_EQ(out.val, -3.0);
}

TEST_F(BufferTest, ValueEncodings)
{
    struct F16 {
        double value;
        uint16_t bits;
    };
    // The rows cover plain values and the largest finite half, 65504. 65519 still rounds down to
    // it, while 65520 and 70000 become infinity (0x7C00). 1e-10 underflows to zero, -0.0 keeps its
    // sign, and 6e-8 rounds to the smallest subnormal, 2^-24.
    const F16 table[] = {{1, 0x3C00}, {-2, 0xC000}, {0.5, 0x3800}, {0.1, 0x2E66}, {65504, 0x7BFF}, {65519, 0x7BFF},
                         {65520, 0x7C00}, {70000, 0x7C00}, {1e-10, 0x0000}, {-0.0, 0x8000}, {6e-8, 0x0001}};
    std::string input;
    for (const F16& row : table) {
        EXPECT_EQ(Buffer_EncodeF16(row.value), row.bits) << row.value;
        char line[64];
        // %.17g prints enough digits for a double to parse back exactly, so Python sees the same
        // values.
        snprintf(line, sizeof line, "%.17g\n", row.value);
        input += line;
    }
    // Python's half-precision packing as the peer (it rounds ties to even;
    // none of these values is a tie).
    const SubprocessResult ref = RunSubprocess(
        "python3 -c 'import sys,struct\n"
        "for t in sys.stdin.read().split():\n"
        "  try: print(struct.unpack(\"<H\", struct.pack(\"<e\", float(t)))[0])\n"
        "  except OverflowError: print(31744 if float(t) > 0 else 64512)'",
        input);
    // ok is false when python3 is missing or the script fails. The cause is shown with the
    // failure.
    ASSERT_TRUE(ref.ok) << ref.error;
    std::stringstream lines(ref.output);
    for (const F16& row : table) {
        // bits starts at -1, so a missing output line fails the comparison.
        int bits = -1;
        lines >> bits;
        EXPECT_EQ(bits, row.bits) << row.value;
    }
    // 0x2E66 decodes exactly to the half nearest 0.1, which is not 0.1 itself.
    EXPECT_EQ(Buffer_DecodeF16(0x2E66), 0.0999755859375);
    EXPECT_EQ(Buffer_DecodeF16(0x0001), std::ldexp(1.0, -24));

    // The value 4294967295 fills bytes 0 to 3 and the bool takes byte 4. The text abc and its NUL
    // then end up at 7 to 10, where ReadString finds them later.
    Buffer_Standard b(32, BUFFER_GROW, 1);
    const RValue all = Number(4294967295.0);
    b.Write(BUFFER_U32, &all);
    const RValue truth = script_test::Bool(1);
    b.Write(BUFFER_BOOL, &truth);
    EXPECT_EQ(b.WriteString(nullptr), 0);
    EXPECT_EQ(b.WriteString("abc"), 0);
    EXPECT_EQ(Hex(b, 5, 11), "040061626300");
    RValue v;
    SetUndefined(&v);
    b.Seek(0, 0);
    b.Read(BUFFER_U32, &v);
    // The same four bytes read as U32 do not fit an int32, so they come back as an int64. Read as
    // S32 they give the int32 -1.
    EXPECT_EQ(v.kind, VALUE_INT64);
    EXPECT_EQ(v.v64, 4294967295LL);
    b.Seek(0, 0);
    b.Read(BUFFER_S32, &v);
    EXPECT_EQ(v.kind, VALUE_INT32);
    EXPECT_EQ(v.v32, -1);
    b.Read(BUFFER_BOOL, &v);
    EXPECT_EQ(v.v32, 1);
    b.Seek(0, 7);
    char* text = b.ReadString();
    EXPECT_STREQ(text, "abc");
    // The caller owns the string ReadString returns and frees it with Code_Free.
    Code_Free(text);

    // A string without NUL reads to the end and leaves the position past it.
    Buffer_Standard raw(3, BUFFER_FIXED, 1);
    memcpy(raw.m_pData, "xyz", 3);
    raw.Read(BUFFER_STRING, &v);
    EXPECT_EQ(Show(v), "xyz");
    // After reading all 3 bytes the position is 4, one past the buffer's size.
    EXPECT_EQ(raw.m_position, 4);
    ReleaseValue(&v);

    // Poke at the last byte: fixed refuses, wrap goes round.
    const RValue w16 = Number(0x0201);
    // The U16 at offset 2 needs bytes 2 and 3 of a 3-byte buffer, so the fixed buffer stays "xyz".
    // The ring puts 01 at 2 and 02 at 0.
    raw.Poke(2, BUFFER_U16, &w16);
    EXPECT_EQ(Hex(raw, 0, 3), "78797A");
    Buffer_Standard ring(3, BUFFER_WRAP, 1);
    ring.Poke(2, BUFFER_U16, &w16);
    EXPECT_EQ(Hex(ring, 0, 3), "020001");
}

TEST_F(BufferTest, CopiesFillsAndDigests)
{
    uint8_t source[10];
    for (int i = 0; i < 10; ++i)
        source[i] = static_cast<uint8_t>(0x10 + i);
    Buffer_Standard fixed(8, BUFFER_FIXED, 1), grow(8, BUFFER_GROW, 1), wrap(8, BUFFER_WRAP, 1);
    // Ten bytes copied to offset 4 of 8 bytes: the fixed buffer stops at its end and returns 8,
    // while the grow buffer grows to 14 and returns 14.
    EXPECT_EQ(CopyToBuffer(&fixed, source, 10, 0, 10, 4, false, false, false), 8);
    EXPECT_EQ(CopyToBuffer(&grow, source, 10, 0, 10, 4, true, false, false), 14);
    EXPECT_EQ(grow.m_size, 14);
    // The wrap buffer takes the 10 bytes at positions 4 to 13, modulo 8. Bytes 0x18 and 0x19
    // overwrite 4 and 5 on the second lap, and the returned position is 14 mod 8 = 6.
    EXPECT_EQ(CopyToBuffer(&wrap, source, 10, 0, 10, 4, false, true, false), 6);
    EXPECT_EQ(Hex(wrap, 0, 8), "1415161718191213");
    // An offset equal to the fixed buffer's size leaves no room and gives -1.
    EXPECT_EQ(CopyToBuffer(&fixed, source, 10, 0, 10, 8, false, false, false), -1);

    Buffer_Standard f(16, BUFFER_FIXED, 4);
    const RValue seven = Number(7);
    memset(f.m_pData, 0xFF, 16);
    // Each U16 starts on a multiple of the 4-byte alignment as 07 00. The two bytes after each
    // element are zeroed instead of keeping the 0xFF.
    f.Fill(0, 16, BUFFER_U16, &seven, -1, true);
    EXPECT_EQ(Hex(f, 0, 16), "07000000070000000700000007000000");
    memset(f.m_pData, 0xFF, 16);
    // From offset 2 the first aligned element is at 4. Bytes 2 and 3 are zeroed as padding, and
    // bytes 0 and 1 keep their 0xFF.
    f.Fill(2, 14, BUFFER_U16, &seven, -1, true);
    EXPECT_EQ(Hex(f, 0, 8), "FFFF000007000000");

    // MD5 over a wrap buffer reads cyclically.
    Buffer_Standard ring(4, BUFFER_WRAP, 1);
    memcpy(ring.m_pData, "ABCD", 4);
    RValue d;
    SetUndefined(&d);
    // Offset 3 with length 6 over "ABCD" reads D, A, B, C, D, A, wrapping round twice; md5sum
    // prints the same digest as 32 hex characters first.
    ring.MD5(&d, 3, 6);
    const SubprocessResult md5 = RunSubprocess("md5sum", "DABCDA");
    EXPECT_EQ(Show(d), md5.output.substr(0, 32));
    ReleaseValue(&d);
}

// The plain forms of a wrap fill (u8 elements) and a wrap-to-wrap copy,
// byte by byte and lap by lap, as the reference for the lap skipping.
std::vector<uint8_t> NaiveWrapFill(std::vector<uint8_t> bytes, int alignment, int64_t o, int64_t s, uint8_t v,
                                   int stride)
{
    const int64_t n = static_cast<int64_t>(bytes.size());
    const int64_t end = o + s;
    int64_t c = o;
    while (c < end) {
        const int64_t start = c;
        bool wrote = false;
        if (c + 1 <= end && (stride > 0 || c % alignment == 0)) {
            bytes[c % n] = v;
            ++c;
            wrote = true;
        }
        // A positive stride steps from the element's start. Otherwise the position is rounded up
        // to the next multiple of the alignment.
        int64_t next = stride > 0 ? start + stride : (c + alignment - 1) / alignment * alignment;
        next = std::min(next, end);
        if (next > c) {
            for (; c < next; ++c)
                bytes[c % n] = 0;
        } else if (!wrote) {
            break;
        }
    }
    return bytes;
}

// Every mix of size, alignment and stride is filled with lengths of 10, 41 and 100, up to many
// laps of the ring. The result must match the byte-by-byte reference from the same starting
// contents.
TEST_F(BufferTest, SkippedLapsLeaveWhatTheFullWorkLeaves)
{
    const RValue v = Number(0xAB);
    for (int size : {3, 5, 7})
        for (int alignment : {1, 2, 4})
            for (int stride : {-1, 2, 3})
                for (int64_t length : {10, 41, 100}) {
                    Buffer_Standard ring(size, BUFFER_WRAP, alignment);
                    for (int i = 0; i < size; ++i)
                        ring.m_pData[i] = static_cast<uint8_t>(0x10 + i);
                    std::vector<uint8_t> before(ring.m_pData, ring.m_pData + size);
                    ring.Fill(1, static_cast<int32_t>(length), BUFFER_U8, &v, stride, true);
                    const std::vector<uint8_t> expected = NaiveWrapFill(before, alignment, 1, length, 0xAB, stride);
                    EXPECT_EQ(std::vector<uint8_t>(ring.m_pData, ring.m_pData + size), expected)
                        << size << " " << alignment << " " << stride << " " << length;
                }

    // Offset 2 of the 5-byte source is copied to offset 1 of a 3-byte ring, with counts past both
    // sizes. Later laps overwrite earlier ones, so for count 4 the ring holds 5, 1, 4 and the
    // returned position is (1+4)%3 = 2.
    uint8_t source[5] = {1, 2, 3, 4, 5};
    for (int count : {4, 9, 23}) {
        Buffer_Standard ring(3, BUFFER_WRAP, 1);
        const int32_t reached = CopyToBuffer(&ring, source, 5, 2, count, 1, false, true, true);
        uint8_t expected[3] = {0, 0, 0};
        for (int k = 0; k < count; ++k)
            expected[(1 + k) % 3] = source[(2 + k) % 5];
        EXPECT_EQ(reached, (1 + count) % 3) << count;
        EXPECT_EQ(std::vector<uint8_t>(ring.m_pData, ring.m_pData + 3), std::vector<uint8_t>(expected, expected + 3))
            << count;
    }
}

TEST_F(BufferTest, BuiltinsAgainstOutsideTools)
{
    const double b = Make(3, BUFFER_GROW, 1);
    for (char c : std::string("abc"))
        Call("buffer_write", {Number(b), Number(BUFFER_U8), Number(c)});
    // The CRC-32 of the three bytes "abc".
    EXPECT_EQ(Real("buffer_crc32", {Number(b), Number(0), Number(3)}), 3403398717.0);
    const double empty = Make(0, BUFFER_GROW, 1);
    EXPECT_EQ(Real("buffer_crc32", {Number(empty), Number(0), Number(-1)}), 4294967295.0);

    std::string data = "The quick brown fox jumps over the lazy dog, twice: the quick brown fox.";
    const double t = Make(0, BUFFER_GROW, 1);
    Call("buffer_write", {Number(t), Number(BUFFER_TEXT), Text(data.c_str())});
    // Calls a built-in and returns its result as text, releasing the value so that string results
    // do not leak.
    auto text = [&](const char* name, std::vector<RValue> args) {
        RValue r = Call(name, std::move(args));
        std::string s = Show(r);
        ReleaseValue(&r);
        return s;
    };
    // Digests cover the buffer's size (grown to 128 here), so the text's
    // length is given.
    const double n = static_cast<double>(data.size());
    EXPECT_EQ(text("buffer_md5", {Number(t), Number(0), Number(n)}),
              RunSubprocess("md5sum", data).output.substr(0, 32));
    EXPECT_EQ(text("buffer_sha1", {Number(t), Number(0), Number(n)}),
              RunSubprocess("sha1sum", data).output.substr(0, 40));
    const std::string b64 = text("buffer_base64_encode", {Number(t), Number(0), Number(-1)});
    // base64 -w0 prints the encoding without line breaks and echo adds the one newline, so the
    // built-in's text plus "\n" must match.
    EXPECT_EQ(b64 + "\n", RunSubprocess("base64 -w0; echo", data).output);
    // The decoded buffer, digested whole (length -1), must have the digest of the first n bytes of
    // the original.
    const double decoded = Real("buffer_base64_decode", {Text(b64.c_str())});
    EXPECT_EQ(text("buffer_md5", {Number(decoded), Number(0), Number(-1)}),
              text("buffer_md5", {Number(t), Number(0), Number(n)}));

    // Compress here, inflate with Python; deflate with Python, decompress here.
    const double z = Real("buffer_compress", {Number(t), Number(0), Number(-1)});
    ASSERT_GE(z, 0);
    IBuffer* zb = GetBuffer(static_cast<int32_t>(z));
    const std::string compressed(reinterpret_cast<char*>(zb->m_pData), static_cast<size_t>(zb->m_size));
    EXPECT_EQ(RunSubprocess("python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))'",
                            compressed).output,
              data);
    // Python compresses 500 copies of the text. Decompressing has to produce far more than its
    // input, and the result's size must be exactly 500 times the text.
    const SubprocessResult py = RunSubprocess(
        "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read() * 500))'", data);
    const double pz = Make(0, BUFFER_GROW, 1);
    IBuffer* pb = GetBuffer(static_cast<int32_t>(pz));
    // The Python output is written as bytes (element size 1, count = its length) into a fresh grow
    // buffer.
    pb->WriteBlock(py.output.data(), 1, static_cast<int32_t>(py.output.size()));
    const double inflated = Real("buffer_decompress", {Number(pz)});
    ASSERT_GE(inflated, 0);
    EXPECT_EQ(GetBuffer(static_cast<int32_t>(inflated))->m_size, static_cast<int32_t>(data.size() * 500));
    // Output past the largest buffer size is refused, not grown without end.
    const int32_t savedMax = g_BufferMaxSize;
    // A cap of 8192 is well below the 500 copies. Inflating then fails with the message and -1,
    // and the old cap is put back afterwards.
    g_BufferMaxSize = 8192;
    CaptureStdout capped;
    EXPECT_EQ(Real("buffer_decompress", {Number(pz)}), -1);
    EXPECT_NE(capped.Finish().find("inflate failed with error:"), std::string::npos);
    g_BufferMaxSize = savedMax;
    // Not a zlib stream: the message and -1.
    CaptureStdout capture;
    // t holds plain text, which is no zlib stream.
    EXPECT_EQ(Real("buffer_decompress", {Number(t)}), -1);
    EXPECT_NE(capture.Finish().find("inflate failed with error:"), std::string::npos);
}

TEST_F(BufferTest, SaveAndLoadInATemporarySaveArea)
{
    const std::string root = UseSaveArea();
    ASSERT_FALSE(root.empty());
    const double b = Make(0, BUFFER_GROW, 1);
    Call("buffer_write", {Number(b), Number(BUFFER_STRING), Text("saved bytes")});
    // A save answers 0 and a load answers the index of a new buffer with the saved bytes.
    EXPECT_EQ(Real("buffer_save", {Number(b), Text("out.bin")}), 0);
    const double l = Real("buffer_load", {Text("out.bin")});
    ASSERT_GE(l, 0);
    RValue s = Call("buffer_read", {Number(l), Number(BUFFER_STRING)});
    EXPECT_EQ(Show(s), "saved bytes");
    ReleaseValue(&s);

    CaptureStdout capture;
    EXPECT_EQ(Real("buffer_load", {Text("missing.bin")}), -1);
    // A write that cannot happen is reported: a directory stands in the way.
    RunSubprocess("mkdir -p '" + root + "/blocked.bin'");
    EXPECT_EQ(Real("buffer_save", {Number(b), Text("blocked.bin")}), -1);
    const std::string out = capture.Finish();
    EXPECT_NE(out.find("Failed to open file: missing.bin for buffer_load()"), std::string::npos);
    EXPECT_NE(out.find("buffer_save"), std::string::npos);
}

TEST_F(BufferTest, TableHandlesAndErrors)
{
    // Deleting index 0 frees its slot, and the next create reuses it.
    EXPECT_EQ(Make(4, BUFFER_FIXED, 1), 0);
    Call("buffer_delete", {Number(0)});
    EXPECT_EQ(Make(4, BUFFER_FIXED, 1), 0);
    // 32 more creates make 33 buffers in a table of capacity 64.
    for (int i = 1; i < 33; ++i)
        Make(1, BUFFER_FIXED, 1);
    int32_t highest = 0, capacity = 0;
    EXPECT_EQ(CountBuffers(&highest, &capacity), 33);
    EXPECT_EQ(capacity, 64);

    std::string error;
    RValue r = Call("buffer_create", {Number(16), Number(7), Number(1)}, &error);
    EXPECT_EQ(r.val, -1.0);
    EXPECT_EQ(error, "Unknown buffer type, should be one of buffer_fixed, buffer_grow, buffer_wrap, buffer_fast, "
                     "buffer_vbuffer");
    // The failed create with unknown kind 7 added no entry; the count is still 33.
    EXPECT_EQ(CountBuffers(nullptr, nullptr), 33);
    EXPECT_EQ(Error("buffer_create", {Number(16), Number(0), Number(0)}), "buffer_create: Illegal alignment size 0");
    EXPECT_EQ(Error("buffer_create", {Number(-1), Number(0), Number(1)}), "buffer_create: Illegal size -1");
    EXPECT_EQ(Error("buffer_tell", {Number(500)}), "Illegal Buffer Index 500");

    const double f = Make(2, BUFFER_FIXED, 1);
    // A U32 needs 4 bytes but the fixed buffer has 2.
    EXPECT_EQ(Error("buffer_read", {Number(f), Number(BUFFER_U32)}),
              "Attempting to read from outside the buffer, returning 0");
    // The write moves the 1-byte fast buffer's position to its end. A read there gives the real 0,
    // and after seeking back to 0 it gives the 9.
    const double fast = Make(1, BUFFER_FAST, 1);
    Call("buffer_write", {Number(fast), Number(BUFFER_U8), Number(9)});
    RValue zero = Call("buffer_read", {Number(fast), Number(BUFFER_U8)});
    EXPECT_EQ(zero.kind, VALUE_REAL);
    EXPECT_EQ(zero.val, 0.0);
    Call("buffer_seek", {Number(fast), Number(0), Number(0)});
    RValue nine = Call("buffer_read", {Number(fast), Number(BUFFER_U8)});
    EXPECT_EQ(nine.kind, VALUE_REAL);
    EXPECT_EQ(nine.val, 9.0);

    // A negative peek offset gives undefined, not a number.
    RValue peek = Call("buffer_peek", {Number(f), Number(-1), Number(BUFFER_U8)});
    EXPECT_EQ(ValueKind(peek), VALUE_UNDEFINED);
    EXPECT_EQ(Real("buffer_get_type", {script_test::Kind(VALUE_ARRAY)}), -1);
    EXPECT_EQ(Error("buffer_get_surface", {Number(f), Number(3), Number(0)}), "surface does not exist 3");
    EXPECT_EQ(Error("buffer_create_from_vertex_buffer", {Number(0), Number(0), Number(1)}),
              "buffer_create_from_vertex_buffer: Specified vertex buffer doesn't exist.");
    EXPECT_EQ(Error("buffer_resize", {Number(f), Number(-4)}), "buffer_resize: Illegal size -4");

    // Compressing a fast buffer gives a fast buffer positioned at its end.
    const double fz = Real("buffer_compress", {Number(fast), Number(0), Number(-1)});
    IBuffer* fb = GetBuffer(static_cast<int32_t>(fz));
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->m_kind, BUFFER_FAST);
    EXPECT_EQ(fb->m_position, fb->m_size);
}

TEST_F(BufferTest, BoundsNearTheLimitsAndEmptyWrapBuffers)
{
    // Positions near 2^31 are refused, not wrapped round.
    Buffer_Standard grow(4, BUFFER_GROW, 1);
    // Eight bytes from INT32_MAX-2 would pass INT32_MAX, so the write is refused with -2.
    grow.Seek(0, INT32_MAX - 2);
    const RValue v = Number(1);
    EXPECT_EQ(grow.Write(BUFFER_F64, &v), -2);
    // A relative seek by INT32_MAX stops at INT32_MAX instead of overflowing to a negative
    // position.
    EXPECT_EQ(grow.Seek(1, INT32_MAX), INT32_MAX);
    Buffer_Standard fixed(4, BUFFER_FIXED, 1);
    fixed.Seek(0, INT32_MAX);
    EXPECT_EQ(fixed.Write(BUFFER_U32, &v), -2);

    // A wrap buffer of size 0 answers at once.
    Buffer_Standard empty(0, BUFFER_WRAP, 4);
    RValue out;
    SetUndefined(&out);
    EXPECT_EQ(empty.Write(BUFFER_U32, &v), -2);
    EXPECT_EQ(empty.Read(BUFFER_U32, &out), -1);
    EXPECT_EQ(empty.Seek(1, 5), 0);
    empty.Poke(3, BUFFER_U8, &v);
    empty.Peek(3, BUFFER_U8, &out);
    EXPECT_EQ(empty.WriteBlock("ab", 1, 2), 0);

    // Going round many times costs one lap per fill.
    Buffer_Standard ring(3, BUFFER_WRAP, 2);
    // A fill of INT32_MAX bytes into a 3-byte ring leaves the used size at 3. A negative resize is
    // refused.
    ring.Fill(0, INT32_MAX, BUFFER_U8, &v, -1, true);
    EXPECT_EQ(ring.m_usedSize, 3);
    EXPECT_FALSE(ring.Resize(-1));
}

} // namespace
