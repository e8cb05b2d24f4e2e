// Tables of instruction cases: a row pushes its operands (left first), runs
// one instruction and checks the items it left, or the exact error it raised.
//
// Operand forms: "d:2.5" "f:1.5" "i:7" "l:-3" "b:1" "s:text" push a typed
// item; "v.num:x" "v.i32:x" "v.i64:x" "v.bool:x" "v.ref:x" "v.str:text"
// "v.nullstr" "v.undef" "v.null" "v.unset" "v.array" "v.ptr" "v.struct"
// "v.vec3" push a value; "u" pushes nothing (a ".u" operand).
// Expected: the same typed forms for the item left ("d:nan", "d:inf",
// "d:nanbits" for the stored NaN 0x7FFFFFFFFFFFFFFF), the value forms for a
// 16-byte value, "err:<message>" for an error.
#pragma once

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "script/Code_Array.h"
#include "vm/VMTestSupport.h"

namespace vm_test {

struct InstrCase {
    std::string instruction;            // e.g. "add.i.v 2"
    std::vector<std::string> operands;  // left first
    std::string expected;
};

inline std::string Rest(const std::string& form)
{
    const size_t colon = form.find(':');
    return colon == std::string::npos ? "" : form.substr(colon + 1);
}

inline double ParseDouble(const std::string& text) { return strtod(text.c_str(), nullptr); }
inline int64_t ParseInt(const std::string& text) { return strtoll(text.c_str(), nullptr, 0); }

class InstrTableTest : public VMTest {
protected:
    // The kasm line that pushes an operand ("" for ".u").
    std::string PushLine(const std::string& form)
    {
        const std::string rest = Rest(form);
        switch (form[0]) {
        case 'd': return "push.d " + rest;
        case 'f': return "push.f " + rest;
        case 'i': return "push.i " + rest;
        case 'l': return "push.l " + rest;
        case 'b': return std::string("push.b ") + (rest == "0" ? "false" : "true");
        case 's': return "push.s \"" + rest + "\"";
        case 'u': return "";
        default: break;
        }
        RValue v;
        SetUndefined(&v);
        const std::string kind = form.substr(2, form.find(':') == std::string::npos ? std::string::npos
                                                                                      : form.find(':') - 2);
        if (kind == "num") {
            v = Number(ParseDouble(rest));
        } else if (kind == "i32") {
            v = Int32(int32_t(ParseInt(rest)));
        } else if (kind == "i64") {
            v = Int64(ParseInt(rest));
        } else if (kind == "bool") {
            v = Bool(ParseDouble(rest));
        } else if (kind == "ref") {
            v = Ref(int32_t(ParseInt(rest)));
        } else if (kind == "str") {
            MakeStringValue(&v, rest.c_str());
        } else if (kind == "nullstr") {
            v = Kind(VALUE_STRING, nullptr);
        } else if (kind == "undef") {
            v = Undefined();
        } else if (kind == "null") {
            v = Null();
        } else if (kind == "unset") {
            v = Unset();
        } else if (kind == "array") {
            v = Kind(VALUE_ARRAY, CreateArray());
        } else if (kind == "ptr") {
            v = Kind(VALUE_PTR, reinterpret_cast<void*>(0x1000));
        } else if (kind == "struct") {
            MakeStructValue(&v);
        } else if (kind == "vec3") {
            v = Kind(VALUE_VEC3, nullptr);
        } else {
            ADD_FAILURE() << "unknown operand " << form;
        }
        const int32_t n = AddValue(v);
        ReleaseValue(&v);
        return "push.v self $#" + std::to_string(n) + "$";
    }

    std::string Program(const InstrCase& c)
    {
        std::string text;
        for (const std::string& operand : c.operands) {
            const std::string line = PushLine(operand);
            if (!line.empty())
                text += line + "\n";
        }
        return text + c.instruction + "\nbreak -10\n";
    }

    static void ExpectNumber(double expected, const std::string& text, double actual)
    {
        if (text == "nanbits") {
            uint64_t bits;
            memcpy(&bits, &actual, 8);
            EXPECT_EQ(bits, 0x7FFFFFFFFFFFFFFFull);
        } else if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(actual)) << actual;
        } else {
            EXPECT_EQ(actual, expected);
            EXPECT_EQ(std::signbit(actual), std::signbit(expected)) << "sign of zero";
        }
    }

    // Checks the captured items against the expected form and releases what
    // they hold.
    void ExpectItems(const std::string& expected, const std::vector<uint8_t>& bytes)
    {
        const std::string rest = Rest(expected);
        switch (expected[0]) {
        case 'd':
            ASSERT_EQ(bytes.size(), 8u);
            ExpectNumber(ParseDouble(rest), rest, F64At(bytes));
            return;
        case 'f':
            ASSERT_EQ(bytes.size(), 4u);
            EXPECT_EQ(F32At(bytes), float(ParseDouble(rest)));
            return;
        case 'i':
        case 'b':
            ASSERT_EQ(bytes.size(), 4u);
            EXPECT_EQ(I32At(bytes), int32_t(ParseInt(rest)));
            return;
        case 'l':
            ASSERT_EQ(bytes.size(), 8u);
            EXPECT_EQ(I64At(bytes), ParseInt(rest));
            return;
        case 's': {
            ASSERT_EQ(bytes.size(), 8u);
            RefString* s = StringAt(bytes);
            EXPECT_EQ(std::string(RefString_Text(s)), rest);
            // A new string has one reference; a test value's string the
            // fixture's one more. A pushed constant's shared copy lets go
            // of its reference first.
            VM_ReleaseSharedStrings();
            if (s != nullptr) {
                EXPECT_EQ(RefString_Count(s), HoldsString(s) ? 2 : 1);
            }
            RefString_Release(s);
            return;
        }
        default:
            break;
        }
        ASSERT_EQ(expected[0], 'v') << expected;
        ASSERT_EQ(bytes.size(), 16u);
        RValue v = ValueAt(bytes);
        const std::string kind = expected.substr(2, expected.find(':') == std::string::npos
                                                        ? std::string::npos
                                                        : expected.find(':') - 2);
        if (kind == "num") {
            EXPECT_EQ(ValueKind(v), VALUE_REAL);
            ExpectNumber(ParseDouble(rest), rest, v.val);
        } else if (kind == "i32") {
            EXPECT_EQ(ValueKind(v), VALUE_INT32);
            EXPECT_EQ(v.v32, int32_t(ParseInt(rest)));
        } else if (kind == "i64") {
            EXPECT_EQ(ValueKind(v), VALUE_INT64);
            EXPECT_EQ(v.v64, ParseInt(rest));
        } else if (kind == "bool") {
            EXPECT_EQ(ValueKind(v), VALUE_BOOL);
            EXPECT_EQ(v.val, ParseDouble(rest));
        } else if (kind == "str") {
            EXPECT_EQ(ValueKind(v), VALUE_STRING);
            if (ValueKind(v) == VALUE_STRING) {
                EXPECT_EQ(std::string(RefString_Text(v.pRefString)), rest);
            }
        } else {
            ADD_FAILURE() << "unknown expectation " << expected;
        }
        ReleaseValue(&v);
    }

    // Runs one row and checks it.
    void RunCase(const InstrCase& c)
    {
        std::string operands;
        for (const std::string& o : c.operands)
            operands += " " + o;
        SCOPED_TRACE(c.instruction + " <-" + operands + " => " + c.expected);
        CCode* code = Load(Program(c));
        ReleaseCaptured();
        if (c.expected.rfind("err:", 0) == 0) {
            EXPECT_EQ(Error([&] { Run(code); }), c.expected.substr(4));
            EXPECT_EQ(g_pCurrentVMContext, nullptr);
            return;
        }
        const std::string error = Error([&] { Run(code); });
        ASSERT_EQ(error, "<no error>");
        ASSERT_EQ(Captures().size(), 1u);
        ExpectItems(c.expected, Captures()[0].bytes);
        ReleaseCaptured();
    }

    void RunCases(const std::vector<InstrCase>& cases)
    {
        for (const InstrCase& c : cases)
            RunCase(c);
    }
};

// The seven item types, and operand forms of each for a left and a right
// value.
inline const char* const kItemTypes[7] = {"d", "f", "i", "l", "b", "s", "v"};

inline std::string OperandOf(int type, const std::string& number, const std::string& boolean = "1")
{
    switch (type) {
    case 0: return "d:" + number;
    case 1: return "f:" + number;
    case 2: return "i:" + number;
    case 3: return "l:" + number;
    case 4: return "b:" + boolean;
    case 5: return "s:" + number;
    default: return "v.num:" + number;
    }
}

// A grid cell in short form: "E" the member's execution error, "d9" an item
// of type d holding 9, "vd9" a number value 9 ("vi" int32, "vl" int64, "vs"
// string, "vb" bool).
inline std::string Expand(const std::string& cell, const std::string& error)
{
    if (cell == "E")
        return "err:" + error;
    if (cell[0] == 'v') {
        const char k = cell[1];
        const char* kind = k == 'd' ? "num" : k == 'i' ? "i32" : k == 'l' ? "i64" : k == 's' ? "str" : "bool";
        return std::string("v.") + kind + ":" + cell.substr(2);
    }
    return cell.substr(0, 1) + ":" + cell.substr(1);
}

} // namespace vm_test
