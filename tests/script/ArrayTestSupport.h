// Fixture of the array tests: builds arrays from lists of values, calls the
// array built-ins the way the interpreter does (arguments are counted copies
// on a stack, errors thrown as the script exception), and stands in for the
// data structures' value comparison.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "ScriptTestSupport.h"
#include "script/Code_Array.h"
#include "script/Function_Array.h"

namespace script_test {

// The value comparison the arrays use from the data structures: numbers of
// any numeric kind within the epsilon, strings by strcmp, undefined equals
// undefined, arrays and structs by identity; -2 for anything else.
inline int ReferenceCompare(const RValue* a, const RValue* b, bool report, double epsilon)
{
    (void)report;
    auto numeric = [](const RValue& v, double* d) {
        switch (ValueKind(v)) {
        case VALUE_REAL: case VALUE_BOOL: *d = v.val; return true;
        case VALUE_INT32: *d = v.v32; return true;
        case VALUE_INT64: *d = static_cast<double>(v.v64); return true;
        default: return false;
        }
    };
    double x = 0;
    double y = 0;
    if (numeric(*a, &x) && numeric(*b, &y)) {
        const double d = x - y;
        return d < -epsilon ? -1 : (d > epsilon ? 1 : 0);
    }
    const uint32_t ka = ValueKind(*a);
    const uint32_t kb = ValueKind(*b);
    if (ka == VALUE_STRING && kb == VALUE_STRING) {
        const int r = strcmp(RefString_Text(a->pRefString), RefString_Text(b->pRefString));
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (ka == VALUE_UNDEFINED && kb == VALUE_UNDEFINED)
        return 0;
    if (ka == kb && (ka == VALUE_ARRAY || ka == VALUE_OBJECT))
        return a->ptr == b->ptr ? 0 : (a->ptr < b->ptr ? -1 : 1);
    return -2;
}

class ArrayTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        g_ArrayHooks = ArrayHooks{};
        g_ArrayHooks.compareValues = ReferenceCompare;
        g_ArrayCopyOnWrite = true;
        g_CurrentArrayOwner = 0;
        g_pCurrentSlotOwner = nullptr;
        g_pLastWrittenArray = nullptr;
        g_ArrayOutOfRange = ArrayOutOfRangeRecord{0, 0, 0, 0, 0};
    }

    void TearDown() override
    {
        for (RValue& v : held_)
            ReleaseValue(&v);
        held_.clear();
        g_ArrayHooks = ArrayHooks{};
        g_ArrayCopyOnWrite = true;
        g_pLastWrittenArray = nullptr;
        ScriptTest::TearDown();
    }

    // A value the fixture releases at the end of the test; the returned copy
    // does not count a reference of its own.
    RValue Hold(const RValue& v)
    {
        held_.push_back(v);
        return v;
    }
    RValue S(const char* text)
    {
        RValue v;
        MakeStringValue(&v, text);
        return Hold(v);
    }

    // A new array (reference count 1, held by the fixture) with counted
    // copies of the items.
    RValue A(const std::vector<RValue>& items)
    {
        RefDynamicArrayOfRValue* array = CreateArray();
        Array_SetLength(array, static_cast<int64_t>(items.size()));
        for (size_t i = 0; i < items.size(); ++i)
            CopyValue(&array->m_items[i], &items[i]);
        return Hold(Kind(VALUE_ARRAY, array));
    }
    RValue Nums(const std::vector<double>& numbers)
    {
        std::vector<RValue> items;
        for (double d : numbers)
            items.push_back(Number(d));
        return A(items);
    }

    struct CallResult {
        std::string error;
        RValue result;
    };

    // Calls a built-in with counted copies of the arguments, as the
    // interpreter's stack holds them; the result is held by the fixture.
    CallResult Call(BuiltinFunction function, const std::vector<RValue>& args, CInstance* self = nullptr)
    {
        std::vector<RValue> stack(args.size());
        for (size_t i = 0; i < args.size(); ++i)
            CopyValue(&stack[i], &args[i]);
        RValue result;
        SetUndefined(&result);
        const std::string error = ErrorOf(
            [&] { function(result, self, self, static_cast<int>(stack.size()), stack.data()); });
        for (RValue& v : stack)
            ReleaseValue(&v);
        return CallResult{error, Hold(result)};
    }

    // Runs the body with errors thrown; returns the message or "<no error>".
    template <typename F>
    std::string Raised(F body)
    {
        return ErrorOf(body);
    }

    static RefDynamicArrayOfRValue* Arr(const RValue& v) { return v.pArray; }

private:
    std::vector<RValue> held_;
};

} // namespace script_test
