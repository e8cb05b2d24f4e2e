// Small programs end to end: kasm code runs through ExecuteCode and hands
// method values to a built-in that calls them from native code, so that each
// script method runs in a nested activation through the installed
// method-call hook; everything prints through a debug-message built-in.
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "script/Code_Error.h"
#include "script/Code_ObjectSlots.h"
#include "script/JS_Error.h"
#include "script/JS_Object.h"
#include "vm/Code_Function.h"
#include "vm/VM_Exec_Methods.h"
#include "vm/VM_Exec_Try.h"
#include "vm/VMTestSupport.h"

namespace vm_test {
namespace {

class EndToEndTest : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        g_VMHooks.breakOperation = nullptr;
        RegisterTryBuiltins();
        g_VMCallHooks = VMCallHooks{};
        g_VMCallHooks.scriptAt = [](int32_t index) -> void* {
            std::vector<CCode*> entries = static_cast<EndToEndTest*>(Current())->Entries();
            return index >= 0 && size_t(index) < entries.size() ? entries[size_t(index)] : nullptr;
        };
        g_VMCallHooks.scriptCode = [](void* script) { return static_cast<CCode*>(script); };
        savedCallMethod_ = g_ScriptObjectHooks.callMethod;
        VM_InstallMethodCallHook();
        Log().clear();
        Register("kiln_test_e2e_show", Show, -1);
        Register("kiln_test_e2e_invoke", Invoke, -1);
        Register("kiln_test_e2e_bump", Bump, 0);
        Register("kiln_test_e2e_name", Name, 0);
        Register("kiln_test_e2e_argc", ArgCount, 0);
        Register("kiln_test_e2e_arguments", ArgumentsObject, 0);
        Register("kiln_test_e2e_protos", Prototypes, 0);
    }
    void TearDown() override
    {
        ReleaseValue(&g_JSPendingException);
        SetUndefined(&g_JSPendingException);
        g_JSExceptionInFlight = 0;
        g_VMPendingCatch = VMPendingCatch{};
        g_VMCallHooks = VMCallHooks{};
        g_ScriptObjectHooks.callMethod = savedCallMethod_;
        for (RValue& v : mine_)
            ReleaseValue(&v);
        VMTest::TearDown();
        JS_ReleaseGlobalRoots();
    }

    static void Register(const char* name, BuiltinFunction function, int argc)
    {
        int32_t index = -1;
        if (!FindFunctionIndex(name, &index))
            RegisterBuiltin(name, function, argc);
    }
    static std::vector<std::string>& Log()
    {
        static std::vector<std::string> log;
        return log;
    }
    // "show": its arguments, comma-separated.
    static void Show(RValue&, CInstance*, CInstance*, int argc, RValue* args)
    {
        std::string line;
        for (int i = 0; i < argc; ++i)
            line += (i > 0 ? "," : "") + TextOf(args[i]);
        Log().push_back(line);
    }
    // "invoke(method, ...)": calls the method from native code with the
    // built-in's self and other and the remaining arguments.
    static void Invoke(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
    {
        std::vector<RValue*> pointers;
        for (int i = 1; i < argc; ++i)
            pointers.push_back(&args[i]);
        RValue r;
        SetUndefined(&r);
        CallMethodValue(reinterpret_cast<VXObjectBase*>(self), reinterpret_cast<VXObjectBase*>(other), &r, argc - 1,
                        &args[0], pointers.data());
        if (g_VMPendingCatch.pending) {
            Log().push_back("invoke: exception pending");
            ReleaseValue(&r);
            return;
        }
        result = r;
    }
    // "bump": adds 1 to member "count" of the scope enclosing the running
    // code's locals and returns it; undefined when there is no such scope.
    static void Bump(RValue& result, CInstance*, CInstance*, int, RValue*)
    {
        VXObjectBase* locals = g_pCurrentVMContext != nullptr ? g_pCurrentVMContext->locals : nullptr;
        VXObjectBase* scope = locals != nullptr ? locals->m_pPrevPoolOrScope : nullptr;
        RValue* count = scope != nullptr ? Object_FindMemberValue(scope, "count") : nullptr;
        if (count == nullptr)
            return;
        count->val += 1;
        result = Number(count->val);
    }
    // "name": member "name" of self.
    static void Name(RValue& result, CInstance* self, CInstance*, int, RValue*)
    {
        Log().push_back(self != nullptr ? MemberText(reinterpret_cast<VXObjectBase*>(self), "name") : "null");
    }
    static void ArgCount(RValue& result, CInstance*, CInstance*, int, RValue*)
    {
        result = Number(double(g_VMArgumentCount));
    }
    // "arguments": the running method's "Arguments" object: its length,
    // element 0 and whether its callee is a method of the code s_calleeCode.
    static void ArgumentsObject(RValue&, CInstance*, CInstance*, int, RValue*)
    {
        VXObjectBase* a = VM_CurrentArgumentsObject();
        if (a == nullptr) {
            Log().push_back("none");
            return;
        }
        RValue length, first, callee;
        JS_GetOwnNamed(a, &length, "length");
        JS_GetOwnNamed(a, &first, "0");
        JS_GetOwnNamed(a, &callee, "callee");
        const bool isMethod = ValueKind(callee) == VALUE_OBJECT && callee.pObj != nullptr &&
                              callee.pObj->m_kind == OBJECT_KIND_SCRIPTREF &&
                              static_cast<CScriptRef*>(callee.pObj)->m_script == s_calleeCode;
        Log().push_back(TextOf(length) + "," + TextOf(first) + "," + (isMethod ? "callee" : "other"));
        ReleaseValue(&length);
        ReleaseValue(&first);
        ReleaseValue(&callee);
    }
    // "protos": self's name and where the prototypes of A and B point.
    static void Prototypes(RValue&, CInstance* self, CInstance*, int, RValue*)
    {
        auto where = [](VXObjectBase* object, VXObjectBase* own) {
            return object->m_prototype == own ? "own" : object->m_prototype == s_statics ? "statics" : "other";
        };
        Log().push_back(MemberText(reinterpret_cast<VXObjectBase*>(self), "name") + " A:" + where(s_a, s_pa) +
                        " B:" + where(s_b, s_pb));
    }
    static inline CCode* s_calleeCode = nullptr;
    static inline VXObjectBase *s_a = nullptr, *s_b = nullptr, *s_pa = nullptr, *s_pb = nullptr,
                              *s_statics = nullptr;

    static int32_t Index(const char* name)
    {
        int32_t index = -1;
        EXPECT_TRUE(FindFunctionIndex(name, &index)) << name;
        return index;
    }

    // Replaces the built-in names by their indices and "@label" by the
    // label's byte offset.
    static std::string Prog(std::string text)
    {
        const std::pair<const char*, const char*> names[] = {
            {"%SHOW%", "kiln_test_e2e_show"},   {"%INVOKE%", "kiln_test_e2e_invoke"},
            {"%BUMP%", "kiln_test_e2e_bump"},   {"%NAME%", "kiln_test_e2e_name"},
            {"%ARGC%", "kiln_test_e2e_argc"},   {"%TRY%", "@@try_hook@@"},
            {"%UNHOOK%", "@@try_unhook@@"},     {"%THROW%", "@@throw@@"},
            {"%FCATCH%", "@@finish_catch@@"},   {"%ARGUMENTS%", "kiln_test_e2e_arguments"},
            {"%PROTOS%", "kiln_test_e2e_protos"},
        };
        for (const auto& [name, function] : names) {
            const std::string index = std::to_string(Index(function));
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
                text.replace(at, strlen(name), index);
        }
        return ResolveLabelOperands(text);
    }
    std::vector<CCode*> LoadProgs(std::vector<EntryDef> defs)
    {
        for (EntryDef& d : defs)
            d.text = Prog(d.text);
        return Load(defs);
    }
    std::string RunLog(CCode* code, VXObjectBase* self = nullptr)
    {
        Log().clear();
        RValue result;
        SetUndefined(&result);
        ExecuteCode(code, self, self, &result, nullptr, 0, nullptr);
        ReleaseValue(&result);
        std::string text;
        for (const std::string& line : Log())
            text += line + "\n";
        return text;
    }

    // A struct with member "name"; the test keeps it alive.
    VXObjectBase* Named(const char* name)
    {
        RValue s;
        MakeStructValue(&s);
        Str text(name);
        s.pObj->AddValue("name", &text.v, 7);
        mine_.push_back(s);
        return s.pObj;
    }
    static RValue Ref(VXObjectBase* object)
    {
        RValue v;
        v.pObj = object;
        v.flags = 0;
        v.kind = VALUE_OBJECT;
        return v;
    }
    // A method value running the code entry, as test value $#n$; n returned.
    int32_t AddMethod(CCode* code, VXObjectBase* boundSelf = nullptr, VXObjectBase* enclosing = nullptr)
    {
        RValue m;
        MakeMethodValue(&m);
        auto* ref = static_cast<CScriptRef*>(m.pObj);
        ref->m_script = code;
        if (boundSelf != nullptr)
            ref->m_boundSelf = Ref(boundSelf);
        if (enclosing != nullptr)
            ref->m_enclosing = Ref(enclosing);
        const int32_t n = AddValue(m);
        ReleaseValue(&m);
        return n;
    }
    static std::string Id(int32_t n) { return "$#" + std::to_string(n) + "$"; }

    decltype(ScriptObjectHooks::callMethod) savedCallMethod_ = nullptr;
    std::vector<RValue> mine_;
};

// "try_hook(catch, finally)": argument 0 (the catch offset) goes on top.
std::string Try(const std::string& catchLabel)
{
    return "push.d -1\nconv.d.v\npush.d " + catchLabel + "\nconv.d.v\ncall.i %TRY% 2\npopz.v\n";
}

TEST_F(EndToEndTest, RecursionThroughMethodValues)
{
    // fact(n) = n <= 1 ? 1 : n * invoke(fact, n - 1): every level is a
    // nested activation started from native code.
    std::vector<CCode*> e = LoadProgs({
        {"main", "push.d 6\nconv.d.v\npush.v self $#0$\ncall.i %INVOKE% 2\ncall.i %SHOW% 1\npopz.v\n"},
        {"fact",
         "push.v self $#100000$\npush.d 1\nconv.d.v\nset.v.v le\nbf rec\n"
         "push.d 1\nconv.d.v\nret.v\n"
         "rec:\npush.v self $#100000$\n"
         "push.v self $#100000$\npush.d 1\nconv.d.v\nsub.v.v\npush.v self $#0$\ncall.i %INVOKE% 2\n"
         "mul.v.v\nret.v\n",
         0, 1},
    });
    ASSERT_EQ(AddMethod(e[1]), 0);
    EXPECT_EQ(RunLog(e[0]), "720\n");
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
    EXPECT_EQ(LiveLocals(), 0);
}

TEST_F(EndToEndTest, ClosuresKeepTheScopeTheyCaptured)
{
    // counter() { return ++count } over a captured scope, called three times
    // after it was made; the same code without a captured scope sees none.
    VXObjectBase* scope = Named("scope");
    RValue zero = Number(0);
    scope->AddValue("count", &zero, 7);
    std::vector<CCode*> e = LoadProgs({
        {"main", "push.v self $#0$\ncall.i %INVOKE% 1\npush.v self $#0$\ncall.i %INVOKE% 1\n"
                 "push.v self $#0$\ncall.i %INVOKE% 1\npush.v self $#1$\ncall.i %INVOKE% 1\n"
                 "call.i %SHOW% 4\npopz.v\n"},
        {"counter", "call.i %BUMP% 0\nret.v\n"},
    });
    ASSERT_EQ(AddMethod(e[1], nullptr, scope), 0);
    ASSERT_EQ(AddMethod(e[1]), 1);
    // Argument 0 of show is the last value pushed.
    EXPECT_EQ(RunLog(e[0]), "undefined,3,2,1\n");
    RValue* count = Object_FindMemberValue(scope, "count");
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->val, 3);
    EXPECT_EQ(LiveLocals(), 0);
}

TEST_F(EndToEndTest, StructMethodsRunWithTheirBoundSelf)
{
    // Methods bound to two structs see their own struct as self; an unbound
    // one runs with the caller's self. Missing declared arguments arrive as
    // undefined.
    VXObjectBase* main = Named("main");
    VXObjectBase* alpha = Named("alpha");
    VXObjectBase* beta = Named("beta");
    std::vector<CCode*> e = LoadProgs({
        {"main", "push.v self $#0$\ncall.i %INVOKE% 1\npopz.v\npush.v self $#1$\ncall.i %INVOKE% 1\npopz.v\n"
                 "push.v self $#2$\ncall.i %INVOKE% 1\npopz.v\n"
                 "push.d 5\nconv.d.v\npush.v self $#3$\ncall.i %INVOKE% 2\npopz.v\n"},
        {"greet", "call.i %NAME% 0\npopz.v\n"},
        {"args", "push.v self $#100001$\npush.v self $#100000$\ncall.i %ARGC% 0\ncall.i %SHOW% 3\npopz.v\n"},
    });
    ASSERT_EQ(AddMethod(e[1], alpha), 0);
    ASSERT_EQ(AddMethod(e[1], beta), 1);
    ASSERT_EQ(AddMethod(e[1]), 2);
    RValue twoArgs;
    MakeMethodValue(&twoArgs);
    static_cast<CScriptRef*>(twoArgs.pObj)->m_script = e[2];
    RValue two = Number(2);
    twoArgs.pObj->AddValue("length", &two, 7);
    ASSERT_EQ(AddValue(twoArgs), 3);
    VXObjectBase* twoArgsObject = twoArgs.pObj;  // the test value keeps it
    ReleaseValue(&twoArgs);
    EXPECT_EQ(RunLog(e[0], main), "alpha\nbeta\nmain\n2,5,undefined\n");
    // Native callers that reach the hook directly (dispose, handlers) get
    // the bound self too, and no argument padding is lost.
    Log().clear();
    RValue direct;
    MakeMethodValue(&direct);
    static_cast<CScriptRef*>(direct.pObj)->m_script = e[1];
    static_cast<CScriptRef*>(direct.pObj)->m_boundSelf = Ref(alpha);
    RValue result;
    SetUndefined(&result);
    EXPECT_EQ(g_ScriptObjectHooks.callMethod(main, main, &result, direct.pObj, 0, nullptr), 0);
    EXPECT_EQ(g_ScriptObjectHooks.callMethod(main, main, &result, twoArgsObject, 0, nullptr), 0);
    EXPECT_EQ(Log(), (std::vector<std::string>{"alpha", "2,undefined,undefined"}));
    ReleaseValue(&result);
    ReleaseValue(&direct);
    EXPECT_EQ(LiveLocals(), 0);
}

TEST_F(EndToEndTest, ThrowAndCatchAcrossAMethodCall)
{
    // main: try { invoke(thrower) } catch (e) { show(e) }; the throw leaves
    // the method's activation for the caller's catch. inner: the method
    // catches its own throw and returns normally.
    std::vector<CCode*> e = LoadProgs({
        {"main", Try("@catch") + "push.v self $#0$\ncall.i %INVOKE% 1\npopz.v\n"
                 "push.s \"not reached\"\nconv.s.v\ncall.i %SHOW% 1\npopz.v\ncall.i %UNHOOK% 0\npopz.v\nb end\n"
                 "catch:\ncall.i %SHOW% 1\npopz.v\ncall.i %FCATCH% 0\npopz.v\ncall.i %UNHOOK% 0\npopz.v\n"
                 "end:\npush.v self $#1$\ncall.i %INVOKE% 1\ncall.i %SHOW% 1\npopz.v\n"},
        {"thrower", "push.s \"thrower\"\nconv.s.v\ncall.i %SHOW% 1\npopz.v\n"
                    "push.s \"boom\"\nconv.s.v\ncall.i %THROW% 1\npopz.v\n"
                    "push.s \"thrower goes on\"\nconv.s.v\ncall.i %SHOW% 1\npopz.v\n"},
        {"inner", Try("@catch") + "push.s \"own\"\nconv.s.v\ncall.i %THROW% 1\npopz.v\nb end\n"
                  "catch:\ncall.i %SHOW% 1\npopz.v\ncall.i %FCATCH% 0\npopz.v\ncall.i %UNHOOK% 0\npopz.v\n"
                  "end:\npush.s \"inner done\"\nconv.s.v\nret.v\n"},
    });
    ASSERT_EQ(AddMethod(e[1]), 0);
    ASSERT_EQ(AddMethod(e[2]), 1);
    EXPECT_EQ(RunLog(e[0]), "thrower\ninvoke: exception pending\nboom\nown\ninner done\n");
    EXPECT_FALSE(g_VMPendingCatch.pending);
    EXPECT_EQ(g_JSExceptionInFlight, 0);
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
    EXPECT_EQ(LiveLocals(), 0);
}

TEST_F(EndToEndTest, MethodsWhoseCodeAsksForItGetAnArgumentsObject)
{
    // Flag bit 0 of a code entry: its calls from native code make an
    // "Arguments" object of the (padded) arguments, current while the code
    // runs; the locals then stay for the collector.
    std::vector<CCode*> e = LoadProgs({
        {"main", "push.s \"x\"\nconv.s.v\npush.v self $#0$\ncall.i %INVOKE% 2\npopz.v\n"
                 "push.d 1\nconv.d.v\npush.v self $#1$\ncall.i %INVOKE% 2\npopz.v\ncall.i %ARGUMENTS% 0\npopz.v\n"},
        {"withArguments", "call.i %ARGUMENTS% 0\npopz.v\npush.d 2\nconv.d.v\npush.v self $#1$\n"
                          "call.i %INVOKE% 2\npopz.v\ncall.i %ARGUMENTS% 0\npopz.v\n",
         0, 1, 1},
        {"without", "call.i %ARGUMENTS% 0\npopz.v\n", 0, 1},
    });
    ASSERT_EQ(AddMethod(e[1]), 0);
    ASSERT_EQ(AddMethod(e[2]), 1);
    s_calleeCode = e[1];
    // The inner method without the flag sees none; its caller's object is
    // current again once it returns; none is current outside.
    EXPECT_EQ(RunLog(e[0]), "1,x,callee\nnone\n1,x,callee\nnone\nnone\n");
    EXPECT_EQ(VM_CurrentArgumentsObject(), nullptr);
    EXPECT_EQ(LiveLocals(), 1);
}

TEST_F(EndToEndTest, ValueCallsGiveTheStaticsToTheCallsSelfOnly)
{
    // A constructor's code called through a value with another self: the
    // call's self (B) takes the statics as its prototype for the call, the
    // caller's self (A) keeps its own, and the return gives B its own back.
    s_a = Named("A");
    s_b = Named("B");
    s_pa = Named("PA");
    s_pb = Named("PB");
    s_a->m_prototype = s_pa;
    s_b->m_prototype = s_pb;
    std::vector<CCode*> e = LoadProgs({
        {"main", "call.i %PROTOS% 0\npopz.v\npush.v self $#1$\npush.v self $#0$\ncall.v 0\npopz.v\n"
                 "call.i %PROTOS% 0\npopz.v\n"},
        {"constructor", "call.i %PROTOS% 0\npopz.v\n"},
    });
    e[1]->m_flags |= CODE_FLAG_CONSTRUCTOR;
    s_statics = e[1]->GetStatics();
    ASSERT_EQ(AddMethod(e[1]), 0);
    ASSERT_EQ(AddValue(Ref(s_b)), 1);
    EXPECT_EQ(RunLog(e[0], s_a), "A A:own B:own\nB A:own B:statics\nA A:own B:own\n");
    EXPECT_EQ(LiveLocals(), 0);
}

TEST_F(EndToEndTest, DirectCallsOfAConstructorGiveItsSelfTheStaticsEveryTime)
{
    // Called twice by index: the first call prepares the constructor's
    // tables, the second takes the translated stream's own call, and both
    // lend the statics to self for the call only.
    s_a = Named("A");
    s_b = Named("B");
    s_pa = Named("PA");
    s_pb = Named("PB");
    s_a->m_prototype = s_pa;
    s_b->m_prototype = s_pb;
    std::vector<CCode*> e = LoadProgs({
        {"main", "call.i 100001 0\npopz.v\ncall.i 100001 0\npopz.v\ncall.i %PROTOS% 0\npopz.v\n"},
        {"constructor", "call.i %PROTOS% 0\npopz.v\n"},
    });
    e[1]->m_flags |= CODE_FLAG_CONSTRUCTOR;
    s_statics = e[1]->GetStatics();
    EXPECT_EQ(RunLog(e[0], s_a), "A A:statics B:own\nA A:statics B:own\nA A:own B:own\n");
}

} // namespace
} // namespace vm_test
