// Native extensions: the EXTN reader and lookups, binding real shared
// libraries from a temporary bundle, external calls checked against libffi
// calling the same functions, init and final functions, the extension
// built-ins, the container functions, and where native code may come from.
#include <ffi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "foundation/LoadSave.h"
#include "foundation/Support_Random.h"
#include "script/Code_Array.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "support/CaptureStdout.h"
#include "vm/Code_Function.h"
#include "vm/Extension_Builtins.h"
#include "vm/Extension_DataStructures.h"
#include "vm/Extension_Interface.h"
#include "vm/Extension_Libraries.h"
#include "vm/Extension_Packages.h"
#include "vm/Extension_Seams.h"
#include "vm/ExtensionTestSupport.h"
#include "vm/GameFileTestSupport.h"

namespace {

using ext_test::State;
using ext_test::TempBundle;
using game_test::Build;
using game_test::ChunkPayload;

// Fixture for every test below: each test gets a new temporary bundle and freshly reset seams with
// the hooks installed, and teardown undoes this in reverse. Extension state is cleared first, then
// the handle opened by Library() is closed, and the bundle that library was loaded from is removed
// last.
class ExtensionTest : public game_test::ScriptTableFixture {
protected:
    void SetUp() override
    {
        // The base fixture's script tables must be ready before any extension code runs.
        ScriptTableFixture::SetUp();
        // A fresh bundle per test, so libraries and links copied in by one test cannot be found by
        // another.
        bundle_ = std::make_unique<TempBundle>();
        // Seams go back to their defaults before the hooks are installed over them, so a hook
        // replaced by an earlier test does not leak in.
        Extension_ResetSeams();
        Extension_InstallHooks();
    }
    void TearDown() override
    {
        Extension_Reset();
        Extension_ResetSeams();
        // library_ is only set once Library() has been called, so tests that never read library
        // state close nothing here.
        if (library_ != nullptr)
            dlclose(library_);
        bundle_.reset();
        ScriptTableFixture::TearDown();
    }

    // Reads the EXTN chunk of a built game as the header pass does, then
    // binds; the console text goes to *console when given.
    bool Load(const std::string& text, std::string* console = nullptr)
    {
        // ChunkPayload gives the offset of the chunk's payload within the whole file, or 0 when
        // the built game has no EXTN chunk.
        file_ = Build(text);
        const size_t at = ChunkPayload(file_, "EXTN");
        if (at == 0)
            return false;
        CaptureStdout capture;
        // The payload size is the 32-bit word just before the payload. The whole file is passed as
        // well because offsets inside the chunk are positions in the file, not in the chunk.
        const bool ok = EXTN_Load(file_.data() + at, game_test::U32(file_, at - 4), file_.data(), file_.size());
        // Binding happens only after a successful read, so a damaged chunk never reaches the
        // library loader.
        if (ok)
            Extension_BindLibraries();
        // Capture is finished on both paths so stdout is always restored before returning.
        const std::string out = capture.Finish();
        if (console != nullptr)
            *console = out;
        return ok;
    }

    // Binds a package naming the test library, so its initialise entry
    // keeps the interface table its built-in-signature functions call.
    void Initialise() { ASSERT_TRUE(Load("extension \"init\"\n    file \"exttest.so\"\nend\n")); }

    // Opens the library from the bundle on first use and caches the handle. That handle stays open
    // even when extension code frees its own, so library state can still be read.
    void* Library()
    {
        if (library_ == nullptr)
            library_ = ext_test::TestLibrary(*bundle_);
        return library_;
    }
    // Looks up a no-argument int function by name in the library and returns its value; State<T>
    // resolves the symbol as type T.
    int Counter(const char* name) { return State<int (*)()>(Library(), name)(); }

    // Builds a string value from s; every caller releases it with ReleaseValue once done.
    static RValue Text(const char* s)
    {
        RValue v;
        MakeStringValue(&v, s);
        return v;
    }

    std::unique_ptr<TempBundle> bundle_;
    std::vector<uint8_t> file_;
    void* library_ = nullptr;
};

// ---- the reader -----------------------------------------------------------------------------

TEST_F(ExtensionTest, ReaderKeepsNullSlotsArgumentCountsAndTheEarlierPackage)
{
    // A fixed seed makes the random draws made while reading packages repeatable for the check at
    // the end.
    Random_SetSeed(1234);
    ASSERT_TRUE(Load("extension-empty\n"
                     "extension \"first\" version \"1.0\"\n"
                     "    file \"none.so\"\n"
                     "        func shared 3 symbol \"x\" args real\n"
                     "        func wide 4 symbol \"y\" args real real real real real real real real real real real"
                     " real real real real text real\n"
                     "        func huge 5000000 symbol \"z\"\n"
                     "end\n"
                     "extension \"second\" tag \"VexelGames\"\n"
                     "    file \"none2.so\"\n"
                     "        func shared 9 symbol \"x\" args real real\n"
                     "        func only_second 10\n"
                     "end\n"));
    // extension-empty leaves slot 0 null, and with "first" and "second" that makes three slots.
    ASSERT_EQ(g_ExtensionCount, 3);
    EXPECT_EQ(Extension_Package(0), nullptr);
    EXPECT_EQ(Extension_FindPackage("first"), 1);
    // The reserved tag is listed and found, never bound.
    EXPECT_EQ(Extension_FindPackage("second"), 2);
    // The highest id recorded is 4, so the ids of the reserved-tag package, 9 and 10, are not in
    // the per-id tables and have no kind.
    EXPECT_EQ(Extension_FunctionKind(10), -1);
    // An id too large for the per-id tables is left unbound, not allocated for.
    EXPECT_EQ(Extension_HighestId(), 4);
    EXPECT_EQ(Extension_FunctionKind(5000000), -1);

    // "shared" is declared in both packages; lookup by name gives the first package's id 3 and its
    // one argument, while id 9 still names the second package's copy.
    EXPECT_EQ(Extension_FindFunctionId("shared"), 3);
    EXPECT_EQ(Extension_GetArgCount(3), 1);
    EXPECT_EQ(Extension_FindFunctionId("only_second"), 10);
    EXPECT_EQ(Extension_FindFunctionId("nothing"), -1);
    // An id nobody declared answers -100 for its argument count rather than a real count.
    EXPECT_EQ(Extension_GetArgCount(77), -100);
    EXPECT_STREQ(Extension_FunctionNameById(9), "shared");

    // 17 declared arguments: 16 types kept, the count kept, never bound.
    const CExtensionFunction* wide = Extension_Package(1)->FunctionByName("wide");
    ASSERT_NE(wide, nullptr);
    // Only 16 argument types fit in argTypes, so index 15 is the last stored one (the text).
    // ArgType(16) answers real for the position beyond storage.
    EXPECT_EQ(wide->argc, 17);
    EXPECT_EQ(wide->argTypes[15], EXTENSION_TYPE_TEXT);
    EXPECT_EQ(wide->ArgType(16), EXTENSION_TYPE_REAL);
    // Kind 0 with no library index: the function is known but was left unbound.
    EXPECT_EQ(Extension_FunctionKind(4), 0);
    EXPECT_EQ(Extension_LibraryFunctionIndex(4), -1);

    // One random number per package made (two here), then the reader's tag.
    Random_SetSeed(1234);
    // These two draws stand for the two packages the load below makes, so the next number must
    // match what the reader leaves behind.
    Random_Int(999);
    Random_Int(999);
    const uint32_t next = Random_Next();
    Random_SetSeed(1234);
    ASSERT_TRUE(Load("extension-empty\nextension \"a\"\nend\nextension \"b\"\nend\n"));
    EXPECT_EQ(Random_Next(), next);
    // Package "a" declares no tag, so the tag it keeps is null.
    EXPECT_EQ(Extension_Package(1)->tag, nullptr);  // the reader's own (absent) tag
}

TEST_F(ExtensionTest, DamagedChunksAreLoadErrorsNotReads)
{
    // One package with one file, one function and one option, so every field walked below exists
    // exactly once.
    file_ = Build("extension \"e\" version \"1\"\n    file \"f.so\"\n        func g 1 symbol \"g\" args real\n"
                  "    option \"o\" real \"1\"\nend\n");
    const size_t at = ChunkPayload(file_, "EXTN");
    const uint32_t size = game_test::U32(file_, at - 4);
    // The word after the package count is the first package's offset in the file. Each further
    // offset is read from the record the previous one pointed at.
    const uint32_t package = game_test::U32(file_, at + 4);
    const uint32_t fileList = game_test::U32(file_, package + 16);
    // A file list starts with its count, and the first file record's offset follows it.
    const uint32_t fileRecord = game_test::U32(file_, fileList + 4);
    const uint32_t function = game_test::U32(file_, fileRecord + 20);
    // Each case overwrites one 32-bit word with a count or offset that cannot fit the file. The
    // read must fail and leave no packages behind.
    struct Case {
        const char* name;
        size_t offset;
        uint32_t value;
    } cases[] = {
        {"package count", at, 0x40000000},
        {"package offset", at + 4, 0xFFFFFFF0},
        {"name text", package + 4, uint32_t(file_.size())},
        {"file list", package + 16, 0},
        {"file count", fileList, 0x7FFFFFFF},
        {"argument count", function + 20, 0x3FFFFFFF},
        {"option list", package + 20, uint32_t(file_.size() - 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case, so each load sees exactly one damaged field.
        std::vector<uint8_t> damaged = file_;
        game_test::Put(damaged, c.offset, c.value);
        CaptureStdout capture;
        EXPECT_FALSE(EXTN_Load(damaged.data() + at, size, damaged.data(), damaged.size()));
        capture.Finish();
        EXPECT_EQ(g_ExtensionCount, 0);
    }
}

// ---- binding --------------------------------------------------------------------------------

TEST_F(ExtensionTest, BindingRecordsInitialiseEntriesAndRefusals)
{
    std::string console;
    // exttest.so is named by two files, and a script file with an init entry sits between them.
    ASSERT_TRUE(Load("extension \"e\"\n"
                     "    file \"exttest.so\"\n"
                     "        func twice 0 symbol \"sig_11\" args real\n"
                     "        func five 1 symbol \"num_5\" args real real real real text\n"
                     "        func builtin 2 symbol \"ext_builtin\" args real\n"
                     "        func missing 3 symbol \"no_such_symbol\"\n"
                     "    file \"scripts.ksl_x\" init \"ext_init\"\n"
                     "        func scripted 4 symbol \"sig_11\" args real\n"
                     "    file \"exttest.so\"\n"
                     "        func again 5 symbol \"sig_11\" args real\n"
                     "end\n",
                     &console));
    // One library named by two files: its initialise entry ran twice, each
    // time with a table of 800 bytes whose slot 31 is null.
    EXPECT_EQ(Counter("ext_state_initialise_calls"), 2);
    // The library records the size of the interface table it was given; 800 bytes is 100 pointer
    // slots on a 64-bit platform.
    EXPECT_EQ(State<unsigned long (*)()>(Library(), "ext_state_initialise_size")(), 800u);
    auto slot = State<void* (*)(int)>(Library(), "ext_state_slot");
    EXPECT_EQ(slot(31), nullptr);
    for (int i : {0, 30, 32, 54, 55, 66, 99})
        EXPECT_NE(slot(i), nullptr) << "slot " << i;

    // The same (path, symbol) reuses its record.
    EXPECT_EQ(Extension_LibraryFunctionIndex(0), Extension_LibraryFunctionIndex(5));
    EXPECT_GE(Extension_LibraryFunctionIndex(0), 0);
    // Five arguments with a text, and a symbol the library lacks: unbound.
    EXPECT_EQ(Extension_LibraryFunctionIndex(1), -1);
    EXPECT_EQ(Extension_LibraryFunctionIndex(3), -1);
    EXPECT_EQ(Extension_FunctionKind(3), 0);
    // The script file is never opened; its function stays unbound.
    EXPECT_EQ(Extension_LibraryFunctionIndex(4), -1);
    EXPECT_EQ(console.find("ksl_x"), std::string::npos) << console;
    // Records: sig_11, the initialise entry, ext_builtin (form 2).
    EXPECT_EQ(ExternalCall_RecordCount(), 3);
    const DLL_RFunction* builtin = ExternalCall_GetRecord(Extension_LibraryFunctionIndex(2));
    ASSERT_NE(builtin, nullptr);
    EXPECT_EQ(builtin->form, EXTERNAL_FORM_BUILTIN);
    // The record keeps the library's full path in the bundle, not the short name from the script.
    EXPECT_EQ(std::string(builtin->path), bundle_->LibraryPath());
}

TEST_F(ExtensionTest, RegisterCallbacksOnlyWithFourDeclaredArguments)
{
    struct Case {
        const char* name;
        int argc;
        int calls;
    } cases[] = {{"four", 4, 1}, {"three", 3, 0}, {"none", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The library's counters are cleared before each case, so each count below belongs to one
        // bind alone.
        State<void (*)()>(Library(), "ext_state_reset")();
        int32_t flags[EXTERNAL_FLAG_COUNT] = {};
        // Binding succeeds whatever the declared count; only the registration call depends on it.
        EXPECT_GE(Extension_BindFunction("exttest.so", "ext_RegisterCallbacks", 1, c.argc, flags, false), 0);
        EXPECT_EQ(Counter("ext_state_register_calls"), c.calls);
    }
    // The callbacks stay as the library received them from the "four" case, so their slots point
    // at the map functions.
    auto callback = State<void* (*)(int)>(Library(), "ext_state_callback");
    EXPECT_EQ(callback(1), reinterpret_cast<void*>(Extension_MapCreateFromPairs));
    EXPECT_EQ(callback(3), reinterpret_cast<void*>(Extension_MapAddString));
}

// ---- external calls against libffi ----------------------------------------------------------

struct Signature {
    std::string symbol;
    std::vector<bool> text;  // per argument
    bool textResult;
};

// For 0 to 4 arguments, every mix of real and text with either result type. The symbol is built
// from a digit per argument (1 real, 2 text) above a units digit for the result. For example, a
// text then a real with a text result gives 2 + 20 + 100, so "sig_122".
std::vector<Signature> AllSignatures()
{
    std::vector<Signature> all;
    // That is 2 x (1 + 2 + 4 + 8 + 16) = 62 symbols.
    for (int n = 0; n <= 4; ++n)
        for (int mask = 0; mask < (1 << n); ++mask)
            for (int result = 1; result <= 2; ++result) {
                Signature s;
                int code = result, scale = 10;
                for (int i = 0; i < n; ++i, scale *= 10) {
                    s.text.push_back(((mask >> i) & 1) != 0);
                    code += (s.text.back() ? 2 : 1) * scale;
                }
                s.symbol = "sig_" + std::to_string(code);
                s.textResult = result == 2;
                all.push_back(s);
            }
    // Above four arguments only all-real lists are exported: num_5 to num_16 make 12, and
    // numtext_5 makes the 13th.
    for (int n = 5; n <= 16; ++n)
        all.push_back({"num_" + std::to_string(n), std::vector<bool>(size_t(n), false), false});
    all.push_back({"numtext_5", std::vector<bool>(5, false), true});
    return all;
}

TEST_F(ExtensionTest, EverySignatureGivesWhatLibffiGets)
{
    const std::vector<Signature> all = AllSignatures();
    ASSERT_EQ(all.size(), 62u + 13u);
    const char* texts[16] = {"alpha", "b", "", "delta", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p"};
    for (const Signature& s : all) {
        SCOPED_TRACE(s.symbol);
        const int argc = int(s.text.size());
        // A flag of 1 marks a text argument at that position, matching the Signature.
        int32_t flags[EXTERNAL_FLAG_COUNT] = {};
        for (int i = 0; i < argc; ++i)
            flags[i] = s.text[size_t(i)] ? 1 : 0;
        const int32_t record = Extension_BindFunction("exttest.so", s.symbol.c_str(), 1, argc, flags, s.textResult);
        ASSERT_GE(record, 0);

        // The runner's call.
        RValue args[16];
        double numbers[16];
        for (int i = 0; i < argc; ++i) {
            // Fractional values such as -1.0833... for the first argument, so any rounding or
            // integer conversion would show up as a mismatch.
            numbers[i] = 1.25 * (i + 1) - 7.0 / (i + 3);
            if (s.text[size_t(i)])
                args[i] = Text(texts[i]);
            else
                SetReal(&args[i], numbers[i]);
        }
        RValue result;
        SetUndefined(&result);
        ExternalCall_Dispatch(nullptr, nullptr, record, argc, args, &result);
        // The runner's argument values are released after its call, but the numbers stay in
        // numbers[] for the libffi call.
        for (int i = 0; i < argc; ++i)
            ReleaseValue(&args[i]);

        // libffi's call of the same function with the same arguments.
        void* entry = dlsym(Library(), s.symbol.c_str());
        ASSERT_NE(entry, nullptr);
        ffi_type* types[16];
        void* values[16];
        const char* textValues[16];
        for (int i = 0; i < argc; ++i) {
            // A text goes to libffi as a pointer and a number as a double.
            types[i] = s.text[size_t(i)] ? &ffi_type_pointer : &ffi_type_double;
            textValues[i] = texts[i];
            // libffi takes the address of each argument's storage, so a text passes the address of
            // its char pointer, not the pointer itself.
            values[i] = s.text[size_t(i)] ? static_cast<void*>(&textValues[i]) : static_cast<void*>(&numbers[i]);
        }
        ffi_cif cif;
        ASSERT_EQ(ffi_prep_cif(&cif, FFI_DEFAULT_ABI, unsigned(argc), s.textResult ? &ffi_type_pointer : &ffi_type_double,
                               types),
                  FFI_OK);
        if (s.textResult) {
            const char* expected = nullptr;
            ffi_call(&cif, FFI_FN(entry), &expected, values);
            ASSERT_EQ(ValueKind(result), VALUE_STRING);
            EXPECT_EQ(std::string(ValueStringText(result)), std::string(expected));
        } else {
            double expected = 0;
            ffi_call(&cif, FFI_FN(entry), &expected, values);
            ASSERT_EQ(ValueKind(result), VALUE_REAL);
            // Exact equality: both calls run the same function on the same doubles, so the bits
            // must agree.
            EXPECT_EQ(result.val, expected);
        }
        ReleaseValue(&result);
    }
}

TEST_F(ExtensionTest, CallsThatAreNotMadeGiveRealZero)
{
    int32_t flags[EXTERNAL_FLAG_COUNT] = {};
    // ext_counted is bound with two real arguments and bumps a counter in the library when it
    // runs.
    const int32_t counted = Extension_BindFunction("exttest.so", "ext_counted", 1, 2, flags, false);
    ASSERT_GE(counted, 0);
    RValue args[3];
    for (int i = 0; i < 3; ++i)
        SetReal(&args[i], i + 1);
    RValue result;
    ExternalCall_Dispatch(nullptr, nullptr, counted, 2, args, &result);
    // Arguments 1 and 2 give 3, and the counter shows exactly one call.
    EXPECT_EQ(result.val, 3.0);
    EXPECT_EQ(Counter("ext_state_counted"), 1);

    struct Case {
        const char* name;
        int32_t index;
        int argc;
    } cases[] = {{"declared 2, called with 3", counted, 3}, {"negative index", -1, 2}, {"past the table", 999, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUndefined(&result);
        ExternalCall_Dispatch(nullptr, nullptr, c.index, c.argc, args, &result);
        EXPECT_EQ(ValueKind(result), VALUE_REAL);
        EXPECT_EQ(result.val, 0.0);
    }
    // The counter is still 1, so none of the three cases reached the library.
    EXPECT_EQ(Counter("ext_state_counted"), 1);

    // A null text result is the empty string; a string value without a
    // header passes a null text.
    const int32_t nullText = Extension_BindFunction("exttest.so", "ext_null_text", 1, 0, flags, true);
    ExternalCall_Dispatch(nullptr, nullptr, nullText, 0, args, &result);
    EXPECT_EQ(ValueKind(result), VALUE_STRING);
    EXPECT_STREQ(ValueStringText(result), "");
    ReleaseValue(&result);
    flags[0] = 1;
    const int32_t sig21 = Extension_BindFunction("exttest.so", "sig_21", 1, 1, flags, false);
    RValue headerless;
    // A string value with no string header behind it is passed to the library as a null text.
    headerless.pRefString = nullptr;
    headerless.flags = 0;
    headerless.kind = VALUE_STRING;
    ExternalCall_Dispatch(nullptr, nullptr, sig21, 1, &headerless, &result);
    EXPECT_EQ(result.val, 21.0 + 4.0 * -1000.0);  // the library's value of a null text

    // After the library is freed its records call nothing.
    Extension_FreeLibrary(bundle_->LibraryPath().c_str());
    SetUndefined(&result);
    ExternalCall_Dispatch(nullptr, nullptr, counted, 2, args, &result);
    EXPECT_EQ(ValueKind(result), VALUE_REAL);
    EXPECT_EQ(result.val, 0.0);
    // The counter is unchanged, so the freed library's record made no call.
    EXPECT_EQ(Counter("ext_state_counted"), 1);
}

TEST_F(ExtensionTest, BuiltinSignatureGetsTheValuesUnconvertedWithSelfAndOther)
{
    // The library's initialise entry must first receive the interface table that its
    // built-in-signature function calls into.
    Initialise();
    int32_t flags[EXTERNAL_FLAG_COUNT] = {};
    const int32_t record = Extension_BindFunction("exttest.so", "ext_builtin", 1, 1, flags, false);
    ASSERT_GE(record, 0);
    EXPECT_EQ(ExternalCall_GetRecord(record)->form, EXTERNAL_FORM_BUILTIN);
    RValue arg = Text("unconverted");
    RValue result;
    SetUndefined(&result);
    // These addresses are never dereferenced; the library only records them, and the checks below
    // compare them.
    auto* self = reinterpret_cast<VXObjectBase*>(0x1000);
    auto* other = reinterpret_cast<VXObjectBase*>(0x2000);
    ExternalCall_Dispatch(self, other, record, 1, &arg, &result);
    EXPECT_STREQ(ValueStringText(result), "builtin form");
    EXPECT_EQ(State<const void* (*)()>(Library(), "ext_state_builtin_self")(), self);
    EXPECT_EQ(State<const void* (*)()>(Library(), "ext_state_builtin_other")(), other);
    EXPECT_EQ(Counter("ext_state_builtin_argc"), 1);
    // The library's copy of its first argument matches the first 16 bytes of arg, so the value
    // arrived as it was and not as converted text.
    EXPECT_EQ(memcmp(State<const unsigned char* (*)()>(Library(), "ext_state_builtin_arg0")(), &arg, 16), 0);
    ReleaseValue(&arg);
    ReleaseValue(&result);
}

// ---- init and final functions ---------------------------------------------------------------

TEST_F(ExtensionTest, InitAndFinalFunctions)
{
    // The hook lambdas capture nothing and reach these vectors through static storage; they are
    // cleared so a repeated run starts empty.
    static std::vector<int32_t> temporaryObjects;
    static std::vector<VXObjectBase*> made, destroyed;
    temporaryObjects.clear();
    made.clear();
    destroyed.clear();
    g_ExtensionWorldHooks.createTemporaryInstance = [](int32_t object) {
        temporaryObjects.push_back(object);
        // Each temporary is rooted so the collector keeps it alive until destroyInstance removes
        // the root.
        made.push_back(AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT));
        GC_AddRoot(made.back());
        return made.back();
    };
    g_ExtensionWorldHooks.destroyInstance = [](VXObjectBase* instance) {
        destroyed.push_back(instance);
        GC_RemoveRoot(instance);
    };

    // The first file's init and final names refer to functions of this package. The second file's
    // init refers to id -5, and its final name is empty.
    ASSERT_TRUE(Load("extension \"e\"\n"
                     "    file \"exttest.so\" init \"counted\" final \"builtin\"\n"
                     "        func counted 0 symbol \"ext_counted\" args real real\n"
                     "        func builtin 1 symbol \"ext_builtin\"\n"
                     "        func far -5 symbol \"ext_counted\" args real real\n"
                     "    file \"exttest.so\" init \"far\" final \"\"\n"
                     "end\n"));
    // "counted" is declared with two arguments, so the argument-less init
    // call makes no call; "far" has an id out of range and does nothing.
    EXPECT_TRUE(Extension_RunInitFunctions());
    EXPECT_EQ(Counter("ext_state_counted"), 0);

    // Final functions run on a temporary instance of object 0, destroyed
    // after each file (also one whose final name is empty).
    EXPECT_TRUE(Extension_RunFinalFunctions());
    // Each of the two files made one temporary of object 0, including the file whose final name is
    // empty.
    EXPECT_EQ(temporaryObjects, (std::vector<int32_t>{0, 0}));
    // Every instance made was destroyed, in the same order.
    EXPECT_EQ(destroyed, made);
    // The final function ran with the temporary as self and with no arguments.
    EXPECT_EQ(State<const void* (*)()>(Library(), "ext_state_builtin_self")(), made[0]);
    EXPECT_EQ(Counter("ext_state_builtin_argc"), 0);

    // The tool's own package: no binding, no initialise call; its native
    // init function is found by name and does nothing.
    ASSERT_TRUE(Load("extension \"tool\" tag \"VexelGames\"\n"
                     "    file \"exttest.so\" init \"counted\"\n"
                     "        func counted 0 symbol \"ext_counted\"\n"
                     "end\n"));
    // The reserved tag stops binding, so no records exist after this load.
    EXPECT_EQ(ExternalCall_RecordCount(), 0);
    EXPECT_EQ(Counter("ext_state_initialise_calls"), 2);  // the two of the first load
    EXPECT_TRUE(Extension_RunInitFunctions());
    EXPECT_EQ(Counter("ext_state_counted"), 0);

    // An init name that no function of the package declares makes the init run fail with this
    // exact text.
    ASSERT_TRUE(Load("extension \"e\"\n    file \"exttest.so\" init \"nowhere\"\nend\n"));
    EXPECT_EQ(ErrorOf([] { EXPECT_FALSE(Extension_RunInitFunctions()); }),
              "Could not locate initialization function nowhere");
    // A final name that cannot be found fails in the same way, even for a file that is not a
    // library.
    ASSERT_TRUE(Load("extension \"e\"\n    file \"other.ksl\" final \"gone\"\nend\n"));
    EXPECT_EQ(ErrorOf([] { EXPECT_FALSE(Extension_RunFinalFunctions()); }),
              "Could not locate finalization function gone");
}

// ---- built-ins ------------------------------------------------------------------------------

BuiltinFunction Builtin(const char* name)
{
    for (int32_t i = 0; i < g_ExtensionBuiltinCount; ++i)
        if (strcmp(g_ExtensionBuiltins[i].name, name) == 0)
            return g_ExtensionBuiltins[i].function;
    return nullptr;
}

TEST_F(ExtensionTest, BuiltinsReadPackagesAndDecodedOptions)
{
    // Six options: a real, two bools that differ only in case, the same name twice, and one with
    // type 7.
    ASSERT_TRUE(Load("extension \"Ext\" version \"2.5\"\n"
                     "    option \"level\" real \"0.1\"\n"
                     "    option \"on\" bool \"True\"\n"
                     "    option \"lower\" bool \"true\"\n"
                     "    option \"name\" text \"first\"\n"
                     "    option \"name\" text \"second\"\n"
                     "    option \"odd\" 7 \"x\"\n"
                     "end\n"));
    // The result is preset to -1 so a built-in that sets nothing is visible. The arguments are
    // taken by value and released after the call.
    auto call = [](const char* name, std::vector<RValue> args) {
        RValue result;
        SetReal(&result, -1);
        Builtin(name)(result, nullptr, nullptr, int(args.size()), args.data());
        for (RValue& a : args)
            ReleaseValue(&a);
        return result;
    };
    EXPECT_EQ(call("extension_exists", {Text("Ext")}).val, 1.0);
    // Package names are matched case-sensitively.
    EXPECT_EQ(call("extension_exists", {Text("ext")}).val, 0.0);
    RValue version = call("extension_get_version", {Text("Ext")});
    EXPECT_STREQ(ValueStringText(version), "2.5");
    ReleaseValue(&version);
    EXPECT_EQ(call("extension_get_version", {Text("none")}).kind, VALUE_UNDEFINED);
    // The count includes the duplicate "name" and the option of type 7.
    EXPECT_EQ(call("extension_get_option_count", {Text("Ext")}).val, 6.0);

    RValue level = call("extension_get_option_value", {Text("Ext"), Text("level")});
    EXPECT_EQ(ValueKind(level), VALUE_REAL);
    // A real option comes back as the float 0.1f widened to double, which differs from the double
    // 0.1.
    EXPECT_EQ(level.val, double(0.1f));
    EXPECT_NE(level.val, 0.1);
    RValue on = call("extension_get_option_value", {Text("Ext"), Text("on")});
    EXPECT_EQ(ValueKind(on), VALUE_BOOL);
    EXPECT_EQ(on.val, 1.0);
    RValue lower = call("extension_get_option_value", {Text("Ext"), Text("lower")});
    EXPECT_EQ(ValueKind(lower), VALUE_BOOL);
    // Only "True" decodes as true; "true" gives false.
    EXPECT_EQ(lower.val, 0.0);
    EXPECT_EQ(call("extension_get_option_value", {Text("Ext"), Text("missing")}).kind, VALUE_UNDEFINED);
    // An unknown option type gives undefined, as a missing name does.
    EXPECT_EQ(call("extension_get_option_value", {Text("Ext"), Text("odd")}).kind, VALUE_UNDEFINED);

    RValue options = call("extension_get_options", {Text("Ext")});
    ASSERT_EQ(ValueKind(options), VALUE_OBJECT);
    // With the name given twice, the options object holds the first value.
    EXPECT_EQ(MemberText(options.pObj, "name"), "first");
    RValue names = call("extension_get_option_names", {Text("Ext")});
    // The names array keeps declaration order and both duplicates.
    EXPECT_EQ(TextOf(names), "[ \"level\",\"on\",\"lower\",\"name\",\"name\",\"odd\" ]");
    ReleaseValue(&names);

    // A wrong count raises the exact text and leaves the result alone.
    struct Case {
        const char* name;
        int argc;
        const char* message;
    } cases[] = {
        {"extension_exists", 0, "extension_exists() - requires one argument to be passed in"},
        {"extension_get_version", 2, "extension_get_version() - requires one argument to be passed in"},
        {"extension_get_option_value", 1, "extension_get_option_value() - requires two arguments to be passed in"},
        {"extension_get_options", 0, "extension_get_options() - requires one argument to be passed in"},
        {"extension_get_option_count", 3, "extension_get_option_count() - requires one argument to be passed in"},
        {"extension_get_option_names", 0, "extension_get_option_names() - requires one argument to be passed in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RValue args[3] = {Text("Ext"), Text("level"), Text("x")};
        RValue result;
        // The preset 42 must survive, which shows that a wrong count raises before the result is
        // touched.
        SetReal(&result, 42);
        EXPECT_EQ(ErrorOf([&] { Builtin(c.name)(result, nullptr, nullptr, c.argc, args); }), c.message);
        EXPECT_EQ(result.val, 42.0);
        for (RValue& a : args)
            ReleaseValue(&a);
    }
}

// ---- containers -----------------------------------------------------------------------------

TEST_F(ExtensionTest, ListAppendsCheckTheListOnce)
{
    const int32_t list = Extension_DsListCreate();
    // The map id is stored as a real value with the map mark added to its kind.
    Extension_DsListAddMap(list, 7);
    const RValue* entry = ExtensionStandIn_ListValue(list, 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kind, VALUE_REAL | KIND_MARK_MAP);
    EXPECT_EQ(entry->val, 7.0);

    int raised = 0;
    // With the code tables reported ready, the error is thrown as a script exception whose object
    // carries a "message" member.
    g_ScriptErrorHooks.codeTablesReady = [] { return true; };
    // -1 and the id just past the only list are both missing lists.
    for (int32_t missing : {-1, list + 1}) {
        try {
            Extension_DsListAddMap(missing, 3);
        } catch (const VXKSLException& e) {
            ++raised;
            EXPECT_EQ(MemberText(e.value.pObj, "message"), "Data structure with index does not exist.");
        }
    }
    EXPECT_EQ(raised, 2);
    EXPECT_EQ(ErrorOf([&] { Extension_DsListAddInt64(list + 5, 1); }), "Data structure with index does not exist.");
    // The failed adds appended nothing, so the list still holds only the map entry.
    EXPECT_EQ(ExtensionStandIn_ListValue(list, 1), nullptr);
    // 2^40 is stored with the 64-bit integer kind rather than as a real.
    Extension_DsListAddInt64(list, int64_t(1) << 40);
    EXPECT_EQ(ExtensionStandIn_ListValue(list, 1)->kind, VALUE_INT64);
}

// ---- entries by name and where libraries come from ------------------------------------------

TEST_F(ExtensionTest, InitFromFileListCallsTheFirstPresentLibrary)
{
    // The library's plain entry needs the interface table that Initialise hands over.
    Initialise();
    CaptureStdout capture;
    // The list is split on '|': the absent file and the empty name are skipped, and exttest.so,
    // the first present library, is called once.
    Extension_InitFromFileList("absent.so||exttest.so|later.so", "PreGraphicsInitialisation", "arg text");
    // When no listed library is present, the message repeats the list as given. An empty list
    // gives an empty name in the message.
    Extension_InitFromFileList("x.so|y.so", "PreGraphicsInitialisation", "");
    Extension_InitFromFileList("", "PreGraphicsInitialisation", "");
    const std::string out = capture.Finish();
    EXPECT_EQ(Counter("ext_state_plain_entry_calls"), 1);
    EXPECT_STREQ(State<const char* (*)()>(Library(), "ext_state_plain_entry_text")(), "arg text");
    EXPECT_NE(out.find("Failed to initialized extension, tried files: x.so|y.so.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to initialized extension, tried files: .\n"), std::string::npos) << out;

    // An entry found only under its built-in-signature name is called in
    // that signature, with the text as its one string argument.
    EXPECT_EQ(Extension_CallEntryByName("exttest.so", "ext_builtin", "as a string"), 0);
    EXPECT_EQ(Counter("ext_state_builtin_argc"), 1);
    // -1 when the library has neither form of the entry.
    EXPECT_EQ(Extension_CallEntryByName("exttest.so", "no_entry", ""), -1);
}

TEST_F(ExtensionTest, NativeCodeLoadsOnlyFromTheBundle)
{
    // A save area with a copy of the library, and a link in the bundle
    // that points out of it.
    const std::string home = bundle_->Root() + "/home";
    std::filesystem::create_directories(home);
    const char* savedHome = getenv("HOME");
    const std::string oldHome = savedHome != nullptr ? savedHome : "";
    setenv("HOME", home.c_str(), 1);
    // The save area's root depends on the game name, so the root is reset after the name source
    // changes.
    SaveArea_SetGameNameSource([] { return "extgame"; });
    SaveArea_ResetRoot();
    const std::string saveDir = GetSaveDirectory();
    ASSERT_FALSE(saveDir.empty());
    std::filesystem::copy_file(EXTLIB_TEST_PATH, saveDir + "/saved.so");
    std::filesystem::create_directories(bundle_->Root() + "/outside");
    std::filesystem::copy_file(EXTLIB_TEST_PATH, bundle_->Root() + "/outside/out.so");
    // The link lies inside the bundle's assets, but its target is outside the bundle.
    std::filesystem::create_symlink(bundle_->Root() + "/outside/out.so", bundle_->Root() + "/assets/link.so");
    bundle_->Copy(EXTLIB_TEST_PATH, "sub/inner.so");

    // Each name is loaded in turn: whether a handle comes back, and a line the console must
    // contain.
    struct Case {
        const char* name;
        bool loads;
        const char* line;
    } cases[] = {
        {"saved.so", false, "error trying to load saved.so - native code is loaded only from the game bundle"},
        {"link.so", false, "error trying to load link.so - the name does not map into the game bundle"},
        {"../outside/out.so", false, "may not be absolute or hold \"..\""},
        {"sub/../exttest.so", false, "may not be absolute or hold \"..\""},
        {"/lib/x86_64-linux-gnu/libm.so.6", false, "may not be absolute"},
        {"libm.so.6", false, "error trying to load libm.so.6 - no such file in the game bundle"},
        {"sub/inner.so", true, ""},
        {"EXTTEST.so", true, ""},  // names map lower-cased into the bundle
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStdout capture;
        void* handle = Extension_LoadLibrary(c.name);
        const std::string out = capture.Finish();
        EXPECT_EQ(handle != nullptr, c.loads) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    // With the game's file sandbox lifted, native code is still confined.
    FileSandbox_SetDisabled(true);
    for (const char* name : {"link.so", "../outside/out.so"}) {
        CaptureStdout capture;
        EXPECT_EQ(Extension_LoadLibrary(name), nullptr) << name;
        const std::string out = capture.Finish();
        EXPECT_TRUE(out.find("lies outside the game bundle") != std::string::npos ||
                    out.find("hold \"..\"") != std::string::npos)
            << out;
    }
    FileSandbox_SetDisabled(false);

    // The name patterns go through the same rule: "saved" finds no
    // "saved.so" in the bundle, and "exttest.dll" finds "exttest.so".
    int32_t flags[EXTERNAL_FLAG_COUNT] = {};
    CaptureStdout capture;
    // A .dll name is looked up as .so in the bundle: there is no saved.so there, while exttest.so
    // is found.
    EXPECT_EQ(Extension_BindFunction("saved.dll", "sig_1", 1, 0, flags, false), -1);
    EXPECT_GE(Extension_BindFunction("exttest.dll", "sig_1", 1, 0, flags, false), 0);
    capture.Finish();

    // HOME is restored, or removed if it was unset before, and the save area is reset so later
    // tests see the normal root.
    if (savedHome != nullptr)
        setenv("HOME", oldHome.c_str(), 1);
    else
        unsetenv("HOME");
    SaveArea_SetGameNameSource(nullptr);
    SaveArea_ResetRoot();
}

// ---- interface slots with rules of their own ------------------------------------------------

TEST_F(ExtensionTest, PathAndBase64SlotsHonourTheirCapacity)
{
    VXRunnerInterface table;
    // The table is zeroed before filling, so a slot the fill leaves out stays null.
    memset(&table, 0, sizeof table);
    Extension_FillInterface(&table);
    char out[64];
    // "assets/file.txt" is 15 characters, so 16 bytes with the terminator is the exact capacity.
    const int exact = int(strlen("assets/file.txt")) + 1;
    EXPECT_TRUE(table.MapBundlePath(out, exact, "file.txt"));
    EXPECT_STREQ(out, "assets/file.txt");
    // One byte short fails and leaves out as an empty string.
    EXPECT_FALSE(table.MapBundlePath(out, exact - 1, "file.txt"));
    EXPECT_STREQ(out, "");
    // A capacity of 2 cannot hold any mapped save path.
    EXPECT_FALSE(table.MapSavePath(out, 2, "file.txt"));

    // 4 x (ceil(n / 3) + 1) bytes: 12 for 5 bytes.
    EXPECT_FALSE(table.Base64Encode("hello", 5, out, 11));
    EXPECT_TRUE(table.Base64Encode("hello", 5, out, 12));
    EXPECT_STREQ(out, "aGVsbG8=");
}

} // namespace
