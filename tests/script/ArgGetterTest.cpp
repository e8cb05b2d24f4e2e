// Argument getters: conversions by kind and the standard argument errors,
// as tables of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ScriptTestSupport.h"

using namespace script_test;

namespace {


// Fixture for the argument getters. Each test reads arguments by zero-based index and checks what
// was raised through ErrorOf, which gives "<no error>" when nothing was raised.
class ArgGetterTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        // The getters put this name at the front of their messages, so every expected error text
        // in these tests starts with test_fn. The base SetUp runs first.
        g_pCurrentBuiltinName = "test_fn";
    }

    // A struct whose valueOf gives the number.
    RValue NumberStruct(double d)
    {
        // Gives a struct whose valueOf method returns d, so the numeric getters can be checked
        // converting a struct. With 7.9 the int32 getter truncates to 7.
        return StructWithMethod("valueOf", Number(d));
    }
};

// One row of a numeric table. expected is read only when error is null; otherwise error holds the
// exact message.
struct NumericCase {
    const char* name;
    RValue value;
    double expected;        // when error is null
    const char* error;      // message, or null
};

TEST_F(ArgGetterTest, Int32)
{
    Str digits("12abc");
    Str word("abc");
    Str blank(" 12");
    Str hex("0x100000005");
    Str number("42");
    RValue object = NumberStruct(7.9);
    // Worked numbers: 4294967297 is 2^32 + 1 and 8589934593 is 2^33 + 1, so keeping the low 32
    // bits gives 1 for both. Both int64 0x100000005 and the hex text "0x100000005" keep 5. Text
    // that starts with digits and ends in junk gives 0 without an error, while text led by a
    // letter or a blank is refused.
    const NumericCase cases[] = {
        {"wraps above 2^32", Number(4294967297.0), 1, nullptr},
        {"truncates toward zero", Number(-1.5), -1, nullptr},
        {"NaN", Number(kNaN), 0, nullptr},
        {"beyond 64 bits", Number(1e30), 0, nullptr},
        {"low 32 bits of 64", Number(8589934593.0), 1, nullptr},
        {"bool", Bool(1), 1, nullptr},
        {"int32", Int32(-9), -9, nullptr},
        {"ref", Ref(100004), 100004, nullptr},
        {"int64 low bits", Int64(0x100000005LL), 5, nullptr},
        {"digit text", number, 42, nullptr},
        {"digits then junk", digits, 0, nullptr},
        {"hex text", hex, 5, nullptr},
        {"struct through valueOf", object, 7, nullptr},
        {"word", word, 0, "test_fn argument 1 incorrect type (string) expecting a Number (VXGI32)"},
        {"leading blank", blank, 0, "test_fn argument 1 incorrect type (string) expecting a Number (VXGI32)"},
        {"undefined", Undefined(), 0, "test_fn argument 1 incorrect type (undefined) expecting a Number (VXGI32)"},
        {"array", Kind(VALUE_ARRAY), 0, "test_fn argument 1 incorrect type (array) expecting a Number (VXGI32)"},
        {"unset", Unset(), 0, "test_fn argument 1 incorrect type (unknown) expecting a Number (VXGI32)"},
    };
    for (const auto& c : cases) {
        RValue arg = c.value;
        // A sentinel, so a getter that raises and returns nothing cannot pass for a result.
        int32_t got = -12345;
        std::string error = ErrorOf([&] { got = GetArgInt32(&arg, 0); });
        if (c.error != nullptr) {
            EXPECT_EQ(error, c.error) << c.name;
        } else {
            EXPECT_EQ(error, "<no error>") << c.name;
            // expected is a double so the table can hold exact integers. It is narrowed to int32
            // only for the comparison.
            EXPECT_EQ(got, static_cast<int32_t>(c.expected)) << c.name;
        }
    }
}

// Sizes and counts are read whole: the 64-bit reader saturates where the
// 32-bit one wraps, and its 32-bit form saturates at the 32-bit range.
TEST_F(ArgGetterTest, CountsSaturateWhereInt32Wraps)
{
    Str number("4294967297");
    Str word("abc");
    // whole is what GetArgCount returns and clamped is what GetArgCount32 returns for the same
    // argument. Int64 0x100000005 clamps to INT32_MAX here, where GetArgInt32 kept 5. 1e30
    // saturates to INT64_MAX, where GetArgInt32 gave 0.
    const struct {
        const char* name;
        RValue value;
        int64_t whole;
        int32_t clamped;
    } cases[] = {
        {"above 2^32", Number(4294967297.0), 4294967297LL, INT32_MAX},
        {"1e12", Number(1e12), 1000000000000LL, INT32_MAX},
        {"below -2^32", Number(-4294967297.0), -4294967297LL, INT32_MIN},
        {"beyond 64 bits", Number(1e30), INT64_MAX, INT32_MAX},
        {"beyond 64 bits, negative", Number(-1e30), INT64_MIN, INT32_MIN},
        {"NaN", Number(kNaN), 0, 0},
        {"truncates toward zero", Number(-1.5), -1, -1},
        {"ordinary", Number(42), 42, 42},
        {"int32", Int32(-9), -9, -9},
        {"int64", Int64(0x100000005LL), 0x100000005LL, INT32_MAX},
        {"digit text", number, 4294967297LL, INT32_MAX},
    };
    for (const auto& c : cases) {
        RValue arg = c.value;
        EXPECT_EQ(GetArgCount(&arg, 0), c.whole) << c.name;
        EXPECT_EQ(GetArgCount32(&arg, 0), c.clamped) << c.name;
    }
    // Text that is not a number is refused by the count reader with the same message as the int32
    // getter.
    RValue arg = word;
    EXPECT_EQ(ErrorOf([&] { GetArgCount(&arg, 0); }),
              "test_fn argument 1 incorrect type (string) expecting a Number (VXGI32)");
}

TEST_F(ArgGetterTest, OtherNumericGetters)
{
    Str minusThree("-3");
    Str hex("0x100000000");
    Str nine("9.75");
    // By index the slots hold 3e9, -1, the text "-3", hex text for 2^32, -2.5e9 and the text
    // "9.75".
    RValue args[] = {Number(3000000000.0), Number(-1.0), minusThree, hex, Number(-2.5e9), nine};

    EXPECT_EQ(GetArgUInt32(args, 0), 3000000000u);
    // -1 comes back as 0xFFFFFFFF, the 32-bit pattern of -1, rather than being refused or clamped
    // to 0.
    EXPECT_EQ(GetArgUInt32(args, 1), 0xFFFFFFFFu);
    EXPECT_EQ(GetArgUInt32(args, 4), 0x80000000u);  // below the 32-bit range
    EXPECT_EQ(GetArgInt64(args, 3), 4294967296LL);  // hexadecimal text kept as int64
    EXPECT_EQ(GetArgInt64(args, 0), 3000000000LL);
    EXPECT_FLOAT_EQ(GetArgFloat(args, 2), -3.0f);   // a minus sign before a digit is accepted
    EXPECT_DOUBLE_EQ(GetArgReal(args, 5), 9.75);
    // The hex text "0x100000000" read as a real gives 4294967296, the same value the int64 getter
    // kept.
    EXPECT_DOUBLE_EQ(GetArgReal(args, 3), 4294967296.0);

    // The text "-3" that GetArgFloat accepted is refused by the real, unsigned and int64 getters.
    // The int64 message is the only one with nothing after "Number". The lambdas capture nothing,
    // so each row converts to a plain function pointer.
    const struct {
        std::string (*call)(RValue*);
        const char* message;
    } refusals[] = {
        {[](RValue* a) { return ErrorOf([&] { GetArgReal(a, 2); }); },
         "test_fn argument 3 incorrect type (string) expecting a Number (VXGR)"},
        {[](RValue* a) { return ErrorOf([&] { GetArgUInt32(a, 2); }); },
         "test_fn argument 3 incorrect type (string) expecting a Number (VXGU32)"},
        {[](RValue* a) { return ErrorOf([&] { GetArgInt64(a, 2); }); },
         "test_fn argument 3 incorrect type (string) expecting a Number"},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(r.call(args), r.message);
    // A ptr-kind value with no target. The float getter names its kind as ptr.
    RValue bad = Kind(VALUE_PTR);
    EXPECT_EQ(ErrorOf([&] { GetArgFloat(&bad, 0); }), "test_fn argument 1 incorrect type (ptr) expecting a Number (VXGF)");
}

TEST_F(ArgGetterTest, Bool)
{
    // Only its address is used, to give the ptr row a non-null pointer.
    int target;
    // A Number is true only above 0.5, so 0.5 is false and 0.51 is true. A Bool payload is true
    // for any nonzero value, NaN included. Ref -1 is false, and a ptr is true only when non-null.
    // Undefined reads as false with no error, whereas string, null, array and unset values are
    // refused.
    const struct {
        const char* name;
        RValue value;
        bool expected;
        const char* kindInError;  // null: no error
    } cases[] = {
        {"half", Number(0.5), false, nullptr},
        {"above half", Number(0.51), true, nullptr},
        {"bool payload 0.25", Bool(0.25), true, nullptr},
        {"bool NaN", Bool(kNaN), true, nullptr},
        {"bool 0", Bool(0), false, nullptr},
        {"int32 0", Int32(0), false, nullptr},
        {"int64 2", Int64(2), true, nullptr},
        {"ref -1", Ref(-1), false, nullptr},
        {"ptr", Kind(VALUE_PTR, &target), true, nullptr},
        {"null ptr", Kind(VALUE_PTR), false, nullptr},
        {"undefined", Undefined(), false, nullptr},
        {"string", Kind(VALUE_STRING), false, "string"},
        {"null", Null(), false, "null"},
        {"array", Kind(VALUE_ARRAY), false, "array"},
        {"unset", Unset(), false, "unknown"},
    };
    for (const auto& c : cases) {
        RValue arg = c.value;
        // Starts opposite to the expected value, so a call that never assigns got fails the check.
        bool got = !c.expected;
        std::string error = ErrorOf([&] { got = GetArgBool(&arg, 0); });
        if (c.kindInError != nullptr) {
            EXPECT_EQ(error, std::string("test_fn argument 1 incorrect type (") + c.kindInError +
                                 ") expecting a Boolean (VXGB)")
                << c.name;
        } else {
            EXPECT_EQ(error, "<no error>") << c.name;
            EXPECT_EQ(got, c.expected) << c.name;
        }
    }
}

TEST_F(ArgGetterTest, String)
{
    Str text("plain");
    RValue emptyHeader = Kind(VALUE_STRING);
    RValue object = StructWithMethod("toString", Str("from toString"));
    // A string-kind value with no string data reads as empty. A whole number prints with no
    // decimals, 0.333 prints to two decimals as "0.33", and a ref prints with a "ref " prefix. The
    // struct is converted through its toString method.
    const struct {
        const char* name;
        RValue value;
        const char* expected;
    } cases[] = {
        {"string", text, "plain"},
        {"null header", emptyHeader, ""},
        {"whole number", Number(3.0), "3"},
        {"two decimals", Number(0.333), "0.33"},
        {"bool", Bool(1.0), "1"},
        {"int64", Int64(-7), "-7"},
        {"int32", Int32(12), "12"},
        {"ref", Ref(100003), "ref 100003"},
        {"struct", object, "from toString"},
    };
    for (const auto& c : cases) {
        RValue arg = c.value;
        EXPECT_STREQ(GetArgString(&arg, 0), c.expected) << c.name;
    }
    // Kinds that GetArgString refuses. An unset value is named "unknown" in the message.
    const struct {
        RValue value;
        const char* kind;
    } refused[] = {{Undefined(), "undefined"}, {Kind(VALUE_PTR), "ptr"}, {Null(), "null"}, {Unset(), "unknown"}};
    for (const auto& r : refused) {
        RValue arg = r.value;
        EXPECT_EQ(ErrorOf([&] { GetArgString(&arg, 0); }),
                  std::string("test_fn argument 1 incorrect type (") + r.kind + ") expecting a String (VXGS)");
    }
}

TEST_F(ArgGetterTest, ConvertedTextsLiveInTheScratchArenaUntilReset)
{
    // Converting a number or an int64 to text places the result in the scratch arena. The second
    // result must start on a 16-byte boundary.
    RValue args[] = {Number(1.25), Int64(123456789012345LL)};
    const char* a = GetArgString(args, 0);
    const char* b = GetArgString(args, 1);
    EXPECT_STREQ(a, "1.25");
    EXPECT_STREQ(b, "123456789012345");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
    // Blocks beyond the base buffer chain into overflow blocks; the base
    // grows to the largest need at the next reset.
    const size_t before = Scratch_Capacity();
    // 2000 blocks of 37 bytes outgrow the base buffer. The first and last byte of each block are
    // written to show the whole block is usable. Every block must be 16-byte aligned, even though
    // 37 is not a multiple of 16.
    for (int i = 0; i < 2000; ++i) {
        char* block = static_cast<char*>(Scratch_Alloc(37));
        block[0] = 'x';
        block[36] = 'y';
        ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    }
    EXPECT_GT(Scratch_Capacity(), before);
    const size_t grown = Scratch_Capacity();
    // The reset keeps the grown capacity instead of returning to the size seen before the loop.
    Scratch_Reset();
    EXPECT_EQ(Scratch_Capacity(), grown);
    // Memory from the reset arena can hold an RValue and be written through SetReal.
    RValue* value = static_cast<RValue*>(Scratch_Alloc(sizeof(RValue)));
    SetReal(value, 1.0);
}

TEST_F(ArgGetterTest, PointersStructsArraysAndCallables)
{
    int target;
    RValue s;
    MakeStructValue(&s);
    RValue instance;
    // An instance built by hand: a zero-sized object of instance kind, wrapped as an object value
    // with no flags.
    instance.pObj = AllocObject(0, VALUE_UNSET, OBJECT_KIND_INSTANCE);
    instance.flags = 0;
    instance.kind = VALUE_OBJECT;
    RValue marked = s;
    // The same struct object with KIND_MARK_MAP set in its kind. GetArgStruct refuses it, although
    // the message still names the kind struct.
    marked.kind |= KIND_MARK_MAP;
    RefDynamicArrayOfRValue* frozen = CreateArray();
    frozen->m_flags = ARRAY_FLAG_IMMUTABLE;
    // The slots are: 0 ptr, 1 number -5.9, 2 int32 -3, 3 struct, 4 instance, 5 marked struct, 6
    // immutable array, 7 bool, 8 int64 2^40.
    RValue args[] = {Kind(VALUE_PTR, &target), Number(-5.9), Int32(-3), s, instance, marked,
                     Kind(VALUE_ARRAY, frozen), Bool(1), Int64(1LL << 40)};

    EXPECT_EQ(GetArgPtr(args, 0), &target);
    // These getters count arguments from one in their messages, so slot 1 is "argument 2". The
    // array and callable errors further down use the index as given.
    EXPECT_EQ(ErrorOf([&] { GetArgPtr(args, 1); }), "test_fn argument 2 incorrect type (number) expecting a Pointer");
    // -5.9 is truncated toward zero to -5, while int32 and int64 values come back unchanged. A
    // bool is refused.
    EXPECT_EQ(GetArgPtrOrNumber(args, 1), -5);
    EXPECT_EQ(GetArgPtrOrNumber(args, 2), -3);
    EXPECT_EQ(GetArgPtrOrNumber(args, 8), 1LL << 40);
    EXPECT_EQ(ErrorOf([&] { GetArgPtrOrNumber(args, 7); }),
              "test_fn argument 8 incorrect type (bool) expecting a Number or Pointer");

    EXPECT_EQ(GetArgStruct(args, 3), s.pObj);
    // An instance object is also refused by GetArgStruct, with its kind named struct.
    EXPECT_EQ(ErrorOf([&] { GetArgStruct(args, 4); }), "test_fn argument 5 incorrect type (struct) needs to be a struct");
    EXPECT_EQ(ErrorOf([&] { GetArgStruct(args, 5); }), "test_fn argument 6 incorrect type (struct) needs to be a struct");

    // With false an immutable array is returned; with true its immutability is an error.
    EXPECT_EQ(GetArgArray(args, 6, false), frozen);
    EXPECT_EQ(ErrorOf([&] { GetArgArray(args, 6, true); }), "test_fn :: argument 6 cannot be an immutable array");
    EXPECT_EQ(ErrorOf([&] { GetArgArray(args, 1, false); }), "test_fn :: argument 1 is not an array");

    // The check passes only for the object allocated with the instance kind.
    EXPECT_EQ(ErrorOf([&] { RequireInstanceContext(s.pObj); }), "test_fn() must be called in an instance context");
    EXPECT_EQ(ErrorOf([&] { RequireInstanceContext(instance.pObj); }), "<no error>");
}

TEST_F(ArgGetterTest, CallableArguments)
{
    // A method value is handed back as the argument slot itself. A number is truncated to an
    // index, checked with isValidFunctionIndex, and turned into a new value by methodFromIndex.
    RValue method = MethodValue([](VXObjectBase*, RValue*, int, RValue*) { return JS_DONE; });
    // Only indexes 7 and 100002 count as functions. methodFromIndex writes 1000 plus the index, so
    // each result shows which index produced it.
    g_ScriptObjectHooks.isValidFunctionIndex = [](int32_t index) { return index == 7 || index == 100002; };
    g_ScriptObjectHooks.methodFromIndex = [](RValue* out, int32_t index, VXObjectBase*, VXObjectBase*) {
        SetReal(out, 1000.0 + index);
    };
    Str text("7");
    RValue args[] = {method, Number(7.2), Int32(100002), Number(8), text};

    EXPECT_EQ(GetArgCallable(args, 0, nullptr, nullptr), &args[0]);
    // 7.2 truncates to the valid index 7, so the result is a separate value holding 1007 rather
    // than the argument slot.
    RValue* fromIndex = GetArgCallable(args, 1, nullptr, nullptr);
    ASSERT_NE(fromIndex, nullptr);
    EXPECT_NE(fromIndex, &args[1]);
    EXPECT_EQ(fromIndex->val, 1007.0);
    EXPECT_EQ(GetArgCallable(args, 2, nullptr, nullptr)->val, 101002.0);
    // 8 is not a valid index. The text "7" is refused too, even though 7 is valid, because text is
    // not turned into an index.
    EXPECT_EQ(ErrorOf([&] { GetArgCallable(args, 3, nullptr, nullptr); }),
              "test_fn :: argument 3 is neither a method or a function");
    EXPECT_EQ(ErrorOf([&] { GetArgCallable(args, 4, nullptr, nullptr); }),
              "test_fn :: argument 4 is neither a method or a function");
}

TEST_F(ArgGetterTest, ProbeModeReturnsTheErrorValueSilently)
{
    // In probe mode a failing getter sets g_ErrorFlag and returns a fixed value, leaving
    // g_pLastError null.
    g_ErrorProbeMode = true;
    RValue arg = Null();
    EXPECT_EQ(GetArgInt32(&arg, 0), 0);
    EXPECT_EQ(GetArgInt64(&arg, 0), 0);
    EXPECT_EQ(GetArgReal(&arg, 0), 0.0);
    EXPECT_FALSE(GetArgBool(&arg, 0));
    EXPECT_STREQ(GetArgString(&arg, 0), "");
    EXPECT_EQ(GetArgPtr(&arg, 0), nullptr);
    // The pointer-or-number getter fails with -1, unlike the zero, false, empty or null values the
    // other getters return.
    EXPECT_EQ(GetArgPtrOrNumber(&arg, 0), -1);
    EXPECT_EQ(GetArgStruct(&arg, 0), nullptr);
    EXPECT_TRUE(g_ErrorFlag);
    EXPECT_EQ(g_pLastError, nullptr);
}

} // namespace
