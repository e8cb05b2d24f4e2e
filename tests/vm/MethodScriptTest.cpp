// Method values over the real script table: a game written by the game
// builder is loaded as the loader passes do, the interpreter's method hooks
// are installed as at start-up, and methods made from script indices run
// their script's code, name it, link its statics and construct with it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Function_Value.h"
#include "script/JS_Object.h"
#include "script/ScriptTestSupport.h"
#include "vm/Code_Function.h"
#include "vm/Code_Load.h"
#include "vm/Code_Main_Entries.h"
#include "vm/GameFileTestSupport.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Exec_Methods.h"

namespace {

using namespace script_test;

class MethodScriptTest : public game_test::ScriptTableFixture {
protected:
    void SetUp() override
    {
        ScriptTableFixture::SetUp();
        Log().clear();
        int32_t index = -1;
        if (!FindFunctionIndex("kiln_test_method_seen", &index))
            index = RegisterBuiltin("kiln_test_method_seen", Seen, 0);
        seen_ = index;
        g_pGlobalObject = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    }
    void TearDown() override
    {
        AfterSeen() = nullptr;
        g_VMFastOps = getenv("KILN_VM_FAST_OFF") == nullptr;
        g_MethodHooks = MethodHooks{};
        ValueBuiltins_ReleaseRoots();
        ScriptTableFixture::TearDown();
    }

    static std::vector<std::string>& Log()
    {
        static std::vector<std::string> log;
        return log;
    }
    // "seen()": the running code's arguments and whether self is a struct of
    // class Maker.
    static void Seen(RValue&, CInstance* self, CInstance*, int, RValue*)
    {
        std::string line = "args";
        for (int i = 0; i < g_VMArgumentCount; ++i)
            line += " " + TextOf(g_VMArguments[i]);
        const auto* object = reinterpret_cast<VXObjectBase*>(self);
        if (object != nullptr && object->m_class != nullptr)
            line += std::string(" self ") + object->m_class;
        Log().push_back(line);
        if (AfterSeen())
            AfterSeen()(Log().size());
    }
    // Run after each seen() line with the number of lines so far.
    static std::function<void(size_t)>& AfterSeen()
    {
        static std::function<void(size_t)> after;
        return after;
    }

    void LoadGame(std::string text)
    {
        for (size_t at = text.find("%SEEN%"); at != std::string::npos; at = text.find("%SEEN%"))
            text.replace(at, 6, std::to_string(seen_));
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build(text, file_, errors)) << (errors.empty() ? "" : errors[0].message);
        // The start-up order: the hooks, then the load and the preparation.
        VM_InstallMethodCallHook();
        VM_InstallMethodHooks();
        ASSERT_TRUE(game_test::LoadCodeAndScripts(file_));
        ASSERT_TRUE(Script_Prepare());
    }

    static RValue Method(int32_t index)
    {
        RValue m;
        Method_FromIndex(&m, index, nullptr, nullptr);
        return m;
    }

    std::vector<uint8_t> file_;
    int32_t seen_ = -1;
};

const char* const kGame = "header\n version 17\nend\n"
                          "code greet args 1\n call.i %SEEN% 0\n popz.v\n push.d 7\n conv.d.v\n ret.v\nend\n"
                          "code maker\n call.i %SEEN% 0\n popz.v\nend\n"
                          "script plain greet\n"
                          "script greet greet\n"
                          "script ksl_Script_Maker maker constructor\n";

TEST_F(MethodScriptTest, MethodsOfScriptsRunNameAndFindTheirScript)
{
    LoadGame(kGame);
    RValue m = Method(100001);
    ASSERT_EQ(ValueKind(m), static_cast<uint32_t>(VALUE_OBJECT));
    auto* ref = static_cast<CScriptRef*>(m.pObj);
    EXPECT_EQ(ref->m_script, GetScript(1));
    EXPECT_STREQ(ref->m_name, "greet");
    EXPECT_EQ(ref->m_statics, GetScript(1)->GetCode()->m_pStatics);
    EXPECT_NE(ref->m_statics, nullptr);
    EXPECT_EQ(ref->m_flags & OBJFLAG_CONSTRUCTOR, 0u);
    EXPECT_EQ(Method(100001).pObj, m.pObj);

    // Both script positions run the same code entry but are different
    // scripts: each method names its own position.
    RValue index = Undefined();
    method_get_index(index, nullptr, nullptr, 1, &m);
    EXPECT_EQ(TextOf(index), "100001");
    RValue plain = Method(100000);
    method_get_index(index, nullptr, nullptr, 1, &plain);
    EXPECT_EQ(TextOf(index), "100000");

    // Called from native code it runs the script with its arguments.
    Str hi("hi");
    RValue args[1] = {hi.v};
    RValue result = Undefined();
    EXPECT_EQ(JS_CallValue(nullptr, nullptr, &result, m, 1, args), 0);
    EXPECT_EQ(TextOf(result), "7");
    EXPECT_EQ(Log(), std::vector<std::string>{"args hi"});

    // Its "toString" comes from the shared method prototype.
    RValue toString;
    ASSERT_EQ(JS_Get(m.pObj, &toString, "toString"), 0);
    RValue text = Undefined();
    EXPECT_EQ(JS_CallValue(m.pObj, m.pObj, &text, toString, 0, nullptr), 0);
    EXPECT_EQ(TextOf(text), "function greet");
    ReleaseValue(&text);
    ReleaseValue(&toString);

    // A built-in's number gives a function object of that built-in.
    RValue builtin = Method(seen_);
    method_get_index(index, nullptr, nullptr, 1, &builtin);
    EXPECT_EQ(TextOf(index), std::to_string(seen_));
}

TEST_F(MethodScriptTest, ConstructingByScriptIndexLinksTheStatics)
{
    LoadGame(kGame);
    RValue made = Undefined();
    RValue args[1] = {Number(100002)};
    F_JSNewKSLObject(made, nullptr, nullptr, 1, args);
    ASSERT_EQ(ValueKind(made), static_cast<uint32_t>(VALUE_OBJECT));
    ASSERT_NE(made.pObj, nullptr);
    EXPECT_STREQ(made.pObj->m_class, "ksl_Script_Maker");
    EXPECT_EQ(made.pObj->m_prototype, GetScript(2)->GetCode()->m_pStatics);
    EXPECT_EQ(Log(), std::vector<std::string>{"args self ksl_Script_Maker"});

    // The constructor is kept in the global object under the script's own
    // name, and is the cached method of that index.
    const RValue* global = Object_FindMemberValue(g_pGlobalObject, "Maker");
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global->pObj, Method(100002).pObj);
    EXPECT_NE(static_cast<CScriptRef*>(global->pObj)->m_flags & OBJFLAG_CONSTRUCTOR, 0u);
}

// One prototype for the interpreter's method objects: the method of a
// script index and a method object made any other way (a bound copy, the
// fallback of a call by number) share the "[[Method]]" prototype the game's
// preparation made; a native function object keeps the function prototype.
TEST_F(MethodScriptTest, MethodObjectsShareTheMethodPrototype)
{
    LoadGame(kGame);
    VXObjectBase* prototype = Method_PrototypeIfMade();
    ASSERT_NE(prototype, nullptr);
    EXPECT_STREQ(prototype->m_class, "[[Method]]");
    EXPECT_EQ(Method(100001).pObj->m_prototype, prototype);
    RValue plain = Undefined();
    MakeMethodValue(&plain);
    EXPECT_EQ(plain.pObj->m_prototype, prototype);
    ReleaseValue(&plain);
    CScriptRef* native = JS_MakeFunctionObject([](RValue&, CInstance*, CInstance*, int, RValue*) {}, 0, false);
    EXPECT_EQ(native->m_prototype, g_pFunctionPrototype);
    EXPECT_NE(native->m_prototype, prototype);
}

// A game's method (made by number, so it carries the shared method
// prototype with its "toString") is a plain method to the value call: the
// call needs neither the bound-argument nor the length lookup. The same call
// site then sees the prototype change between calls: "toString" leaves and
// "length" comes (the member count stays), then "[[BoundArgs]]" comes too;
// the call pads and prepends as the handler does, in both run loops. A method
// with bound arguments of its own goes the handler's way from the start.
TEST_F(MethodScriptTest, ValueCallsOfAGameMethodFollowItsPrototype)
{
    LoadGame("header\n version 17\nend\n"
             // main(o, m, k): m(k) with self o, then main(o, m, k + 1) while k < 5.
             "code main args 3\n"
             " push.v -13 $#2$\n push.v -13 $#0$\n push.v -13 $#1$\n call.v 1\n popz.v\n"
             " push.v -13 $#2$\n push.i 5\n set.i.v lt\n bf done\n"
             " push.v -13 $#2$\n push.d 1\n conv.d.v\n add.v.v\n push.v -13 $#1$\n push.v -13 $#0$\n"
             " call.i 100000 3\n popz.v\n"
             "done:\nend\n"
             "code add args 1\n call.i %SEEN% 0\n popz.v\nend\n"
             "script main main\n"
             "script add add\n");
    RValue o;
    MakeStructValue(&o);
    o.pObj->m_class = "Obj";
    GC_AddRoot(o.pObj);
    auto toValue = [](VXObjectBase* object) {
        RValue v;
        v.pObj = object;
        v.flags = 0;
        v.kind = VALUE_OBJECT;
        return v;
    };
    // The member ids the value built-ins take, as at start-up.
    const ValueBuiltinHooks savedValueHooks = g_ValueBuiltinHooks;
    g_ValueBuiltinHooks.findMemberId = g_ScriptObjectHooks.findMemberId;
    // A "[[BoundArgs]]" member of the object: a struct whose "1" holds the
    // list [first].
    auto bindFirst = [](VXObjectBase* object, double first) {
        RValue list;
        list.pArray = CreateArray();
        list.flags = 0;
        list.kind = VALUE_ARRAY;
        const RValue item = Number(first);
        ArraySetAt(&list, &item, nullptr, 0);
        RValue holder;
        MakeStructValue(&holder);
        holder.pObj->AddValue("1", &list, 7);
        ReleaseValue(&list);
        object->AddValue("[[BoundArgs]]", &holder, 7);
        ReleaseValue(&holder);
    };
    // The prototype's changes after the second call ("length" comes) and
    // the fourth ("length" and "toString" leave, "[[BoundArgs]]" comes: the
    // member count is the first call's again).
    AfterSeen() = [&toValue, &bindFirst](size_t lines) {
        VXObjectBase* prototype = Method_PrototypeIfMade();
        if (lines == 2) {
            const RValue two = Number(2);
            prototype->AddValue("length", &two, 7);
        } else if (lines == 4) {
            for (const char* text : {"length", "toString"}) {
                Str name(text);
                RValue args[2] = {toValue(prototype), name.v};
                RValue ignored = Undefined();
                variable_struct_remove(ignored, nullptr, nullptr, 2, args);
                EXPECT_EQ(Object_FindMemberValue(prototype, text), nullptr);
            }
            bindFirst(prototype, 100);
        }
    };
    const std::vector<std::string> expected = {
        "args 0 self Obj",           "args 1 self Obj",           "args 2 undefined self Obj",
        "args 3 undefined self Obj", "args 100 4 self Obj",       "args 100 5 self Obj",
    };
    for (int fast = 0; fast < 2; ++fast) {
        SCOPED_TRACE(fast != 0 ? "stream" : "handlers");
        g_VMFastOps = fast != 0;
        // A fresh shared prototype for each run, as a game's preparation
        // makes it.
        ValueBuiltins_ReleaseRoots();
        Method_Prototype();
        RValue m = Method(100001);
        ASSERT_NE(Object_FindMemberValue(m.pObj, "toString"), nullptr);
        VMPlainMethod plain;
        EXPECT_TRUE(VM_PlainMethodOf(m, o, &plain));
        Log().clear();
        RValue args[3] = {o, m, Number(0)};
        RValue result = Undefined();
        EXPECT_EQ(JS_CallValue(nullptr, nullptr, &result, Method(100000), 3, args), 0);
        EXPECT_EQ(Log(), expected);
        EXPECT_FALSE(VM_PlainMethodOf(m, o, &plain));
    }

    // Bound arguments of the method's own: the handler's way at once.
    AfterSeen() = nullptr;
    ValueBuiltins_ReleaseRoots();
    Method_Prototype();
    RValue bound = Undefined();
    RValue bindArgs[2] = {toValue(o.pObj), Number(100001)};
    method_value(bound, nullptr, nullptr, 2, bindArgs);
    ASSERT_EQ(ValueKind(bound), static_cast<uint32_t>(VALUE_OBJECT));
    bindFirst(bound.pObj, 7);
    VMPlainMethod plain;
    EXPECT_FALSE(VM_PlainMethodOf(bound, o, &plain));
    for (int fast = 0; fast < 2; ++fast) {
        SCOPED_TRACE(fast != 0 ? "stream" : "handlers");
        g_VMFastOps = fast != 0;
        Log().clear();
        RValue args[3] = {o, bound, Number(4)};
        RValue result = Undefined();
        EXPECT_EQ(JS_CallValue(nullptr, nullptr, &result, Method(100000), 3, args), 0);
        EXPECT_EQ(Log(), (std::vector<std::string>{"args 7 4 self Obj", "args 7 5 self Obj"}));
    }
    ReleaseValue(&bound);
    GC_RemoveRoot(o.pObj);
    g_ValueBuiltinHooks = savedValueHooks;
}

} // namespace
