// Shared fixture of the script-value tests: stands in for the layers above
// (member names, method calls) and cleans the process-wide state between
// tests, freeing every collected object the test made.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/MemoryManager.h"
#include "support/Subprocess.h"

#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/Code_ObjectSlots.h"
#include "script/Code_Value.h"
#include "script/Function_Value.h"
#include "script/JS_Convert.h"
#include "script/JS_Object.h"

namespace script_test {

// Member names get ids from 100000 in order of first use.
inline std::map<std::string, int32_t>& MemberIds()
{
    static std::map<std::string, int32_t> ids;
    return ids;
}

// The name given an id by MemberIds, or null.
inline const char* MemberNameOf(int32_t id)
{
    for (auto& [name, memberId] : MemberIds()) {
        if (memberId == id)
            return name.c_str();
    }
    return nullptr;
}

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

inline int32_t FindMemberId(const char* name)
{
    auto it = MemberIds().find(name);
    return it == MemberIds().end() ? -1 : it->second;
}

inline int32_t GetOrAddMemberId(const char* name)
{
    auto& ids = MemberIds();
    auto it = ids.find(name);
    if (it != ids.end())
        return it->second;
    const int32_t id = 100000 + static_cast<int32_t>(ids.size());
    ids.emplace(name, id);
    return id;
}

// Native bodies of the method objects a test makes.
using MethodBody = std::function<int(VXObjectBase* self, RValue* result, int argc, RValue* args)>;
inline std::map<VXObjectBase*, MethodBody>& Methods()
{
    static std::map<VXObjectBase*, MethodBody> methods;
    return methods;
}

inline int CallMethod(VXObjectBase* self, VXObjectBase* other, RValue* result, VXObjectBase* function, int argc,
                      RValue* args)
{
    (void)other;
    auto it = Methods().find(function);
    if (it == Methods().end())
        return JS_FAILED;
    return it->second(self, result, argc, args);
}

// A real method object (CScriptRef, object kind 3) running body: code that
// meets kind 3 may treat the object as a CScriptRef.
inline VXObjectBase* MakeMethod(MethodBody body)
{
    RValue holder;
    MakeMethodValue(&holder);
    VXObjectBase* method = holder.pObj;
    Methods()[method] = std::move(body);
    return method;
}

inline RValue MethodValue(MethodBody body)
{
    RValue v;
    v.pObj = MakeMethod(std::move(body));
    v.flags = 0;
    v.kind = VALUE_OBJECT;
    return v;
}

// A counted copy of a value, released with the last holder.
inline std::shared_ptr<RValue> HeldCopy(const RValue& value)
{
    RValue* copy = new RValue;
    CopyValue(copy, &value);
    return std::shared_ptr<RValue>(copy, [](RValue* v) {
        ReleaseValue(v);
        delete v;
    });
}

// A struct whose member name holds a method returning a copy of value.
inline RValue StructWithMethod(const char* name, const RValue& value)
{
    RValue s;
    MakeStructValue(&s);
    std::shared_ptr<RValue> copy = HeldCopy(value);
    RValue method = MethodValue([copy](VXObjectBase*, RValue* result, int, RValue*) {
        AssignValue(result, copy.get());
        return JS_DONE;
    });
    s.pObj->AddValue(name, &method, 7);
    return s;
}

inline RValue Number(double d)
{
    RValue v;
    SetReal(&v, d);
    return v;
}
inline RValue Int32(int32_t i)
{
    RValue v;
    v.v64 = 0;
    v.v32 = i;
    v.flags = 0;
    v.kind = VALUE_INT32;
    return v;
}
inline RValue Int64(int64_t i)
{
    RValue v;
    v.v64 = i;
    v.flags = 0;
    v.kind = VALUE_INT64;
    return v;
}
inline RValue Ref(int32_t i)
{
    RValue v = Int32(i);
    v.kind = VALUE_REF;
    return v;
}
inline RValue Bool(double d)
{
    RValue v = Number(d);
    v.kind = VALUE_BOOL;
    return v;
}
inline RValue Kind(uint32_t kind, void* ptr = nullptr)
{
    RValue v;
    v.ptr = ptr;
    v.flags = 0;
    v.kind = kind;
    return v;
}
inline RValue Undefined() { return Kind(VALUE_UNDEFINED); }
inline RValue Null() { return Kind(VALUE_NULL); }
inline RValue Unset() { return Kind(VALUE_UNSET); }

// A string value that releases itself.
struct Str {
    RValue v;
    explicit Str(const char* text) { MakeStringValue(&v, text); }
    ~Str() { ReleaseValue(&v); }
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    operator const RValue&() const { return v; }
};

// Frees every collected object: members and elements are released first,
// so that no release reaches an object already deleted.
inline void FreeAllObjects()
{
    // (The interpreter's kept locals structs are dropped from its list.)
    Object_FreeIdleLocals();
    CObjectSlotTable& table = g_ObjectSlots;
    for (int32_t i = 0; i < table.m_capacity; ++i) {
        VXObjectBase* object = table.m_slots[i];
        if (object == nullptr)
            continue;
        object->ReleaseProperties();
        if (object->m_kind == OBJECT_KIND_ARRAY) {
            auto* array = static_cast<RefDynamicArrayOfRValue*>(object);
            for (int32_t k = 0; k < array->m_length; ++k)
                ReleaseValue(&array->m_items[k]);
            array->m_length = 0;
        }
    }
    for (int32_t i = 0; i < table.m_capacity; ++i) {
        VXObjectBase* object = table.m_slots[i];
        if (object == nullptr)
            continue;
        FreeObjectSlot(i);
        delete object;
    }
    Methods().clear();
    // The shared prototypes (and the method cache) were among the objects
    // just freed.
    JS_ReleaseGlobalRoots();
    ValueBuiltins_ReleaseRoots();
}

// Thrown by the exit hook in place of ending the test process.
struct ProcessExit {
    int status;
};

class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_ScriptObjectHooks = ScriptObjectHooks{};
        g_ScriptObjectHooks.findMemberId = FindMemberId;
        g_ScriptObjectHooks.getOrAddMemberId = GetOrAddMemberId;
        g_ScriptObjectHooks.callMethod = CallMethod;
        g_ScriptErrorHooks = ScriptErrorHooks{};
        g_ScriptErrorHooks.exitProcess = [](int status) { throw ProcessExit{status}; };
        ResetErrorState();
    }

    void TearDown() override
    {
        ResetErrorState();
        FreeAllObjects();
        Scratch_Reset();
        g_pCurrentBuiltinName = nullptr;
        g_CurrentArrayOwner = 0;
        g_ScriptErrorHooks = ScriptErrorHooks{};
        g_ScriptObjectHooks = ScriptObjectHooks{};
    }

    static void ResetErrorState()
    {
        g_ErrorProbeMode = false;
        g_ErrorFlag = false;
        g_GameEnding = false;
        g_ErrorOccurred = false;
        RefString_Release(g_pLastError);
        g_pLastError = nullptr;
        RefString_Release(g_pLastCompileError);
        g_pLastCompileError = nullptr;
        ReleaseValue(&g_ExceptionUnhandledHandler);
        SetUndefined(&g_ExceptionUnhandledHandler);
    }

    // Errors are thrown (the code tables "exist"); runs body and returns the
    // "message" of the exception it threw, or "<no error>".
    template <typename F>
    static std::string ErrorOf(F body)
    {
        auto saved = g_ScriptErrorHooks.codeTablesReady;
        g_ScriptErrorHooks.codeTablesReady = [] { return true; };
        std::string message = "<no error>";
        try {
            body();
        } catch (const VXKSLException& e) {
            const RValue* m = Object_FindMemberValue(e.value.pObj, "message");
            message = m != nullptr && ValueStringText(*m) != nullptr ? ValueStringText(*m) : "<no message>";
        }
        g_ScriptErrorHooks.codeTablesReady = saved;
        return message;
    }

    static std::string MemberText(VXObjectBase* object, const char* name)
    {
        const RValue* m = Object_FindMemberValue(object, name);
        return m != nullptr && ValueStringText(*m) != nullptr ? ValueStringText(*m) : "<missing>";
    }

    // Text form of a value through ValueToString.
    static std::string TextOf(const RValue& v)
    {
        int32_t capacity = 16;
        char* base = static_cast<char*>(KILN_ALLOC(16, false));
        base[0] = '\0';
        char* cursor = base;
        try {
            ValueToString(&cursor, &base, &capacity, v);
        } catch (...) {
            KILN_FREE(base);
            throw;
        }
        std::string text(base);
        KILN_FREE(base);
        return text;
    }
};

// ---- Node.js as the reference of the JS-style conversions ----------------------------

using NodeResult = SubprocessResult;

// Runs a Node.js script with input on stdin.
inline NodeResult RunNode(const std::string& script, const std::string& input)
{
    std::string path = ::testing::TempDir() + "kiln_noderef_XXXXXX.js";
    const int fd = mkstemps(path.data(), 3);
    if (fd < 0)
        return NodeResult{false, {}, "mkstemps failed under " + ::testing::TempDir()};
    close(fd);
    std::ofstream(path) << script;
    NodeResult result = RunSubprocess("node '" + path + "'", input);
    std::remove(path.c_str());
    return result;
}

// A JSON string literal of UTF-8 text.
inline std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A double as a JS literal that reads back exactly.
inline std::string JsNumber(double d)
{
    if (d != d)
        return "NaN";
    if (d == 1.0 / 0.0)
        return "Infinity";
    if (d == -1.0 / 0.0)
        return "-Infinity";
    if (d == 0 && std::signbit(d))
        return "-0";
    char text[40];
    snprintf(text, sizeof(text), "%.17g", d);
    return text;
}

// The lines of Node's output.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

inline bool SameNumber(double a, double b)
{
    if (a != a || b != b)
        return a != a && b != b;
    return a == b && std::signbit(a) == std::signbit(b);
}

} // namespace script_test
