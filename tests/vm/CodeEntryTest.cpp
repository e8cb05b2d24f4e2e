// Code entries and code buffers: building an entry from either CODE layout,
// the table of entries, the per-buffer handler and index tables with their
// fast paths, the cache that shares them, the write buffer and the text
// builder.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "vm/Code_Main_Text.h"
#include "vm/VMTestSupport.h"

namespace vm_test {
namespace {

class CodeEntryTest : public VMTest {
protected:
    void TearDown() override
    {
        CodeEntries_Clear();
        g_CodeDebugInfo = VMCodeDebugInfo{};
        g_VMSpecialHandlers = VMSpecialHandlers{};
        VMTest::TearDown();
    }
};

TEST_F(CodeEntryTest, EntriesFromTheNewerLayout)
{
    static const char source[] = "x = 1;";
    static const uint32_t lineTable[] = {3, 7, 7, 8};
    g_CodeDebugInfo.sourceText = [](int32_t index) { return index == 1 ? source : nullptr; };
    g_CodeDebugInfo.lineTable = [](int32_t index) {
        return index == 1 ? reinterpret_cast<const uint8_t*>(lineTable) : nullptr;
    };
    const int32_t before = g_TotalCodeBlocks;
    std::vector<CCode*> entries = Load({
        {"ksl_Object_obj_Create_0", "push.i.i 1\npopz.i\n", 3, 2, 0, 0},
        {"ksl_Script_f", "push.d 1.5\npopz.d\n", 65535, 8191, 7, 12},
    });
    EXPECT_EQ(g_TotalCodeBlocks, before + 2);
    EXPECT_EQ(g_pFirstCode, entries[1]);  // newest first

    CCode* first = entries[0];
    EXPECT_STREQ(first->m_pName, "ksl_Object_obj_Create_0");
    EXPECT_EQ(first->m_kind, 1);
    EXPECT_EQ(first->m_index, 0);
    EXPECT_EQ(first->m_localsCount, 3);
    EXPECT_EQ(first->m_argCount, 2);
    EXPECT_EQ(first->m_flags, 0u);
    ASSERT_NE(first->m_pCode, nullptr);
    EXPECT_EQ(first->m_pCode->m_size, 8);
    EXPECT_EQ(first->m_pCode->m_locals, 3u);
    EXPECT_EQ(first->m_pCode->m_argField, 2);
    EXPECT_EQ(first->m_pLineInfo, nullptr);

    // 13 bits of argument count, the top three bits as flags 0-2.
    CCode* second = entries[1];
    EXPECT_EQ(second->m_localsCount, 65535);
    EXPECT_EQ(second->m_argCount, 8191);
    EXPECT_EQ(second->m_flags, 7u);
    EXPECT_EQ(second->m_startOffset, 12);
    EXPECT_EQ(second->m_pCode->m_argField, 0xFFFF);
    EXPECT_STREQ(second->GetSourceText(), source);
    ASSERT_NE(second->m_pLineInfo, nullptr);
    EXPECT_EQ(second->m_pLineInfo->m_size, 12);
    EXPECT_EQ(second->m_pLineInfo->m_pCode, reinterpret_cast<const uint8_t*>(lineTable + 1));

    // Bit 31 of the index marks a constructor; an index outside the chunk
    // gives an entry without code.
    CCode constructor(int32_t(0x80000001u), 0);
    EXPECT_EQ(constructor.m_index, 1);
    EXPECT_EQ(constructor.m_flags, 0x80000007u);
    CCode outside(2, 5);
    EXPECT_EQ(outside.m_pCode, nullptr);
    EXPECT_EQ(outside.m_pName, nullptr);
    EXPECT_STREQ(outside.GetSourceText(), "");
    EXPECT_EQ(outside.m_kind, 6);
    EXPECT_EQ(g_TotalCodeBlocks, before + 4);

    // An unlisted entry leaves the list alone when it goes.
    auto* unlisted = new CCode(0, 0);
    unlisted->m_unlisted = 1;
    EXPECT_EQ(g_TotalCodeBlocks, before + 5);
    g_pFirstCode = unlisted->m_pNext;
    --g_TotalCodeBlocks;
    delete unlisted;
    EXPECT_EQ(g_TotalCodeBlocks, before + 4);
}

TEST_F(CodeEntryTest, OlderLayoutHasNoCountsOrStartOffset)
{
    // Whatever the code's first word holds, an older-format entry reports
    // argument count 0, locals count 0, start offset 0 and no flags.
    std::vector<CCode*> entries = Load({{"ksl_Script_old", ".word 0xFFFFFFFF\npush.i.i 1\n", 9, 9, 7, 4}}, false);
    CCode* code = entries[0];
    EXPECT_STREQ(code->m_pName, "ksl_Script_old");
    EXPECT_EQ(code->m_argCount, 0);
    EXPECT_EQ(code->m_localsCount, 0);
    EXPECT_EQ(code->m_startOffset, 0);
    EXPECT_EQ(code->m_flags, 0u);
    ASSERT_NE(code->m_pCode, nullptr);
    EXPECT_EQ(code->m_pCode->m_size, 8);
    EXPECT_EQ(code->m_pCode->m_locals, 0u);
    EXPECT_EQ(code->m_pCode->m_argField, 0);
    uint32_t w;
    memcpy(&w, code->m_pCode->m_pCode, 4);
    EXPECT_EQ(w, 0xFFFFFFFFu);  // the code follows the length word
}

TEST_F(CodeEntryTest, AnEntryPointingOutsideTheFileGetsNoCode)
{
    // A record whose code offset or length leaves the file is never read
    // outside it.
    std::vector<CCode*> entries = Load({{"ksl_Script_a", "push.i.i 1\n"}});
    (void)entries;
    std::vector<uint8_t>& bytes = Image().Bytes();
    uint32_t record;
    memcpy(&record, bytes.data() + 8, 4);
    Put32(bytes, record + 4, 0x7FFFFFF0u);  // length
    CCode tooLong(0, 0);
    EXPECT_EQ(tooLong.m_pCode, nullptr);
    Put32(bytes, record + 4, 4);
    Put32(bytes, record + 12, 0x80000000u);  // relative offset far before the file
    CCode before(0, 0);
    EXPECT_EQ(before.m_pCode, nullptr);
    Put32(bytes, 8, uint32_t(bytes.size()));  // the record itself outside
    CCode noRecord(0, 0);
    EXPECT_EQ(noRecord.m_pCode, nullptr);
    EXPECT_EQ(noRecord.m_pName, nullptr);
}

TEST_F(CodeEntryTest, TheTableOfEntriesGrows)
{
    Load({{"a", "push.i.i 1\n"}, {"b", "push.i.i 2\n"}, {"c", "push.i.i 3\n"}, {"d", "push.i.i 4\n"}});
    // The first growth takes the number of CODE entries, then 3/2 of it.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(AddCodeEntry(i == 5 ? -1 : i % 4, 0), i);
    EXPECT_EQ(CodeEntryCount(), 7);
    EXPECT_STREQ(GetCodeEntry(3)->m_pName, "d");
    EXPECT_STREQ(GetCodeEntry(4)->m_pName, "a");
    EXPECT_EQ(GetCodeEntry(5), nullptr);  // -1: a null slot
    EXPECT_EQ(GetCodeEntry(7), nullptr);  // the count itself
    EXPECT_EQ(GetCodeEntry(-1), nullptr);
    CodeEntries_Clear();
    EXPECT_EQ(CodeEntryCount(), 0);

    // Without a CODE chunk there is nothing to size the table by: nothing is
    // added.
    g_CodeChunk = VMCodeChunk{};
    EXPECT_EQ(AddCodeEntry(0, 0), 0);
    EXPECT_EQ(CodeEntryCount(), 0);
}

// ---- handler and index tables ------------------------------------------------------------------------

uint8_t* MarkerPopLocal(uint32_t, uint8_t* sp, const uint8_t*, VMRunContext*) { return sp; }
uint8_t* MarkerBuiltin(uint32_t, uint8_t* sp, const uint8_t*, VMRunContext*) { return sp; }
uint8_t* MarkerScript(uint32_t, uint8_t* sp, const uint8_t*, VMRunContext*) { return sp; }

TEST_F(CodeEntryTest, TablesOfOneInstructionWithAnEightByteOperand)
{
    CCode* code = Load("push.d 2.5\n");
    VMBuffer* buffer = code->m_pCode;
    ASSERT_EQ(buffer->m_size, 12);
    buffer->PrepareHandlers();
    EXPECT_EQ(buffer->m_pIndex[0], 0);
    EXPECT_EQ(buffer->m_pIndex[1], -1);
    EXPECT_EQ(buffer->m_pIndex[2], -1);
    EXPECT_EQ(buffer->m_pIndex[3], 0);
    EXPECT_EQ(buffer->m_pHandlers[0], &PushVariable);
    EXPECT_EQ(buffer->m_pHandlers[1], nullptr);
}

TEST_F(CodeEntryTest, FastPathsAreChosenOncePerInstruction)
{
    g_VMSpecialHandlers.popLocalFast = MarkerPopLocal;
    g_VMSpecialHandlers.callBuiltinDirect = MarkerBuiltin;
    g_VMSpecialHandlers.callScriptDirect = MarkerScript;
    struct Row {
        const char* line;
        VMHandler handler;
    } rows[] = {
        {"conv.i.v", DoConvIntToValue},
        {"conv.i.v 2", DoConv},                           // a conversion mode
        {"conv.v.i", DoConv},
        {"pop.v.v local $#3$", MarkerPopLocal},           // 0x4555FFF9 with an operand
        {".word 0x0555FFF9", g_VMOpcodeHandlers[VMH_POP]},  // the same low bits, no operand
        {"pop.v.v self $#3$", g_VMOpcodeHandlers[VMH_POP]},
        {"call.i 99999 0", MarkerBuiltin},
        {"call.i 0 0", MarkerBuiltin},
        {"call.i 100000 0", MarkerScript},
        {"call.i 499998 0", MarkerScript},
        {"call.i 499999 0", g_VMOpcodeHandlers[VMH_CALL]},  // the script index on the stack
        {"call.i 500000 0", g_VMOpcodeHandlers[VMH_CALL]},  // extension function 0
        {"call.i 500001 0", g_VMOpcodeHandlers[VMH_CALL]},
        {"call.i -1 0", MarkerBuiltin},
        {"call.v 1", g_VMOpcodeHandlers[VMH_CALL]},
        {"add.i.i", DoAdd},
        {"bt 0", DoBranchTrue},
        {"break 0", DoPopNullThenBreak},
    };
    std::string text;
    for (const Row& row : rows)
        text += std::string(row.line) + "\n";
    CCode* code = Load(text);
    code->m_pCode->PrepareHandlers();
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i)
        EXPECT_EQ(code->m_pCode->m_pHandlers[i], rows[i].handler) << rows[i].line;
    EXPECT_EQ(code->m_pCode->m_pHandlers[sizeof rows / sizeof rows[0]], nullptr);
}

TEST_F(CodeEntryTest, EntriesOverOneCodeBlockShareTablesAndOutliveEachOther)
{
    // A script and a function defined inside it: two entries over the same
    // code (here: the same index twice).
    Load({{"ksl_Script_outer", "push.i.i 2\npush.i.i 3\nmul.i.i\nconv.i.v\n"}});
    const int32_t cached = VMBuffer_HandlerCacheCount();
    auto first = std::make_unique<CCode>(0, 0);
    auto second = std::make_unique<CCode>(0, 0);
    first->m_pCode->PrepareHandlers();
    EXPECT_EQ(VMBuffer_HandlerCacheCount(), cached + 1);
    const MemoryStatsT statsBefore = MemoryManager_GetStats();
    second->m_pCode->PrepareHandlers();
    const MemoryStatsT statsAfter = MemoryManager_GetStats();
    EXPECT_EQ(statsAfter.blockCount, statsBefore.blockCount);  // nothing allocated
    EXPECT_EQ(second->m_pCode->m_pHandlers, first->m_pCode->m_pHandlers);
    EXPECT_EQ(second->m_pCode->m_pIndex, first->m_pCode->m_pIndex);

    // The first entry goes; the second still runs on the shared tables.
    first.reset();
    EXPECT_EQ(Run(second.get()).val, 6.0);
    EXPECT_EQ(VMBuffer_HandlerCacheCount(), cached + 1);
    second.reset();
    EXPECT_EQ(VMBuffer_HandlerCacheCount(), cached);

    // A buffer prepared after both went builds fresh tables.
    CCode third(0, 0);
    EXPECT_EQ(Run(&third).val, 6.0);
}

TEST_F(CodeEntryTest, TheCacheComparesTheCodeAddressItself)
{
    // Two code blocks whose addresses differ only above bit 31 hash alike;
    // they must not share tables.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    uint8_t* low = nullptr;
    uint8_t* high = nullptr;
    for (uintptr_t base = uintptr_t(0x200000000000ull); base < uintptr_t(0x200100000000ull) && high == nullptr;
         base += 0x10000000ull) {
        void* a = mmap(reinterpret_cast<void*>(base), page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (a == MAP_FAILED)
            continue;
        void* b = mmap(reinterpret_cast<void*>(base + 0x100000000ull), page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (b == MAP_FAILED || b != reinterpret_cast<void*>(base + 0x100000000ull)) {
            munmap(a, page);
            if (b != MAP_FAILED)
                munmap(b, page);
            continue;
        }
        low = static_cast<uint8_t*>(a);
        high = static_cast<uint8_t*>(b);
    }
    if (high == nullptr)
        GTEST_SKIP() << "no two pages 4 GiB apart could be mapped";
    const uint32_t add = 0x0C220000u;  // add.i.i
    const uint32_t sub = 0x0D220000u;  // sub.i.i
    memcpy(low, &add, 4);
    memcpy(high, &sub, 4);
    {
        VMBuffer a(low, 4);
        VMBuffer b(high, 4);
        a.PrepareHandlers();
        b.PrepareHandlers();
        EXPECT_NE(a.m_pHandlers, b.m_pHandlers);
        EXPECT_EQ(a.m_pHandlers[0], &DoAdd);
        EXPECT_EQ(b.m_pHandlers[0], &DoSub);
        // A buffer over the same address but another size keeps its own.
        memcpy(low + 4, &sub, 4);
        VMBuffer longer(low, 8);
        longer.PrepareHandlers();
        EXPECT_NE(longer.m_pHandlers, a.m_pHandlers);
        EXPECT_EQ(longer.m_pHandlers[1], &DoSub);
    }
    munmap(low, page);
    munmap(high, page);
}

TEST_F(CodeEntryTest, TheCacheGrowsAndForgetsFreedTables)
{
    const int32_t cached = VMBuffer_HandlerCacheCount();
    std::vector<uint32_t> words(200, 0x0C220000u);
    std::vector<std::unique_ptr<VMBuffer>> buffers;
    for (size_t i = 0; i < words.size(); ++i) {
        buffers.push_back(std::make_unique<VMBuffer>(reinterpret_cast<uint8_t*>(&words[i]), 4));
        buffers.back()->PrepareHandlers();
    }
    EXPECT_EQ(VMBuffer_HandlerCacheCount(), cached + 200);
    for (size_t i = 0; i < buffers.size(); i += 2)
        buffers[i].reset();
    EXPECT_EQ(VMBuffer_HandlerCacheCount(), cached + 100);
    for (size_t i = 1; i < buffers.size(); i += 2) {
        VMBuffer again(reinterpret_cast<uint8_t*>(&words[i]), 4);
        again.PrepareHandlers();
        EXPECT_EQ(again.m_pHandlers, buffers[i]->m_pHandlers);
    }
    buffers.clear();
    EXPECT_EQ(VMBuffer_HandlerCacheCount(), cached);
}

TEST_F(CodeEntryTest, TablesOfCodeUnderABreakpointDescribeTheRealInstruction)
{
    CCode* code = Load("push.d 2.5\nadd.d.d\n");
    uint8_t* bytes = code->m_pCode->m_pCode;
    VMBreakpoint& record = g_VMBreakpoints[3];
    memcpy(&record.savedWord, bytes, 4);
    record.address = reinterpret_cast<intptr_t>(bytes);
    Debug_SetBreakpoints();
    code->m_pCode->PrepareHandlers();
    Debug_RestoreBreakpoints();
    record = VMBreakpoint{0, -1, 0, nullptr};
    EXPECT_EQ(code->m_pCode->m_pIndex[3], 1);  // the operand was stepped over
    EXPECT_EQ(code->m_pCode->m_pHandlers[0], &PushVariable);
    EXPECT_EQ(code->m_pCode->m_pHandlers[1], &DoAdd);
}

TEST_F(CodeEntryTest, StaticsAreMadeOnce)
{
    static VXObjectBase* prototype = nullptr;
    prototype = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    g_VMHooks.objectPrototype = [] { return prototype; };
    CCode* code = Load("push.i.i 1\n");
    EXPECT_EQ(code->m_pStatics, nullptr);
    VXObjectBase* statics = code->GetStatics();
    ASSERT_NE(statics, nullptr);
    EXPECT_EQ(code->GetStatics(), statics);
    EXPECT_STREQ(statics->m_class, "[[Method]]");
    EXPECT_EQ(statics->m_prototype, prototype);
    EXPECT_NE(statics->m_flags & 1u, 0u);
}

// ---- the write buffer and the text builder -------------------------------------------------------------

// Tables prepared for a write buffer describe the code written so far: a
// later write drops them, and the next preparation covers every word.
TEST(VMWriteBufferTest, AWriteAfterPreparingDropsTheTables)
{
    VMWriteBuffer buffer(8);
    const uint32_t words[] = {0, 0};
    buffer.Write(words, 2);
    buffer.PrepareHandlers();
    ASSERT_NE(buffer.m_pHandlers, nullptr);
    buffer.Write(words, 2);  // the block moves: 8 -> 16 bytes
    EXPECT_EQ(buffer.m_pHandlers, nullptr);
    EXPECT_EQ(buffer.m_pStream, nullptr);
    EXPECT_EQ(buffer.m_pIndex, nullptr);
    buffer.PrepareHandlers();
    ASSERT_NE(buffer.m_pHandlers, nullptr);
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(buffer.m_pHandlers[i], nullptr) << i;
    EXPECT_EQ(buffer.m_pHandlers[4], nullptr);
    EXPECT_EQ(buffer.m_pIndex[3], 3);
}

TEST(VMWriteBufferTest, AppendsDoubleTheCapacityAndKeepTheWords)
{
    VMWriteBuffer buffer(8);
    buffer.WriteInt(-1);
    buffer.WriteBool(true);
    EXPECT_EQ(buffer.m_capacity, 8);
    buffer.WriteDouble(2.5);  // 16 bytes needed: 8 -> 16
    EXPECT_EQ(buffer.m_capacity, 16);
    buffer.WriteFloat(1.5f);  // 20: 16 -> 32
    buffer.WriteInt64(int64_t(1) << 40);
    const uint32_t words[] = {1, 2, 3, 4, 5, 6};
    buffer.Write(words, 6);  // 52: 32 -> 64
    EXPECT_EQ(buffer.m_capacity, 64);
    EXPECT_EQ(buffer.m_writePosition, 52);
    EXPECT_EQ(buffer.m_size, 52);
    const uint8_t* b = buffer.m_pCode;
    int32_t i;
    double d;
    float f;
    int64_t l;
    memcpy(&i, b, 4);
    EXPECT_EQ(i, -1);
    memcpy(&i, b + 4, 4);
    EXPECT_EQ(i, 1);
    memcpy(&d, b + 8, 8);
    EXPECT_EQ(d, 2.5);
    memcpy(&f, b + 16, 4);
    EXPECT_EQ(f, 1.5f);
    memcpy(&l, b + 20, 8);
    EXPECT_EQ(l, int64_t(1) << 40);
    memcpy(&i, b + 48, 4);
    EXPECT_EQ(i, 6);
}

TEST(StringBuilderTest, GrowsToThreeHalvesOfWhatIsNeeded)
{
    StringBuilder text;
    EXPECT_STREQ(text.Text(), "");
    text.Append("abc");  // capacity 0: (3 + 1) * 3 / 2
    EXPECT_EQ(text.Capacity(), 6);
    text.Append("de");   // 2 >= 6 - 1 - 3: 6 * 3 / 2
    EXPECT_EQ(text.Capacity(), 9);
    text.Append("0123456789");  // 9 * 3 / 2 = 13 is too small: (5 + 10 + 1) * 3 / 2
    EXPECT_EQ(text.Capacity(), 24);
    text.AppendInt(-2147483647 - 1);
    EXPECT_STREQ(text.Text(), "abcde0123456789-2147483648");
    EXPECT_EQ(text.Length(), 26);
    text.Append(nullptr);
    text.Append("", 0);
    EXPECT_EQ(text.Length(), 26);
}

} // namespace
} // namespace vm_test
