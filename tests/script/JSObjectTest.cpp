// JS-style object runtime: property attributes through the object hooks,
// accessors, function objects and constructors, and the intrinsics behind
// `new`, `typeof` and `instanceof`, checked against Node.js where the runtime
// follows the JS rules and against its own texts where it raises errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ScriptTestSupport.h"
#include "script/Code_GC.h"
#include "script/JS_Object.h"

using namespace script_test;

namespace {

// Stands in for a compiled script: functions carrying it run through the
// interpreter's call hook.
char g_fakeScript = 0;

// This call hook is installed for every test. Functions registered in Methods() run their test
// body through CallMethod. Any other function object goes on to JS_CallMethod only if it has a
// native function or a native call hook; otherwise the call answers JS_FAILED and nothing runs.
int DispatchCall(VXObjectBase* self, VXObjectBase* other, RValue* result, VXObjectBase* function, int argc,
                 RValue* args)
{
    if (Methods().count(function) != 0)
        return CallMethod(self, other, result, function, argc, args);
    auto* f = static_cast<CScriptRef*>(function);
    if (f->m_nativeFunction == nullptr && f->m_nativeCallHook == nullptr)
        return JS_FAILED;
    return JS_CallMethod(self, other, result, function, argc, args);
}

// Installs DispatchCall as the script call hook, so function objects made by ScriptFunction run
// their lambda bodies. The object hook table is emptied both before and after each test, keeping
// only memberName.
class JSObjectTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        g_ScriptObjectHooks.callMethod = DispatchCall;
        g_JSObjectHooks = JSObjectHooks{};
        g_JSObjectHooks.memberName = MemberNameOf;
    }
    void TearDown() override
    {
        ScriptTest::TearDown();
        JS_ReleaseGlobalRoots();
        g_JSObjectHooks = JSObjectHooks{};
    }

    // A function object that runs body as its script code.
    static CScriptRef* ScriptFunction(MethodBody body, bool constructor = false)
    {
        // The function object gets g_fakeScript as its script, the class "Function" and the
        // default hooks. It is marked as a constructor only when asked, and its body is registered
        // under its own pointer so DispatchCall can find it. A null body is allowed for functions
        // that are only inspected.
        auto* f = new CScriptRef();
        f->m_script = &g_fakeScript;
        f->m_class = "Function";
        JS_InstallDefaultHooks(f);
        if (constructor)
            f->m_flags |= OBJFLAG_CONSTRUCTOR;
        Methods()[f] = std::move(body);
        return f;
    }

    static RValue StructOf(VXObjectBase* object)
    {
        return Kind(VALUE_OBJECT, object);
    }

    static RValue NewObject()
    {
        RValue v;
        JS_NewObject(&v);
        return v;
    }

    // The attributes travel in the value's flags, which is where JS_DefineOwnProperty reads them.
    // The tests treat an answer of 1 as accepted and 0 as refused; the last argument is false.
    static int Define(VXObjectBase* o, const char* name, RValue value, int32_t attributes)
    {
        value.flags = attributes;
        return JS_DefineOwnProperty(o, name, &value, false);
    }

    static RValue Get(VXObjectBase* o, const char* name)
    {
        RValue out;
        EXPECT_EQ(JS_Get(o, &out, name), JS_DONE);
        return out;  // plain kinds only in these tests
    }

    static std::string BoolText(bool b) { return b ? "true" : "false"; }

    // A constructor C(v) { this.v = v } whose prototype object is proto.
    static CScriptRef* ConstructorStoringV(VXObjectBase* proto)
    {
        // The body stores its first argument, or undefined when none is passed, as "v" on self
        // with a non-throwing put.
        CScriptRef* c = ScriptFunction(
            [](VXObjectBase* self, RValue*, int argc, RValue* args) {
                RValue v = argc > 0 ? args[0] : Undefined();
                JS_Put(self, &v, "v", false);
                return JS_DONE;
            },
            true);
        // m_statics is the prototype object: objects built by F_JSNewKSLObject from this
        // constructor get it as their m_prototype.
        c->m_statics = proto;
        return c;
    }

    static RValue Call(BuiltinFunction f, std::vector<RValue> args, VXObjectBase* self = nullptr)
    {
        RValue result = Undefined();
        f(result, reinterpret_cast<CInstance*>(self), reinterpret_cast<CInstance*>(self),
          static_cast<int>(args.size()), args.data());
        return result;
    }
};

// ---- Node.js as the reference ---------------------------------------------------

struct NodeCase {
    const char* name;
    const char* js;                      // an expression; its String() is compared
    std::function<std::string()> kiln;   // the runtime's answer
};

// Wraps each case's js as the body of an arrow function and pushes String() of its result, then
// prints all results joined by newlines. One Node run therefore yields one line per case, and each
// line is compared in order with that case's own lambda.
void CompareWithNode(const std::vector<NodeCase>& cases)
{
    std::string script = "const out = [];\n";
    for (const auto& c : cases)
        script += "out.push(String((() => { " + std::string(c.js) + " })()));\n";
    script += "console.log(out.join('\\n'));\n";
    NodeResult node = RunNode(script, "");
    ASSERT_TRUE(node.ok) << node.error;
    std::vector<std::string> expected = Lines(node.output);
    // Stops before comparing if Node printed a different number of lines, for example when a
    // result holds a newline.
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].kiln(), expected[i]) << cases[i].name << ": " << cases[i].js;
}

TEST_F(JSObjectTest, PropertyAttributesAgreeWithNode)
{
    // Zero sets no attribute bits, matching what Object.defineProperty gives to members that are
    // not named in the descriptor.
    const int32_t frozen = 0;                                    // not writable, not configurable
    const int32_t fixedWritable = JS_ATTR_WRITABLE | JS_ATTR_ENUMERABLE;
    const std::vector<NodeCase> cases = {
        {"new name on a non-extensible object",
         "const o = {}; Object.preventExtensions(o); return Reflect.defineProperty(o, 'x', {value: 1, writable: "
         "true, enumerable: true, configurable: true}) + ',' + ('x' in o);",
         [] {
             VXObjectBase* o = NewObject().pObj;
             // Clearing OBJFLAG_EXTENSIBLE is the counterpart of Object.preventExtensions.
             o->m_flags &= ~OBJFLAG_EXTENSIBLE;
             const int r = Define(o, "x", Number(1), JS_ATTR_ALL);
             RValue x;
             JS_GetOwnNamed(o, &x, "x");
             // An absent member reads as unset, which stands in for ('x' in o).
             return BoolText(r == 1) + "," + BoolText(ValueKind(x) != VALUE_UNSET);
         }},
        {"new name on an extensible object",
         "const o = {}; return Reflect.defineProperty(o, 'x', {value: 1, writable: true, enumerable: true, "
         "configurable: true}) + ',' + o.x;",
         [] {
             VXObjectBase* o = NewObject().pObj;
             const int r = Define(o, "x", Number(1), JS_ATTR_ALL);
             return BoolText(r == 1) + "," + std::to_string(int(Get(o, "x").val));
         }},
        {"frozen member, same value",
         "const o = {}; Object.defineProperty(o, 'x', {value: 5}); return Reflect.defineProperty(o, 'x', "
         "{value: 5, writable: false, enumerable: false, configurable: false});",
         [&] {
             VXObjectBase* o = NewObject().pObj;
             Define(o, "x", Number(5), frozen);
             // Redefining a frozen member with the same value and the same attributes is accepted.
             return BoolText(Define(o, "x", Number(5), frozen) == 1);
         }},
        {"frozen member, different value",
         "const o = {}; Object.defineProperty(o, 'x', {value: 5}); return Reflect.defineProperty(o, 'x', "
         "{value: 6, writable: false, enumerable: false, configurable: false}) + ',' + o.x;",
         [&] {
             VXObjectBase* o = NewObject().pObj;
             Define(o, "x", Number(5), frozen);
             // A different value is refused, and x keeps 5.
             const int r = Define(o, "x", Number(6), frozen);
             return BoolText(r == 1) + "," + std::to_string(int(Get(o, "x").val));
         }},
        {"frozen member made writable",
         "const o = {}; Object.defineProperty(o, 'x', {value: 5}); return Reflect.defineProperty(o, 'x', "
         "{value: 5, writable: true, enumerable: false, configurable: false});",
         [&] {
             VXObjectBase* o = NewObject().pObj;
             Define(o, "x", Number(5), frozen);
             // A non-writable, non-configurable member cannot be made writable.
             return BoolText(Define(o, "x", Number(5), JS_ATTR_WRITABLE) == 1);
         }},
        {"non-configurable member made configurable",
         "const o = {}; Object.defineProperty(o, 'x', {value: 5, writable: true}); return "
         "Reflect.defineProperty(o, 'x', {value: 5, writable: true, enumerable: false, configurable: true});",
         [&] {
             VXObjectBase* o = NewObject().pObj;
             Define(o, "x", Number(5), JS_ATTR_WRITABLE);
             return BoolText(Define(o, "x", Number(5), JS_ATTR_WRITABLE | JS_ATTR_CONFIGURABLE) == 1);
         }},
        {"non-configurable member made enumerable",
         "const o = {}; Object.defineProperty(o, 'x', {value: 5, writable: true}); return "
         "Reflect.defineProperty(o, 'x', {value: 5, writable: true, enumerable: true, configurable: false});",
         [&] {
             VXObjectBase* o = NewObject().pObj;
             Define(o, "x", Number(5), JS_ATTR_WRITABLE);
             // A non-configurable member cannot change its enumerable bit.
             return BoolText(Define(o, "x", Number(5), fixedWritable) == 1);
         }},
        {"non-configurable writable member takes a new value",
         "const o = {}; Object.defineProperty(o, 'x', {value: 5, writable: true, enumerable: true}); return "
         "Reflect.defineProperty(o, 'x', {value: 7, writable: true, enumerable: true, configurable: false}) + ',' "
         "+ o.x;",
         [&] {
             VXObjectBase* o = NewObject().pObj;
             Define(o, "x", Number(5), fixedWritable);
             // A member that is writable but not configurable still takes a new value, 7.
             const int r = Define(o, "x", Number(7), fixedWritable);
             return BoolText(r == 1) + "," + std::to_string(int(Get(o, "x").val));
         }},
        {"delete a non-configurable member",
         "const o = {}; Object.defineProperty(o, 'x', {value: 5}); return Reflect.deleteProperty(o, 'x') + ',' + "
         "o.x;",
         [&] {
             VXObjectBase* o = NewObject().pObj;
             Define(o, "x", Number(5), frozen);
             RValue deleted;
             // A non-strict delete of a frozen member answers false and keeps the member.
             JS_DeleteProperty(o, &deleted, "x", false);
             return BoolText(deleted.val != 0) + "," + std::to_string(int(Get(o, "x").val));
         }},
        {"delete a configurable member",
         "const o = {x: 5}; return Reflect.deleteProperty(o, 'x') + ',' + ('x' in o) + ',' + "
         "Reflect.deleteProperty(o, 'x');",
         [] {
             VXObjectBase* o = NewObject().pObj;
             Define(o, "x", Number(5), JS_ATTR_ALL);
             RValue first;
             JS_DeleteProperty(o, &first, "x", false);
             RValue x;
             JS_GetOwnNamed(o, &x, "x");
             RValue second;
             // The second delete hits an absent name and answers true, as Reflect.deleteProperty
             // does.
             JS_DeleteProperty(o, &second, "x", false);
             return BoolText(first.val != 0) + "," + BoolText(ValueKind(x) != VALUE_UNSET) + "," + BoolText(second.val != 0);
         }},
        {"put to a non-writable own member",
         "const o = {}; Object.defineProperty(o, 'x', {value: 5, configurable: true}); return Reflect.set(o, "
         "'x', 9) + ',' + o.x;",
         [] {
             VXObjectBase* o = NewObject().pObj;
             Define(o, "x", Number(5), JS_ATTR_CONFIGURABLE);
             // JS_CanPut plays the part of Reflect.set's result; the non-throwing put then fails
             // silently and x stays 5.
             const bool can = JS_CanPut(o, "x");
             RValue nine = Number(9);
             JS_Put(o, &nine, "x", false);
             return BoolText(can) + "," + std::to_string(int(Get(o, "x").val));
         }},
        {"put over an inherited non-writable member",
         "const p = {}; Object.defineProperty(p, 'x', {value: 5}); const o = Object.create(p); return "
         "Reflect.set(o, 'x', 9) + ',' + o.x + ',' + Object.hasOwn(o, 'x');",
         [] {
             VXObjectBase* p = NewObject().pObj;
             // An inherited non-writable member blocks the put on o, and no own member is created
             // on o.
             Define(p, "x", Number(5), 0);
             VXObjectBase* o = NewObject().pObj;
             o->m_prototype = p;
             const bool can = JS_CanPut(o, "x");
             RValue nine = Number(9);
             JS_Put(o, &nine, "x", false);
             RValue own;
             JS_GetOwnProperty(o, &own, "x");
             return BoolText(can) + "," + std::to_string(int(Get(o, "x").val)) + "," +
                    BoolText(ValueKind(own) != VALUE_UNSET);
         }},
        {"put over an inherited writable member shadows it",
         "const p = {x: 5}; const o = Object.create(p); return Reflect.set(o, 'x', 9) + ',' + o.x + ',' + p.x;",
         [] {
             VXObjectBase* p = NewObject().pObj;
             Define(p, "x", Number(5), JS_ATTR_ALL);
             VXObjectBase* o = NewObject().pObj;
             o->m_prototype = p;
             const bool can = JS_CanPut(o, "x");
             RValue nine = Number(9);
             // An inherited writable member is shadowed: o gets its own x of 9 while p keeps 5.
             JS_Put(o, &nine, "x", false);
             return BoolText(can) + "," + std::to_string(int(Get(o, "x").val)) + "," +
                    std::to_string(int(Get(p, "x").val));
         }},
        {"put of a new name on a non-extensible object",
         "const o = {}; Object.preventExtensions(o); return Reflect.set(o, 'y', 1) + ',' + ('y' in o);",
         [] {
             VXObjectBase* o = NewObject().pObj;
             o->m_flags &= ~OBJFLAG_EXTENSIBLE;
             // A new name on a non-extensible object cannot be put, and nothing is added.
             const bool can = JS_CanPut(o, "y");
             RValue one = Number(1);
             JS_Put(o, &one, "y", false);
             RValue y;
             JS_GetOwnNamed(o, &y, "y");
             return BoolText(can) + "," + BoolText(ValueKind(y) != VALUE_UNSET);
         }},
        {"put through an inherited setter, get through the getter",
         "let seen = 0; const p = {}; Object.defineProperty(p, 'x', {get() { return this.k * 2; }, set(v) { "
         "this.k = v; }}); const o = Object.create(p); o.x = 21; return o.x + ',' + o.k + ',' + "
         "Object.hasOwn(o, 'x');",
         [] {
             // The getter returns self.k * 2 and the setter stores its argument as k on self.
             // Writing 21 through the inherited setter makes k an own member of o and creates no
             // own x, so x then reads 42.
             CScriptRef* getter = ScriptFunction([](VXObjectBase* self, RValue* result, int, RValue*) {
                 SetReal(result, Get(self, "k").val * 2);
                 return JS_DONE;
             });
             CScriptRef* setter = ScriptFunction([](VXObjectBase* self, RValue*, int argc, RValue* args) {
                 EXPECT_EQ(argc, 1);
                 JS_Put(self, &args[0], "k", false);
                 return JS_DONE;
             });
             // F_JSNewProperty takes the setter first and the getter second, which is the reverse
             // of JS_MakeAccessorValue's order.
             RValue accessor = Call(F_JSNewProperty, {StructOf(setter), StructOf(getter)});
             VXObjectBase* p = NewObject().pObj;
             Define(p, "x", accessor, JS_ATTR_CONFIGURABLE);
             VXObjectBase* o = NewObject().pObj;
             o->m_prototype = p;
             RValue v = Number(21);
             EXPECT_EQ(JS_Put(o, &v, "x", false), JS_DONE);
             RValue own;
             JS_GetOwnProperty(o, &own, "x");
             return std::to_string(int(Get(o, "x").val)) + "," + std::to_string(int(Get(o, "k").val)) + "," +
                    BoolText(ValueKind(own) != VALUE_UNSET);
         }},
        {"instanceof along the prototype chain",
         "function C(v) { this.v = v; } function D() {} const c = new C(1); const e = Object.create(c); "
         "return [c instanceof C, e instanceof C, c instanceof D, ({}) instanceof C, (5) instanceof C].join();",
         [] {
             VXObjectBase* protoC = NewObject().pObj;
             VXObjectBase* protoD = NewObject().pObj;
             CScriptRef* c = ConstructorStoringV(protoC);
             CScriptRef* d = ConstructorStoringV(protoD);
             // F_JSNewKSLObject takes the constructor followed by the arguments for it.
             RValue made = Call(F_JSNewKSLObject, {StructOf(c), Number(1)});
             VXObjectBase* e = NewObject().pObj;
             // e's prototype is the constructed object, so instanceof C holds for e one step
             // further down the chain.
             e->m_prototype = made.pObj;
             RValue plain = NewObject();
             auto test = [](CScriptRef* f, RValue v) {
                 RValue r = Call(F_JSInstanceof, {StructOf(f), v});
                 EXPECT_EQ(ValueKind(r), static_cast<uint32_t>(VALUE_BOOL));
                 return BoolText(r.val != 0);
             };
             // The number 5 on the left gives false rather than an error, as in JS.
             return test(c, made) + "," + test(c, StructOf(e)) + "," + test(d, made) + "," + test(c, plain) +
                    "," + test(c, Number(5));
         }},
        {"each new gets its own self",
         "function C(v) { this.v = v; } const a = new C(1); const b = new C(2); return [a.v, b.v, a !== b, "
         "Object.getPrototypeOf(a) === C.prototype].join();",
         [] {
             VXObjectBase* proto = NewObject().pObj;
             CScriptRef* c = ConstructorStoringV(proto);
             RValue a = Call(F_JSNewKSLObject, {StructOf(c), Number(1)});
             RValue b = Call(F_JSNewKSLObject, {StructOf(c), Number(2)});
             // Each construction gets its own object, and both share proto as their prototype.
             return std::to_string(int(Get(a.pObj, "v").val)) + "," + std::to_string(int(Get(b.pObj, "v").val)) +
                    "," + BoolText(a.pObj != b.pObj) + "," + BoolText(a.pObj->m_prototype == proto);
         }},
    };
    CompareWithNode(cases);
}

TEST_F(JSObjectTest, TypeofAgreesWithNodeAndNamesTheRuntimesOwnKinds)
{
    struct Row {
        const char* name;
        std::function<RValue()> value;
        const char* js;       // null: no JS counterpart
        const char* answer;   // the runtime's own answer where there is no JS counterpart
    };
    const std::vector<Row> rows = {
        {"number", []() -> RValue { return Number(1.5); }, "1.5", nullptr},
        {"string", []() -> RValue { RValue v; MakeStringValue(&v, "s"); return v; }, "'s'", nullptr},
        {"undefined", []() -> RValue { return Undefined(); }, "undefined", nullptr},
        {"null", []() -> RValue { return Null(); }, "null", nullptr},
        {"bool", []() -> RValue { return script_test::Bool(1); }, "true", nullptr},
        {"object literal", []() -> RValue { return Call(F_JSNewObject, {}); }, "({})", nullptr},
        {"function object", []() -> RValue { return StructOf(JS_MakeFunctionObject(nullptr, 0, true)); }, "(function(){})",
         nullptr},
        {"method", []() -> RValue { return StructOf(ScriptFunction(nullptr)); }, nullptr, "function"},
        {"struct with no object", []() -> RValue { return Call(F_JSNullObject, {}); }, nullptr, "object"},
        {"int64 3", []() -> RValue { return Int64(3); }, nullptr, "number"},
        {"int32", []() -> RValue { return Int32(3); }, nullptr, "number"},
        {"ref", []() -> RValue { return Ref(3); }, nullptr, "number"},
        {"unset", []() -> RValue { return Unset(); }, nullptr, "undefined"},
        {"ptr", []() -> RValue { return Kind(VALUE_PTR); }, nullptr, "[[unknown]]"},
        {"vec3", []() -> RValue { return Kind(VALUE_VEC3); }, nullptr, "[[unknown]]"},
    };
    // The case texts must outlive the comparison.
    std::vector<std::string> texts;
    // NodeCase keeps c_str() pointers into these strings. Reserving the full size first means
    // push_back never moves a string and leaves such a pointer dangling.
    texts.reserve(rows.size());
    std::vector<NodeCase> nodeCases;
    for (const Row& row : rows) {
        // answer captures row by reference; rows outlives nodeCases and the comparison.
        auto answer = [&row] {
            RValue v = row.value();
            RValue t = Call(F_JSTypeof, {v});
            std::string text = ValueStringText(t);
            ReleaseValue(&t);
            ReleaseValue(&v);
            return text;
        };
        // Rows with no JS counterpart are checked directly against the runtime's own answer and
        // never reach Node.
        if (row.js == nullptr) {
            EXPECT_EQ(answer(), row.answer) << row.name;
            continue;
        }
        texts.push_back(std::string("return typeof ") + row.js + ";");
        nodeCases.push_back({row.name, texts.back().c_str(), answer});
    }
    CompareWithNode(nodeCases);
}

TEST_F(JSObjectTest, ObjectLiteralMembersCarryEveryAttributeAndPrintInMapOrder)
{
    RValue text;
    MakeStringValue(&text, "x");
    // F_JSNewObject takes alternating name and value arguments: here a is 1 and b is the string
    // "x".
    RValue literal = Call(F_JSNewObject, {Str("a").v, Number(1), Str("b").v, text});
    ReleaseValue(&text);
    VXObjectBase* o = literal.pObj;
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->m_prototype, g_pObjectPrototype);
    EXPECT_STREQ(o->m_class, "Object");
    EXPECT_NE(o->m_flags & OBJFLAG_EXTENSIBLE, 0u);
    for (const char* name : {"a", "b"}) {
        RValue own;
        JS_GetOwnProperty(o, &own, name);
        // Every member of a literal carries JS_ATTR_ALL.
        EXPECT_EQ(own.flags, JS_ATTR_ALL) << name;
    }
    // The listing follows the map's own order; nested strings are quoted.
    const std::map<std::string, std::string> memberTexts = {{"a", "1"}, {"b", "\"x\""}};
    std::string expected = "{ ";
    bool first = true;
    // The expected text is built by walking m_pPropertyMap in its own iteration order, for example
    // "{ a : 1, b : \"x\" }" if a comes first.
    for (auto& entry : *o->m_pPropertyMap) {
        const std::string name = MemberNameOf(entry.key);
        expected += (first ? "" : ", ") + name + " : " + memberTexts.at(name);
        first = false;
    }
    expected += " }";
    EXPECT_EQ(TextOf(literal), expected);

    // "toString" of the prototype is a function object, not enumerable.
    RValue toString;
    JS_GetOwnProperty(g_pObjectPrototype, &toString, "toString");
    // toString is writable and configurable but not enumerable.
    EXPECT_EQ(toString.flags, JS_ATTR_CONFIGURABLE | JS_ATTR_WRITABLE);
    EXPECT_STREQ(toString.pObj->m_class, "Function");
}

TEST_F(JSObjectTest, StructContainingItselfPrintsTheRecursionWarning)
{
    RValue literal = Call(F_JSNewObject, {Str("u").v, Undefined()});
    // The object stores itself under "me". Printing puts the warning text in place of the nested
    // copy and still writes the sibling u.
    Define(literal.pObj, "me", literal, JS_ATTR_ALL);
    const std::string text = TextOf(literal);
    EXPECT_NE(text.find("me : \"Warning: recursive struct found\""), std::string::npos) << text;
    EXPECT_NE(text.find("u : undefined"), std::string::npos) << text;
}

TEST_F(JSObjectTest, FrozenMemberComparesKindAsWellAsValue)
{
    // Unlike JS, the runtime's numeric kinds stay apart here: an int32 5 is
    // not the same value as the number 5 of a frozen member.
    VXObjectBase* o = NewObject().pObj;
    ASSERT_EQ(Define(o, "x", Number(5), 0), 1);
    // The int32 5 differs in kind from the number 5, so the redefinition answers 0.
    EXPECT_EQ(Define(o, "x", Int32(5), 0), 0);
    EXPECT_EQ(Define(o, "x", Number(5), 0), 1);
    RValue nan = Number(std::nan(""));
    ASSERT_EQ(Define(o, "n", nan, 0), 1);
    // Redefining the same NaN is refused, because the comparison treats NaN as unequal to itself;
    // JS's SameValue would accept it.
    EXPECT_EQ(Define(o, "n", nan, 0), 0);
    // With the last argument true, the same refusal answers 2 instead of 0.
    EXPECT_EQ(JS_DefineOwnProperty(o, "x", &nan, true), 2);
    RValue unsetDescriptor = Unset();
    // An unset descriptor is accepted with 1 and changes nothing: x still reads 5 below.
    EXPECT_EQ(JS_DefineOwnProperty(o, "x", &unsetDescriptor, false), 1);
    EXPECT_EQ(Get(o, "x").val, 5);
}

TEST_F(JSObjectTest, ConstructorIsNeverLeftBoundToTheObjectItBuilt)
{
    std::vector<VXObjectBase*> selves;
    VXObjectBase* proto = NewObject().pObj;
    CScriptRef* c = ScriptFunction(
        [&selves](VXObjectBase* self, RValue*, int, RValue*) {
            selves.push_back(self);
            return JS_DONE;
        },
        true);
    c->m_statics = proto;
    // The scriptName hook names the class of objects built from a scripted constructor: a's
    // m_class becomes "Point".
    g_JSObjectHooks.scriptName = [](void*) -> const char* { return "Point"; };

    RValue a = Call(F_JSNewKSLObject, {StructOf(c)});
    RValue b = Call(F_JSNewKSLObject, {StructOf(c)});
    ASSERT_EQ(selves.size(), 2u);
    EXPECT_EQ(selves[0], a.pObj);
    EXPECT_EQ(selves[1], b.pObj);
    EXPECT_STREQ(a.pObj->m_class, "Point");
    // After both constructions, m_boundSelf is unset again, so each new saw its own object.
    EXPECT_EQ(ValueKind(c->m_boundSelf), static_cast<uint32_t>(VALUE_UNSET));

    // A later plain call runs on the self it is given.
    VXObjectBase* plain = NewObject().pObj;
    RValue result = Undefined();
    // A plain call with no bound self runs its body on the self passed in.
    EXPECT_EQ(JS_CallMethod(plain, plain, &result, c, 0, nullptr), JS_DONE);
    EXPECT_EQ(selves.back(), plain);

    // A bound self still wins for ordinary calls.
    c->m_boundSelf = StructOf(b.pObj);
    JS_CallMethod(plain, plain, &result, c, 0, nullptr);
    EXPECT_EQ(selves.back(), b.pObj);
}

TEST_F(JSObjectTest, NewThroughTheConstructHookGivesAFreshEmptyObject)
{
    CScriptRef* f = JS_MakeFunctionObject(nullptr, 2, true);
    EXPECT_EQ(Get(f, "length").val, 2);
    // Extra arguments make no difference: with or without them, F_JSNew gives a new plain Object
    // with the object prototype and no members.
    RValue a = Call(F_JSNew, {StructOf(f), Number(1)});
    RValue b = Call(F_JSNew, {StructOf(f)});
    ASSERT_EQ(ValueKind(a), static_cast<uint32_t>(VALUE_OBJECT));
    EXPECT_NE(a.pObj, b.pObj);
    EXPECT_STREQ(a.pObj->m_class, "Object");
    EXPECT_EQ(a.pObj->m_prototype, g_pObjectPrototype);
    // Either no property map or an empty one counts as empty.
    EXPECT_TRUE(a.pObj->m_pPropertyMap == nullptr || a.pObj->m_pPropertyMap->Count() == 0);
}

TEST_F(JSObjectTest, ScriptCallWithFewerArgumentsThanLengthPassesUndefined)
{
    std::vector<uint32_t> kinds;
    CScriptRef* f = ScriptFunction([&kinds](VXObjectBase*, RValue*, int argc, RValue* args) {
        for (int i = 0; i < argc; ++i)
            kinds.push_back(ValueKind(args[i]));
        return JS_DONE;
    });
    // length 3 is set as a member with no attributes; the script call reads it to pad the
    // arguments.
    f->AddReal("length", 3, 0);
    RValue one = Number(1);
    RValue result = Undefined();
    EXPECT_EQ(JS_CallValue(nullptr, nullptr, &result, StructOf(f), 1, &one), JS_DONE);
    // One value was passed, yet the body sees three: the number, then two undefined values.
    EXPECT_EQ(kinds, (std::vector<uint32_t>{VALUE_REAL, VALUE_UNDEFINED, VALUE_UNDEFINED}));
    // A number is not callable, so the call answers JS_FAILED.
    EXPECT_EQ(JS_CallValue(nullptr, nullptr, &result, Number(3), 0, nullptr), JS_FAILED);
}

TEST_F(JSObjectTest, NativeFunctionsRunWithSelfAndCallStatusPassesThrough)
{
    static VXObjectBase* seen = nullptr;
    CScriptRef* f = JS_MakeFunctionObject(
        [](RValue& result, CInstance* self, CInstance*, int argc, RValue*) {
            // The native receives self as a CInstance pointer and stores argc as its result, 2
            // here.
            seen = reinterpret_cast<VXObjectBase*>(self);
            SetReal(&result, argc);
        },
        0, false);
    VXObjectBase* o = NewObject().pObj;
    RValue result = Undefined();
    RValue args[2] = {Number(1), Number(2)};
    EXPECT_EQ(InvokeMethodObject(o, &result, StructOf(f), 2, args), JS_DONE);
    EXPECT_EQ(seen, o);
    EXPECT_EQ(result.val, 2);

    // With an exception reported as pending, the same call answers JS_EXCEPTION instead of
    // JS_DONE.
    g_JSObjectHooks.exceptionPending = [] { return true; };
    EXPECT_EQ(InvokeMethodObject(o, &result, StructOf(f), 0, nullptr), JS_EXCEPTION);
}

TEST_F(JSObjectTest, AccessorsWithoutFunctionsReadUndefinedAndRefuseWrites)
{
    RValue getterOnly;
    CScriptRef* getter = ScriptFunction([](VXObjectBase*, RValue* result, int, RValue*) {
        SetReal(result, 4);
        return JS_DONE;
    });
    JS_MakeAccessorValue(&getterOnly, getter, nullptr);
    RValue setterOnly;
    // The getter lambda is passed as the setter here, so "s" has a setter and no getter.
    JS_MakeAccessorValue(&setterOnly, nullptr, getter);
    VXObjectBase* o = NewObject().pObj;
    Define(o, "g", getterOnly, JS_ATTR_CONFIGURABLE);
    Define(o, "s", setterOnly, JS_ATTR_CONFIGURABLE);
    EXPECT_EQ(Get(o, "g").val, 4);
    // An accessor with no getter reads undefined; one with no setter refuses puts, as JS_CanPut
    // shows.
    EXPECT_EQ(ValueKind(Get(o, "s")), static_cast<uint32_t>(VALUE_UNDEFINED));
    EXPECT_FALSE(JS_CanPut(o, "g"));
    EXPECT_TRUE(JS_CanPut(o, "s"));

    // Turning a configurable accessor into data keeps only the accessor's
    // enumerable and configurable bits.
    EXPECT_EQ(Define(o, "g", Number(8), JS_ATTR_ALL), 1);
    RValue own;
    JS_GetOwnProperty(o, &own, "g");
    EXPECT_EQ(own.val, 8);
    // Trace: the accessor had only CONFIGURABLE and the new descriptor has every bit; the result
    // is WRITABLE | CONFIGURABLE, so the new enumerable bit is dropped.
    EXPECT_EQ(own.flags, JS_ATTR_WRITABLE | JS_ATTR_CONFIGURABLE);
}

TEST_F(JSObjectTest, ErrorsCarryTheRuntimesTexts)
{
    VXObjectBase* plain = NewObject().pObj;
    CScriptRef* noHook = ScriptFunction(nullptr);
    CScriptRef* notConstructor = ScriptFunction(nullptr);
    // A constructor-flagged function object made by JS_MakeFunctionObject, used below as the
    // right-hand side of instanceof.
    CScriptRef* noPrototype = JS_MakeFunctionObject(nullptr, 0, true);
    struct Row {
        const char* name;
        std::function<void()> body;
        const char* message;
    };
    // ErrorOf runs each body and returns the text it raised. The texts show the checks: unset is
    // rejected first, then non-objects, then objects that are not functions, then functions
    // without a constructor or a prototype object.
    const std::vector<Row> rows = {
        {"new of a plain object", [&] { Call(F_JSNew, {StructOf(plain)}); },
         "Trying to construct something that isn't a function"},
        {"new without a construct hook", [&] { Call(F_JSNew, {StructOf(noHook)}); },
         "Trying to construct something that does not have a constructor"},
        {"new of a number", [&] { Call(F_JSNew, {Number(1)}); },
         "Trying to construct something which isn't an object"},
        {"new of unset", [&] { Call(F_JSNew, {Unset()}); }, "Trying to find a constructor which does not exist"},
        {"constructor that is not one", [&] { Call(F_JSNewKSLObject, {StructOf(notConstructor)}); },
         "target function for 'new' must be a constructor"},
        {"construct a plain object", [&] { Call(F_JSNewKSLObject, {StructOf(plain)}); },
         "Trying to construct something that isn't a function"},
        {"construct from unset", [&] { Call(F_JSNewKSLObject, {Unset()}); },
         "Trying to find a constructor which does not exist"},
        {"instanceof of unset lhs", [&] { Call(F_JSInstanceof, {StructOf(noHook), Unset()}); },
         "lhs of instanceof does not exist"},
        {"instanceof of unset rhs", [&] { Call(F_JSInstanceof, {Unset(), Number(1)}); },
         "rhs of instanceof does not exist"},
        {"instanceof a number", [&] { Call(F_JSInstanceof, {Number(1), Number(1)}); },
         "Trying to look for instances of something which isn't an object"},
        {"instanceof a plain object", [&] { Call(F_JSInstanceof, {StructOf(plain), Number(1)}); },
         "Trying to find instances of something which isn't a function (2)"},
        {"instanceof a method without hook or prototype", [&] { Call(F_JSInstanceof, {StructOf(noHook), Number(1)}); },
         "Trying to find instances of something which isn't a function (1)"},
        {"instanceof a function with no prototype object",
         [&] { Call(F_JSInstanceof, {StructOf(noPrototype), StructOf(plain)}); },
         "Left-hand side of instanceof is not an object"},
        {"strict delete of a non-configurable member",
         [&] {
             // The rows share plain, so each one defines a name of its own ("k", "w", "acc") to
             // stay apart from the others.
             Define(plain, "k", Number(1), 0);
             RValue out;
             JS_DeleteProperty(plain, &out, "k", true);
         },
         "Trying to delete a non-configurable variable in a strict mode script."},
        {"throwing put to a non-writable member",
         [&] {
             Define(plain, "w", Number(1), 0);
             RValue two = Number(2);
             JS_Put(plain, &two, "w", true);
         },
         "NoMessage"},
        {"redefine an accessor as an accessor",
         [&] {
             RValue a;
             JS_MakeAccessorValue(&a, nullptr, nullptr);
             RValue b;
             JS_MakeAccessorValue(&b, nullptr, nullptr);
             Define(plain, "acc", a, JS_ATTR_CONFIGURABLE);
             Define(plain, "acc", b, JS_ATTR_ALL);
         },
         "these are both accessors i guess??"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ErrorOf(row.body), row.message) << row.name;

    // A null struct as the constructor of instanceof leaves false.
    RValue r = Call(F_JSInstanceof, {Call(F_JSNullObject, {}), StructOf(plain)});
    EXPECT_EQ(ValueKind(r), static_cast<uint32_t>(VALUE_BOOL));
    EXPECT_EQ(r.val, 0);
}

TEST_F(JSObjectTest, ReferenceErrorsGoThroughTheExceptionHook)
{
    // The hook lambda captures nothing, so the thrown text is kept in this static.
    static std::string thrown;
    g_JSObjectHooks.throwReferenceError = [](const char* message) { thrown = message; };
    Call(F_JSInstanceof, {Unset(), Number(1)});
    EXPECT_EQ(thrown, "rhs of instanceof does not exist");
    RValue made = Call(F_JSNewKSLObject, {Unset()});
    EXPECT_EQ(thrown, "Trying to find a constructor which does not exist");
    // After reporting the error, F_JSNewKSLObject still returns an object-kind value.
    EXPECT_EQ(ValueKind(made), static_cast<uint32_t>(VALUE_OBJECT));
}

TEST_F(JSObjectTest, SmallIntrinsicsAnswerSelfOtherGlobalAndNull)
{
    VXObjectBase* self = NewObject().pObj;
    EXPECT_EQ(Call(F_JSThis, {}, self).pObj, self);
    // Call passes the same object as self and other, so F_JSThis and F_JSOther both answer it.
    EXPECT_EQ(Call(F_JSOther, {}, self).pObj, self);
    EXPECT_EQ(ValueKind(Call(F_JSNull, {})), static_cast<uint32_t>(VALUE_NULL));
    RValue nullObject = Call(F_JSNullObject, {});
    EXPECT_EQ(ValueKind(nullObject), static_cast<uint32_t>(VALUE_OBJECT));
    EXPECT_EQ(nullObject.pObj, nullptr);

    RValue text;
    MakeStringValue(&text, "gone");
    RValue args[1] = {text};
    RValue deleted = Undefined();
    // Called directly rather than through Call so the argument array can be inspected afterwards:
    // F_JSDelete sets its argument to undefined in place and returns undefined.
    F_JSDelete(deleted, nullptr, nullptr, 1, args);
    EXPECT_EQ(ValueKind(args[0]), static_cast<uint32_t>(VALUE_UNDEFINED));
    EXPECT_EQ(ValueKind(deleted), static_cast<uint32_t>(VALUE_UNDEFINED));
}

} // namespace
