// "Arguments" objects (their store, index reads and writes, and the delete
// rule that gives an element's value back), the intrinsics behind array
// literals, instances, the global scope, static variables and the test
// harness, native accessors, and the JSON form of a struct.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <string>
#include <vector>

#include "ScriptTestSupport.h"
#include "script/Code_GC.h"
#include "script/Function_Value.h"
#include "script/JS_Object.h"
#include "support/CaptureStdout.h"

using namespace script_test;

namespace {

class JSIntrinsicTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        g_JSObjectHooks = JSObjectHooks{};
        g_JSObjectHooks.memberName = MemberNameOf;
        g_ValueBuiltinHooks = ValueBuiltinHooks{};
    }
    void TearDown() override
    {
        g_pGlobalObject = nullptr;
        ScriptTest::TearDown();
        // Global roots are released only after the base teardown has run, and the hook tables are
        // emptied last.
        JS_ReleaseGlobalRoots();
        g_JSObjectHooks = JSObjectHooks{};
        g_ValueBuiltinHooks = ValueBuiltinHooks{};
    }

    // Wraps an object pointer as a VALUE_OBJECT value, the form in which the intrinsics and member
    // setters below take a struct.
    static RValue StructOf(VXObjectBase* object) { return Kind(VALUE_OBJECT, object); }

    // Builds a fresh object through JS_NewObject and returns only the pointer held in the new
    // value.
    static VXObjectBase* NewObject()
    {
        RValue v;
        JS_NewObject(&v);
        return v.pObj;
    }

    // Calls a builtin the way the runtime does. The result starts as undefined, the same object is
    // passed as both self and other, and argc comes from the vector size, so an empty vector
    // passes a count of zero.
    static RValue Call(BuiltinFunction f, std::vector<RValue> args, VXObjectBase* self = nullptr)
    {
        RValue result = Undefined();
        f(result, reinterpret_cast<CInstance*>(self), reinterpret_cast<CInstance*>(self),
          static_cast<int>(args.size()), args.data());
        return result;
    }

    // A counted read through the hooks, as its text.
    static std::string Read(VXObjectBase* o, const char* name)
    {
        RValue out;
        JS_GetOwnNamed(o, &out, name);
        // An absent member reads as unset and maps to "<unset>", so it can be told apart from a
        // member that holds undefined, which TextOf writes as "undefined".
        std::string text = ValueKind(out) == VALUE_UNSET ? "<unset>" : TextOf(out);
        // The read hands back a counted value, so it is released once its text is taken; without
        // this the reference counts that the tests check would drift upward.
        ReleaseValue(&out);
        return text;
    }

    // Deletes non-strictly (the last argument is false) and returns the outcome. Each call also
    // checks that the outcome is a VALUE_BOOL.
    static bool DeleteOf(VXObjectBase* o, const char* name)
    {
        RValue out = Undefined();
        JS_DeleteProperty(o, &out, name, false);
        EXPECT_EQ(ValueKind(out), static_cast<uint32_t>(VALUE_BOOL));
        return out.val != 0;
    }
};

// ---- "Arguments" objects ------------------------------------------------------------

TEST_F(JSIntrinsicTest, ArgumentsObjectHoldsCountedCopiesUpToTheDeclaredLength)
{
    // The declared length 3, not the two values passed below, sets how many slots the arguments
    // store gets.
    CScriptRef* f = JS_MakeFunctionObject(nullptr, 3, false);
    Str text("first");
    RValue args[2] = {text.v, Number(2)};
    RValue made;
    // With the last argument false the object gets a callee member; the call further down passes
    // true and gets none.
    JS_CreateArguments(&made, f, 2, args, false);
    VXObjectBase* a = made.pObj;

    EXPECT_STREQ(a->m_class, "Arguments");
    EXPECT_TRUE(JS_IsArgumentsObject(a));
    EXPECT_EQ(a->m_prototype, g_pObjectPrototype);
    EXPECT_NE(a->m_flags & OBJFLAG_EXTENSIBLE, 0u);
    EXPECT_EQ(text.v.pRefString->refCount, 2);  // the store's copy

    RValue length;
    JS_GetOwnProperty(a, &length, "length");
    EXPECT_EQ(length.val, 2);
    // length and callee are writable and configurable but not enumerable, while the elements
    // checked below carry every attribute.
    EXPECT_EQ(length.flags, JS_ATTR_CONFIGURABLE | JS_ATTR_WRITABLE);
    RValue callee;
    JS_GetOwnProperty(a, &callee, "callee");
    EXPECT_EQ(callee.pObj, f);
    EXPECT_EQ(callee.flags, JS_ATTR_CONFIGURABLE | JS_ATTR_WRITABLE);

    // The store has room for the declared three; index 2 exists but was not
    // passed; index 3 is outside and reads as an ordinary (absent) member.
    struct Row {
        const char* name;
        const char* text;
    } rows[] = {{"0", "first"}, {"1", "2"}, {"2", "undefined"}, {"3", "<unset>"}, {"01", "2"}};
    for (const Row& row : rows)
        EXPECT_EQ(Read(a, row.name), row.text) << row.name;
    RValue element;
    JS_GetOwnProperty(a, &element, "0");
    EXPECT_EQ(element.flags, JS_ATTR_ALL);

    // Writes by index go to the store, as counted copies.
    Str second("second");
    // An index write returns JS_DONE and replaces the stored number; the new string's count rises
    // from 1 to 2.
    EXPECT_EQ(JS_Put(a, &second.v, "1", false), JS_DONE);
    EXPECT_EQ(Read(a, "1"), "second");
    EXPECT_EQ(second.v.pRefString->refCount, 2);

    RValue without;
    // No values and a null array are passed. Index 2 still reads undefined because the store is
    // sized from f's declared length of three.
    JS_CreateArguments(&without, f, 0, nullptr, true);
    EXPECT_EQ(Read(without.pObj, "callee"), "<unset>");
    EXPECT_EQ(Read(without.pObj, "length"), "0");
    EXPECT_EQ(Read(without.pObj, "2"), "undefined");
}

TEST_F(JSIntrinsicTest, DeletingAnArgumentGivesItsValueBack)
{
    Str text("kept by the caller");
    RValue args[2] = {text.v, Number(7)};
    RValue made;
    // With no function object, the store's room comes from the two values passed, so index 2 lies
    // outside it below.
    JS_CreateArguments(&made, nullptr, 2, args, true);
    VXObjectBase* a = made.pObj;
    ASSERT_EQ(text.v.pRefString->refCount, 2);

    // Deleting an element answers true, releases the store's reference (the count goes from 2 to
    // 1) and leaves the slot reading undefined, not unset.
    EXPECT_TRUE(DeleteOf(a, "0"));
    // The store's reference is released, not dropped on the floor.
    EXPECT_EQ(text.v.pRefString->refCount, 1);
    EXPECT_EQ(Read(a, "0"), "undefined");
    // A second delete of the same slot still answers true and releases nothing more, so the count
    // stays at 1.
    EXPECT_TRUE(DeleteOf(a, "0"));
    EXPECT_EQ(text.v.pRefString->refCount, 1);

    // Outside the store: refused, nothing touched.
    EXPECT_FALSE(DeleteOf(a, "2"));
    // A name too large for any index is refused, just like the out-of-range index 2.
    EXPECT_FALSE(DeleteOf(a, "99999999999999999999"));
    EXPECT_EQ(Read(a, "1"), "7");
    // Other names follow the ordinary rule ("length" is configurable).
    EXPECT_TRUE(DeleteOf(a, "length"));
    // Once deleted, length reads as an absent member.
    EXPECT_EQ(Read(a, "length"), "<unset>");
}

// ---- intrinsics -------------------------------------------------------------------

TEST_F(JSIntrinsicTest, ArrayLiteralKeepsItsArgumentsInOrder)
{
    Str text("b");
    // A marker is set before the call and checked after it: building the literal leaves
    // g_CurrentArrayOwner as it found it.
    g_CurrentArrayOwner = 1234;
    RValue array = Call(F_JSNewKSLArray, {Number(1), text.v, Number(3)});
    EXPECT_EQ(g_CurrentArrayOwner, 1234);
    ASSERT_EQ(ValueKind(array), static_cast<uint32_t>(VALUE_ARRAY));
    ASSERT_EQ(array.pArray->m_length, 3);
    EXPECT_EQ(TextOf(array.pArray->m_items[0]), "1");
    EXPECT_EQ(TextOf(array.pArray->m_items[1]), "b");
    EXPECT_EQ(TextOf(array.pArray->m_items[2]), "3");
    EXPECT_EQ(text.v.pRefString->refCount, 2);  // the element is a counted copy
    ReleaseValue(&array);

    // With no arguments the result is still an array, of length 0.
    RValue empty = Call(F_JSNewKSLArray, {});
    ASSERT_EQ(ValueKind(empty), static_cast<uint32_t>(VALUE_ARRAY));
    EXPECT_EQ(empty.pArray->m_length, 0);
    ReleaseValue(&empty);
}

TEST_F(JSIntrinsicTest, InstanceAndGlobalScopeLookups)
{
    // The hook lambda captures nothing, so it reaches the test's object through this static.
    static VXObjectBase* s_instance = nullptr;
    s_instance = NewObject();
    g_ValueBuiltinHooks.firstInstance = [](int32_t id, CInstance*, CInstance*) {
        return id == 7 ? s_instance : nullptr;
    };
    RValue found = Call(F_JSGetInstance, {Number(7)});
    EXPECT_EQ(ValueKind(found), static_cast<uint32_t>(VALUE_OBJECT));
    EXPECT_EQ(found.pObj, s_instance);
    // An id with no instance still yields a VALUE_OBJECT, holding a null pointer, not undefined.
    RValue none = Call(F_JSGetInstance, {Number(8)});
    EXPECT_EQ(ValueKind(none), static_cast<uint32_t>(VALUE_OBJECT));
    EXPECT_EQ(none.pObj, nullptr);

    g_pGlobalObject = NewObject();
    // F_JSGlobalScope answers whatever g_pGlobalObject holds at the time of the call.
    EXPECT_EQ(Call(F_JSGlobalScope, {}).pObj, g_pGlobalObject);
}

TEST_F(JSIntrinsicTest, CopyStaticFillsThePrototypeOnce)
{
    static VXObjectBase* s_statics = nullptr;
    s_statics = NewObject();
    s_statics->AddReal("counter", 1, JS_ATTR_ALL);
    RValue marker = Number(1);
    *s_statics->FindOrAllocSlot(99999) = marker;
    // Only script index 4 has statics. Both 100004 and 4 reach them below, while -3 and 100009
    // reach none.
    g_JSObjectHooks.scriptStatics = [](int32_t index) { return index == 4 ? s_statics : nullptr; };

    VXObjectBase* prototype = NewObject();
    VXObjectBase* self = NewObject();
    self->m_prototype = prototype;

    for (double index : {-3.0, 100009.0})  // no such script: nothing copied
        Call(F_JSCopyStatic, {Number(index)}, self);
    EXPECT_EQ(Object_FindMemberValue(prototype, "counter"), nullptr);

    // The statics go to self's prototype, not to self: counter arrives there with the value 1.
    Call(F_JSCopyStatic, {Number(100004)}, self);
    ASSERT_NE(Object_FindMemberValue(prototype, "counter"), nullptr);
    EXPECT_EQ(Object_FindMemberValue(prototype, "counter")->val, 1);
    EXPECT_EQ(prototype->FindSlot(99999), nullptr);  // the marker stays with the statics

    // Once the prototype carries the marker its statics count as set up.
    *prototype->FindOrAllocSlot(99999) = marker;
    // The statics now say 2. After one more call the prototype still holds 1, showing that a
    // marked prototype is not filled again.
    Object_FindMemberValue(s_statics, "counter")->val = 2;
    Call(F_JSCopyStatic, {Number(4)}, self);
    EXPECT_EQ(Object_FindMemberValue(prototype, "counter")->val, 1);

    // Self without a prototype: nothing happens.
    Call(F_JSCopyStatic, {Number(4)}, NewObject());
}

TEST_F(JSIntrinsicTest, PrintWritesTheTextAndTheFailuresRaiseIt)
{
    Str text("hello");
    // Standard output is captured from here until Finish, so both prints are collected into one
    // string.
    CaptureStdout capture;
    Call(F_JSPrint, {text.v});
    Call(F_JSPrint, {Number(2.5)});
    EXPECT_EQ(capture.Finish(), "hello2.50");  // numbers as the runtime writes them
    // F_JSFail raises the error text of its argument; the number 3 is written as "3".
    EXPECT_EQ(ErrorOf([&] { Call(F_JSFail, {text.v}); }), "hello");
    EXPECT_EQ(ErrorOf([&] { Call(F_JSFail, {Number(3)}); }), "3");
}

// ---- native accessors and JSON -----------------------------------------------------

TEST_F(JSIntrinsicTest, AccessorsFallBackToTheNativeBuiltinMember)
{
    // The native lambdas cannot capture, so they log their calls into this static, which is
    // cleared first.
    static std::vector<std::string> calls;
    calls.clear();
    // Builds a function object with the default hooks and no script. Its only way into native code
    // is the "[[Call_Cpp_Builtin]]" member, which holds the accessor pointer as a VALUE_PTR.
    auto withCpp = [](JSCppBuiltinAccessor native) {
        auto* f = new CScriptRef();
        JS_InstallDefaultHooks(f);
        RValue p = Kind(VALUE_PTR, reinterpret_cast<void*>(native));
        f->AddValue("[[Call_Cpp_Builtin]]", &p, 0);
        return f;
    };
    // The getter logs its integer argument and whether self is set, then releases result before
    // storing 42 in it.
    CScriptRef* getter = withCpp([](VXObjectBase* self, int zero, RValue* result) {
        calls.push_back("get " + std::to_string(zero) + (self != nullptr ? " self" : ""));
        ReleaseValue(result);
        SetReal(result, 42);
    });
    CScriptRef* setter = withCpp([](VXObjectBase*, int, RValue* value) { calls.push_back("set " + TextOf(*value)); });
    RValue accessor;
    JS_MakeAccessorValue(&accessor, getter, setter);
    VXObjectBase* o = NewObject();
    o->AddValue("answer", &accessor, JS_ATTR_ALL);

    RValue read;
    // Reading the accessor member runs the getter with o as self and 0 as the integer, which gives
    // the entry "get 0 self".
    EXPECT_EQ(JS_Get(o, &read, "answer"), JS_DONE);
    EXPECT_EQ(read.val, 42);
    const RValue five = Number(5);
    EXPECT_EQ(JS_Put(o, &five, "answer", false), JS_DONE);
    // Exactly one getter call and then one setter call; the setter sees the written value 5 as its
    // third parameter.
    EXPECT_EQ(calls, (std::vector<std::string>{"get 0 self", "set 5"}));

    // A function with neither a script, a native function nor the member
    // calls nothing.
    auto* bare = new CScriptRef();
    RValue plain;
    JS_MakeAccessorValue(&plain, bare, nullptr);
    RValue nothing = Undefined();
    // The bare function has no route to any code, so the getter call answers JS_FAILED and no
    // native runs; the log stays at two entries.
    EXPECT_EQ(JS_CallAccessorGetter(o, &nothing, plain), JS_FAILED);
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(JSIntrinsicTest, StructToJsonListsSetMembersButNotMethods)
{
    // The converter handles only strings and reals; every other kind gives null.
    g_JSObjectHooks.valueToJson = [](const RValue* v) -> json_object* {
        if (ValueKind(*v) == VALUE_STRING)
            return json_object_new_string(ValueStringText(*v));
        if (ValueKind(*v) == VALUE_REAL)
            return json_object_new_double(v->val);
        return nullptr;
    };
    VXObjectBase* o = NewObject();
    o->AddReal("n", 1.5, JS_ATTR_ALL);
    o->AddString("s", "text", JS_ATTR_ALL);
    // The function-object member and the unset member are both left out of the JSON; the empty
    // inner object is kept.
    RValue method = StructOf(JS_MakeFunctionObject(nullptr, 0, false));
    o->AddValue("m", &method, JS_ATTR_ALL);
    RValue unset = Unset();
    o->AddValue("gone", &unset, JS_ATTR_ALL);
    RValue empty;
    JS_NewObject(&empty);
    o->AddValue("inner", &empty, JS_ATTR_ALL);  // the converter gives null

    json_object* json = StructToJson(o);
    ASSERT_NE(json, nullptr);
    // Five members were added but only three are listed: n, s and inner.
    EXPECT_EQ(json_object_object_length(json), 3);
    json_object* member = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(json, "n", &member));
    EXPECT_EQ(json_object_get_double(member), 1.5);
    ASSERT_TRUE(json_object_object_get_ex(json, "s", &member));
    EXPECT_STREQ(json_object_get_string(member), "text");
    ASSERT_TRUE(json_object_object_get_ex(json, "inner", &member));
    // inner is present, but its JSON value is null, as the converter returned.
    EXPECT_EQ(member, nullptr);
    EXPECT_FALSE(json_object_object_get_ex(json, "m", nullptr));
    json_object_put(json);

    // A null struct gives an empty JSON object, not null, and it is released like any other.
    json_object* none = StructToJson(nullptr);
    EXPECT_EQ(json_object_object_length(none), 0);
    json_object_put(none);
}

} // namespace
