// The method built-ins over a stand-in script table and registry: method
// values made from script indices (cached when unbound), from built-in
// indices (function objects), from other methods, with bound selves, and
// method_get_index answering the highest matching position.
#include <cstring>
#include <string>
#include <vector>

#include "ScriptTestSupport.h"
#include "script/Code_GC.h"
#include "script/Function_Value.h"
#include "script/JS_Object.h"

using namespace script_test;

namespace {

// Stands in for a script record. The hooks installed in SetUp read only its name and code index.
struct FakeScript {
    const char* name;
    int32_t codeIndex;  // bit 31: a constructor
};

// Positions 0..4; position 3 is the same script as position 1 (the table
// may list one twice), position 2 is empty.
FakeScript g_plain{"plain", 10};
// Bit 31 marks Maker as a constructor, which the method built from it reports as
// OBJFLAG_CONSTRUCTOR.
FakeScript g_maker{"Maker", static_cast<int32_t>(0x80000000u | 11)};
FakeScript g_native{"native_backed", 12};
// Index 2 is empty and Maker sits at both 1 and 3, which exercises empty slots and the choice of
// the highest position.
void* g_scripts[] = {&g_plain, &g_maker, nullptr, &g_maker, &g_native};

// The bodies do nothing; the tests only compare these functions' addresses.
void BuiltinA(RValue&, CInstance*, CInstance*, int, RValue*) {}
void BuiltinB(RValue&, CInstance*, CInstance*, int, RValue*) {}
// Position 2 registers BuiltinA again.
const BuiltinEntry g_registry[] = {{"a", BuiltinA, 2}, {"b", BuiltinB, -1}, {"a_again", BuiltinA, 2}};

// One struct per script position is filled in during SetUp and handed out by scriptStatics. For
// g_maker the search stops at its first position, so it gets g_statics[1].
VXObjectBase* g_statics[5] = {};

class ValueBuiltinMethodTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        // Resetting the hooks first clears any hook a previous test installed before this test's
        // own are set.
        g_MethodHooks = MethodHooks{};
        g_MethodHooks.scriptCount = [] { return 5; };
        g_MethodHooks.scriptAt = [](int32_t i) -> void* { return i >= 0 && i < 5 ? g_scripts[i] : nullptr; };
        g_MethodHooks.scriptName = [](void* s) { return static_cast<FakeScript*>(s)->name; };
        g_MethodHooks.scriptCodeIndex = [](void* s) { return static_cast<FakeScript*>(s)->codeIndex; };
        // Only BuiltinB is backed by a script (g_native). A function object around BuiltinA
        // therefore has no script, which the "no method" cases rely on.
        g_MethodHooks.findScriptByFunction = [](void* f) -> void* {
            return f == reinterpret_cast<void*>(&BuiltinB) ? &g_native : nullptr;
        };
        g_MethodHooks.scriptStatics = [](void* s) -> VXObjectBase* {
            for (int i = 0; i < 5; ++i)
                if (g_scripts[i] == s)
                    return g_statics[i];
            return nullptr;
        };
        g_MethodHooks.builtinCount = [] { return 3; };
        // The outputs are optional, and an index outside 0..2 answers false, so 3 and above name
        // no built-in.
        g_MethodHooks.builtinAt = [](int32_t i, BuiltinFunction* f, int32_t* argc) {
            if (i < 0 || i >= 3)
                return false;
            if (f != nullptr)
                *f = g_registry[i].function;
            if (argc != nullptr)
                *argc = g_registry[i].argc;
            return true;
        };
        g_ValueBuiltinHooks = ValueBuiltinHooks{};
        for (VXObjectBase*& s : g_statics) {
            RValue v;
            MakeStructValue(&v);
            s = v.pObj;
        }
    }
    void TearDown() override
    {
        // Results kept by Call are released here, before the roots are dropped and the hooks
        // cleared.
        for (RValue& v : held_)
            ReleaseValue(&v);
        ValueBuiltins_ReleaseRoots();
        JS_ReleaseGlobalRoots();
        g_MethodHooks = MethodHooks{};
        g_ValueBuiltinHooks = ValueBuiltinHooks{};
        ScriptTest::TearDown();
    }

    // Each result is kept in held_ so TearDown can release it; the callers receive a copy of the
    // value.
    RValue Call(BuiltinFunction f, std::vector<RValue> args)
    {
        RValue result = Undefined();
        f(result, nullptr, nullptr, static_cast<int>(args.size()), args.data());
        held_.push_back(result);
        return result;
    }
    RValue Method(RValue self, RValue function) { return Call(method_value, {self, function}); }
    // Checks that the value is an object before casting, so a wrong kind is reported instead of
    // being read as a method.
    static CScriptRef* Ref(const RValue& v)
    {
        EXPECT_EQ(ValueKind(v), static_cast<uint32_t>(VALUE_OBJECT));
        return static_cast<CScriptRef*>(v.pObj);
    }
    static RValue StructOf(VXObjectBase* o) { return Kind(VALUE_OBJECT, o); }

    std::vector<RValue> held_;
};

TEST_F(ValueBuiltinMethodTest, ScriptIndicesGiveMethodsCachedWhenUnbound)
{
    // 100001 minus 100000 is position 1, Maker. The method takes its statics from g_statics[1] and
    // its constructor flag from bit 31.
    RValue first = Method(Undefined(), Number(100001));
    CScriptRef* m = Ref(first);
    EXPECT_EQ(m->m_script, &g_maker);
    EXPECT_STREQ(m->m_class, "method");
    EXPECT_STREQ(m->m_name, "Maker");
    EXPECT_EQ(m->m_statics, g_statics[1]);
    EXPECT_EQ(m->m_prototype, Method_Prototype());
    EXPECT_STREQ(Method_Prototype()->m_class, "[[Method]]");
    EXPECT_NE(m->m_flags & OBJFLAG_CONSTRUCTOR, 0u);
    EXPECT_EQ(ValueKind(m->m_boundSelf), static_cast<uint32_t>(VALUE_UNSET));
    EXPECT_EQ(Method(Undefined(), Number(100001)).pObj, m);  // the cache

    // Below 100000 a number names the script directly; a plain script is no
    // constructor.
    CScriptRef* plain = Ref(Method(Undefined(), Number(100000)));
    // Position 0 is the plain script, whose code index has bit 31 clear, so no constructor flag is
    // set.
    EXPECT_EQ(plain->m_flags & OBJFLAG_CONSTRUCTOR, 0u);
    EXPECT_EQ(Ref(Method(Undefined(), Number(4)))->m_script, &g_native);

    // Bound: a new object every time, the self stored.
    RValue holder;
    MakeStructValue(&holder);
    // A bound method is built fresh on each call and stores the holder as its self, so it neither
    // hits nor fills the unbound cache.
    RValue a = Method(holder, Number(100001));
    RValue b = Method(holder, Number(100001));
    EXPECT_NE(a.pObj, b.pObj);
    EXPECT_NE(a.pObj, m);
    EXPECT_EQ(Ref(a)->m_boundSelf.pObj, holder.pObj);

    // From another method or function object: its script, never cached.
    RValue again = Method(Undefined(), first);
    EXPECT_NE(again.pObj, m);
    EXPECT_EQ(Ref(again)->m_script, &g_maker);
    // The function object wraps BuiltinB, which findScriptByFunction maps to g_native.
    RValue backed = StructOf(JS_MakeFunctionObject(BuiltinB, 0, false));
    EXPECT_EQ(Ref(Method(Undefined(), backed))->m_script, &g_native);
}

TEST_F(ValueBuiltinMethodTest, WhatGivesNoMethod)
{
    struct Row {
        const char* name;
        RValue function;
    } rows[] = {
        {"empty script slot", Number(100002)},
        {"past the table", Number(100005)},
        {"bit 24 set", Number(0x1000000 | 100001)},
        {"a struct that is no method", StructOf(g_statics[0])},
        {"a function no script runs", StructOf(JS_MakeFunctionObject(BuiltinA, 0, false))},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ValueKind(Method(Undefined(), row.function)), static_cast<uint32_t>(VALUE_UNDEFINED)) << row.name;
}

TEST_F(ValueBuiltinMethodTest, BuiltinIndicesGiveFunctionObjects)
{
    // Number(1) names registry entry 1, BuiltinB, and gives a function object with flags 1 and no
    // script. A new one is made on each call.
    RValue f = Method(Undefined(), Number(1));
    CScriptRef* object = Ref(f);
    EXPECT_EQ(f.flags, 1);
    EXPECT_EQ(object->m_nativeFunction, reinterpret_cast<void*>(&BuiltinB));
    EXPECT_EQ(object->m_script, nullptr);
    EXPECT_NE(Method(Undefined(), Number(1)).pObj, object);  // not cached
    RValue length;
    JS_GetOwnNamed(object, &length, "length");
    // Entry 1 declares argc -1, and its length comes out as 0. Entry 0 declares 2, which becomes
    // its length.
    EXPECT_EQ(length.val, 0);  // a variable count declares none
    JS_GetOwnNamed(Ref(Method(Undefined(), Number(0))), &length, "length");
    EXPECT_EQ(length.val, 2);
}

TEST_F(ValueBuiltinMethodTest, BoundSelvesFromInstanceIds)
{
    // Kept static so the hook lambda below can reach it without a capture.
    static VXObjectBase* s_instance = nullptr;
    s_instance = g_statics[4];
    g_ValueBuiltinHooks.firstInstance = [](int32_t id, CInstance*, CInstance*) {
        return id == 100005 ? s_instance : nullptr;
    };
    EXPECT_EQ(Ref(Method(Number(100005), Number(100000)))->m_boundSelf.pObj, s_instance);
    // An id with no instance raises an error naming that id.
    EXPECT_EQ(ErrorOf([&] { Method(Number(100006), Number(100000)); }), "Unable to find instance for id 100006");
    // -16 finds nothing without an error: the method is unbound.
    EXPECT_EQ(ValueKind(Ref(Method(Number(-16), Number(100000)))->m_boundSelf), static_cast<uint32_t>(VALUE_UNSET));
}

// Maker sits at positions 1 and 3, so its index is 100003. BuiltinA is registered at 0 and 2,
// giving "2". A function in no registry gives -1, and anything else gives undefined.
TEST_F(ValueBuiltinMethodTest, GetIndexAnswersTheHighestMatchingPosition)
{
    struct Row {
        const char* name;
        RValue method;
        const char* index;
    } rows[] = {
        {"script listed twice", Method(Undefined(), Number(100001)), "100003"},
        {"script listed once", Method(Undefined(), Number(100000)), "100000"},
        {"built-in registered twice", Method(Undefined(), Number(0)), "2"},
        {"built-in", Method(Undefined(), Number(1)), "1"},
        {"unregistered native", StructOf(JS_MakeFunctionObject(
                                    [](RValue&, CInstance*, CInstance*, int, RValue*) {}, 0, false)),
         "-1"},
        {"a method of no script or function", StructOf(new CScriptRef()), "undefined"},
        {"not callable", Number(3), "undefined"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(TextOf(Call(method_get_index, {row.method})), row.index) << row.name;
    // 2 is below the built-in count of 3, and 100004 names g_native. 100002 is the empty slot, and
    // 3 is past the registry.
    EXPECT_TRUE(Method_IsValidFunctionIndex(2));
    EXPECT_TRUE(Method_IsValidFunctionIndex(100004));
    EXPECT_FALSE(Method_IsValidFunctionIndex(100002));
    EXPECT_FALSE(Method_IsValidFunctionIndex(3));
}

} // namespace
