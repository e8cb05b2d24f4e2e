// The value built-ins: kind tests, typeof and instanceof, bound selves, weak
// references, variables by name over a small stand-in of the variable layer,
// and the collector switches.
#include <cstring>
#include <deque>
#include <memory>
#include <set>

#include "ScriptTestSupport.h"
#include "script/Code_GC.h"
#include "script/Function_Value.h"

using namespace script_test;

namespace {

// Stand-in of the interpreter's variable layer: built-in row 0 ("x") is a
// per-instance variable that reads 42 (writes are recorded), row 2
// ("room_speed") a global one; members live in the objects' own cells.
constexpr int32_t kInstanceRows = 1;
// Current value of built-in row 0. SetUp puts it back to 42 before every test. GetVariable returns
// it for any object and SetVariable overwrites it, so tests can check whether a built-in write
// went through the variable layer.
double g_builtinX = 42.0;

// Only two names count as built-ins: "x" gives row 0 and "room_speed" gives row 2. Every other
// name gives -1 and is left to the member table.
int32_t BuiltinIndex(const char* name)
{
    if (std::strcmp(name, "x") == 0)
        return 0;
    if (std::strcmp(name, "room_speed") == 0)
        return 2;
    return -1;
}

// Rows below kInstanceRows (just row 0) ignore the object and read g_builtinX. Any other id is
// looked up in the object's own cells, then in its direct prototype only, one level deep. The
// output is made unset first, so a false return leaves no stale value in it.
bool GetVariable(VXObjectBase* object, int32_t id, RValue* out)
{
    SetUnset(out);
    if (id < kInstanceRows) {
        SetReal(out, g_builtinX);
        return true;
    }
    // The object is dereferenced here, so any id of 1 or more needs a non-null object.
    RValue* cell = object->FindSlot(id);
    if (cell == nullptr && object->m_prototype != nullptr)
        cell = object->m_prototype->FindSlot(id);
    if (cell == nullptr)
        return false;
    CopyValue(out, cell);
    return true;
}

// Row 0 converts the value to a real and stores it globally. Every other id gets a cell allocated
// on the object itself, never on its prototype, which is why a write shadows an inherited member.
// Both paths report success.
bool SetVariable(VXObjectBase* object, int32_t id, const RValue* value)
{
    if (id < kInstanceRows) {
        g_builtinX = ValueToReal(*value);
        return true;
    }
    AssignValue(object->FindOrAllocSlot(id), value);
    return true;
}

// Reverse lookup over MemberIds(), linear in the number of names. The returned pointer points into
// the map's own key string. Ids with no registered name give the fixed placeholder.
const char* VariableName(int32_t id)
{
    for (auto& [name, memberId] : MemberIds())
        if (memberId == id)
            return name.c_str();
    return "<unknown variable>";
}

// Instances by id (100000 and up); object index 7 names all of them.
std::map<int32_t, VXObjectBase*>& Instances()
{
    // A function-local static, so the hooks can reach it without the fixture. TearDown empties it
    // between tests.
    static std::map<int32_t, VXObjectBase*> instances;
    return instances;
}
std::map<VXObjectBase*, uint32_t>& InstanceFlagWords()
{
    // Missing entries read as 0 through operator[] in the instanceFlags hook, so an instance only
    // counts as flagged once a test writes a word for it.
    static std::map<VXObjectBase*, uint32_t> flags;
    return flags;
}

// Target 7 yields the registered instance with the lowest id, since the map is ordered by id, or
// null when none are registered. Any other target must match an id exactly. The two CInstance
// arguments are ignored.
VXObjectBase* FirstInstance(int32_t target, CInstance*, CInstance*)
{
    if (target == 7)
        return Instances().empty() ? nullptr : Instances().begin()->second;
    auto it = Instances().find(target);
    return it == Instances().end() ? nullptr : it->second;
}

// Visits instances in ascending id order: all of them for target 7, otherwise only the one whose
// id equals the target. An unknown id calls fn zero times.
void ForEachInstance(int32_t target, CInstance*, CInstance*, void (*fn)(VXObjectBase*, void*), void* data)
{
    for (auto& [id, instance] : Instances())
        if (target == 7 || target == id)
            fn(instance, data);
}

class ValueBuiltinTest : public ScriptTest {
protected:
    // The hook table is reset to its defaults before being filled, so nothing installed by an
    // earlier test carries over. g_builtinX is reset for the same reason.
    void SetUp() override
    {
        ScriptTest::SetUp();
        g_builtinX = 42.0;
        g_ValueBuiltinHooks = ValueBuiltinHooks{};
        g_ValueBuiltinHooks.builtinVariableIndex = BuiltinIndex;
        g_ValueBuiltinHooks.instanceVariableCount = [] { return kInstanceRows; };
        g_ValueBuiltinHooks.findMemberId = FindMemberId;
        g_ValueBuiltinHooks.getOrAddMemberId = GetOrAddMemberId;
        g_ValueBuiltinHooks.getVariable = GetVariable;
        g_ValueBuiltinHooks.setVariable = SetVariable;
        g_ValueBuiltinHooks.variableName = VariableName;
        g_ValueBuiltinHooks.firstInstance = FirstInstance;
        g_ValueBuiltinHooks.forEachInstance = ForEachInstance;
        // Reads through operator[], so asking about an instance adds a zero word for it.
        g_ValueBuiltinHooks.instanceFlags = [](VXObjectBase* instance) { return InstanceFlagWords()[instance]; };
        // Linear reverse lookup from object to registered id. An object that was never registered
        // through NewInstance gives -1.
        g_ScriptObjectHooks.instanceId = [](VXObjectBase* instance) {
            for (auto& [id, object] : Instances())
                if (object == instance)
                    return id;
            return -1;
        };
    }

    void TearDown() override
    {
        // Results kept by Call are released first, while the base fixture is still set up. Then
        // the instance maps, the global object pointer, the built-ins' roots and the hooks are
        // cleared so the next test starts empty.
        for (RValue& v : m_held)
            ReleaseValue(&v);
        m_held.clear();
        Instances().clear();
        InstanceFlagWords().clear();
        g_pGlobalObject = nullptr;
        ValueBuiltins_ReleaseRoots();
        g_ValueBuiltinHooks = ValueBuiltinHooks{};
        ScriptTest::TearDown();
    }

    // Calls a built-in by its registered name; the result is kept (and
    // released at tear-down).
    RValue& Call(const char* name, std::vector<RValue> args)
    {
        // Linear search of the registration table. RegistrationTable checks that names are unique,
        // so at most one entry matches.
        const BuiltinEntry* entry = nullptr;
        for (int32_t i = 0; i < g_ValueBuiltinCount; ++i)
            if (std::strcmp(g_ValueBuiltins[i].name, name) == 0)
                entry = &g_ValueBuiltins[i];
        EXPECT_NE(entry, nullptr) << name;
        // A deque keeps references to earlier elements valid when more are appended, so callers
        // can hold several returned results at once.
        m_held.emplace_back();
        RValue& result = m_held.back();
        // Results start undefined, so a built-in that writes nothing leaves VALUE_UNDEFINED. Many
        // checks below rely on that.
        SetUndefined(&result);
        g_pCurrentBuiltinName = name;
        // Self and other are passed as null. The argument count comes from the vector, so an empty
        // list passes zero arguments.
        entry->function(result, nullptr, nullptr, static_cast<int>(args.size()), args.data());
        return result;
    }

    // Runs the call under ErrorOf and returns the error text. As the checks below show, a call
    // that raises nothing yields "<no error>".
    std::string CallError(const char* name, std::vector<RValue> args)
    {
        return ErrorOf([&] { Call(name, std::move(args)); });
    }

    RValue NewStruct(const char* className = nullptr)
    {
        // The class name pointer is stored as given, so callers pass literals that outlive the
        // struct.
        RValue s;
        MakeStructValue(&s);
        s.pObj->m_class = className;
        return s;
    }

    VXObjectBase* NewInstance(int32_t id)
    {
        // Registering the object under its id is what lets FirstInstance, ForEachInstance and the
        // instanceId hook find it. Reusing an id replaces the earlier entry.
        VXObjectBase* instance = AllocObject(0, VALUE_UNSET, OBJECT_KIND_INSTANCE);
        Instances()[id] = instance;
        return instance;
    }

    std::deque<RValue> m_held;
};

RValue ObjectValue(VXObjectBase* object)
{
    RValue v = Kind(VALUE_OBJECT, object);
    return v;
}

std::string Text(const RValue& v)
{
    // Non-string results print as their kind name in angle brackets, so a wrong kind shows up
    // legibly in a failed comparison.
    return ValueKind(v) == VALUE_STRING ? ValueStringText(v) : "<" + std::string(KindName(v)) + ">";
}


// ---- kind tests -----------------------------------------------------------------------------

TEST_F(ValueBuiltinTest, KindTestsCompareTheWholeKindWord)
{
    Str text("abc");
    // KIND_MARK_LIST is ORed into the kind word. is_numeric still reports the marked real as
    // numeric, while is_real and is_bool compare the full word and report 0.
    RValue listMarkedBool = Bool(1);
    listMarkedBool.kind |= KIND_MARK_LIST;
    RValue listMarkedReal = Number(3);
    listMarkedReal.kind |= KIND_MARK_LIST;
    struct Case {
        const char* builtin;
        const char* what;
        RValue arg;
        double expected;
    };
    const Case cases[] = {
        {"is_numeric", "bool", Bool(1), 1},
        {"is_numeric", "int64", Int64(5), 1},
        {"is_numeric", "ref", Ref(5), 1},
        {"is_numeric", "list-marked number (masked)", listMarkedReal, 1},
        {"is_numeric", "string", text.v, 0},
        {"is_real", "bool", Bool(1), 0},
        {"is_real", "number", Number(2), 1},
        {"is_real", "list-marked number", listMarkedReal, 0},
        {"is_bool", "bool", Bool(0), 1},
        {"is_bool", "list-marked bool", listMarkedBool, 0},
        {"is_string", "string", text.v, 1},
        {"is_ptr", "ptr", Kind(VALUE_PTR), 1},
        {"is_undefined", "undefined", Undefined(), 1},
        {"is_undefined", "unset", Unset(), 0},
        {"is_int32", "int32", Int32(1), 1},
        {"is_int32", "int64", Int64(1), 0},
        {"is_int64", "int64", Int64(1), 1},
        {"is_vec3", "vec3", Kind(VALUE_VEC3), 1},
        {"is_vec4", "vec4", Kind(VALUE_VEC4), 1},
        {"is_vec4", "vec3", Kind(VALUE_VEC3), 0},
        {"is_matrix", "vec44", Kind(VALUE_VEC44), 1},
        {"is_array", "null struct", Kind(VALUE_OBJECT), 0},
    };
    // Every kind test answers with a real 0 or 1, never a bool, so each case checks both the kind
    // and the value.
    for (const Case& c : cases) {
        RValue& r = Call(c.builtin, {c.arg});
        EXPECT_EQ(r.kind, VALUE_REAL) << c.builtin << " of " << c.what;
        EXPECT_EQ(r.val, c.expected) << c.builtin << " of " << c.what;
    }
}

TEST_F(ValueBuiltinTest, IsMatrixOfArraysNeedsSixteenNumbers)
{
    RValue matrix;
    // The 16 reals form the identity matrix, and the array counts both as a matrix and as an
    // array.
    CreateArrayFromReals(&matrix, 16, 1., 0., 0., 0., 0., 1., 0., 0., 0., 0., 1., 0., 0., 0., 0., 1.);
    m_held.push_back(matrix);
    EXPECT_EQ(Call("is_matrix", {matrix}).val, 1.0);
    EXPECT_EQ(Call("is_array", {matrix}).val, 1.0);

    RValue shortArray;
    // Fifteen elements are one short, so is_matrix gives 0.
    CreateArrayFromReals(&shortArray, 15, 1., 0., 0., 0., 0., 1., 0., 0., 0., 0., 1., 0., 0., 0., 0.);
    m_held.push_back(shortArray);
    EXPECT_EQ(Call("is_matrix", {shortArray}).val, 0.0);

    // A bool element is not a number kind for a matrix.
    RValue withBool;
    CreateArrayFromReals(&withBool, 16, 1., 0., 0., 0., 0., 1., 0., 0., 0., 0., 1., 0., 0., 0., 0., 1.);
    m_held.push_back(withBool);
    withBool.pArray->m_items[3] = Bool(0);
    EXPECT_EQ(Call("is_matrix", {withBool}).val, 0.0);
    // An int64 element is accepted as a number, so the same array is a matrix again.
    withBool.pArray->m_items[3] = Int64(0);
    EXPECT_EQ(Call("is_matrix", {withBool}).val, 1.0);
}

TEST_F(ValueBuiltinTest, IsStructAndIsMethodByObjectKind)
{
    RValue s = NewStruct();
    RValue method = MethodValue([](VXObjectBase*, RValue*, int, RValue*) { return JS_DONE; });
    RValue instance = ObjectValue(NewInstance(100001));
    // A registered instance is an object but not a struct, and an object value with no pointer is
    // not one either.
    EXPECT_EQ(Call("is_struct", {s}).val, 1.0);
    EXPECT_EQ(Call("is_struct", {instance}).val, 0.0);
    EXPECT_EQ(Call("is_struct", {Kind(VALUE_OBJECT)}).val, 0.0);
    EXPECT_EQ(Call("is_method", {method}).val, 1.0);
    EXPECT_EQ(Call("is_method", {s}).val, 0.0);
    EXPECT_EQ(Call("is_method", {Kind(VALUE_ARRAY)}).val, 0.0);  // never raises
}

TEST_F(ValueBuiltinTest, IsNanAndIsInfinityNeverRaise)
{
    // String arguments are parsed. "12", and a leading number with spaces before it and junk after
    // it, read as numbers. "abc" and a string value with no text do not.
    Str twelve("12");
    Str abc("abc");
    Str spaced("  -3.5e2x");
    RValue nullText = Kind(VALUE_STRING);
    RValue s = NewStruct();
    struct Case {
        const char* what;
        RValue arg;
        bool nan;
    };
    const Case cases[] = {
        {"string 12", twelve.v, false},     {"string abc", abc.v, true},    {"leading number", spaced.v, false},
        {"missing text", nullText, true},   {"undefined", Undefined(), true}, {"struct", s, true},
        {"NaN", Number(NAN), true},         {"number", Number(1), false},   {"int64", Int64(3), false},
        {"ptr (not readable)", Kind(VALUE_PTR), false},
    };
    // The flag is cleared first so the final check shows that none of these probes set it.
    g_ErrorFlag = false;
    for (const Case& c : cases) {
        RValue& r = Call("is_nan", {c.arg});
        // is_nan answers with a bool, unlike the kind tests, which answer with reals.
        EXPECT_EQ(r.kind, VALUE_BOOL) << c.what;
        EXPECT_EQ(r.val, c.nan ? 1.0 : 0.0) << c.what;
    }
    // is_infinity gives the sign of an infinity, -1 or 1. It gives 0 for finite numbers, even the
    // largest ones, and for unparsable text.
    EXPECT_EQ(Call("is_infinity", {Number(-INFINITY)}).val, -1.0);
    EXPECT_EQ(Call("is_infinity", {Number(INFINITY)}).val, 1.0);
    EXPECT_EQ(Call("is_infinity", {Number(1e308)}).val, 0.0);
    EXPECT_EQ(Call("is_infinity", {abc.v}).val, 0.0);
    // A vec3 is not readable as a number, yet no error is raised.
    EXPECT_EQ(CallError("is_infinity", {Kind(VALUE_VEC3)}), "<no error>");
    EXPECT_FALSE(g_ErrorFlag) << "probe reads keep the error flag as it was";
    // Probe mode is off again once the calls return.
    EXPECT_FALSE(g_ErrorProbeMode);
}

// ---- typeof and instanceof ------------------------------------------------------------------

TEST_F(ValueBuiltinTest, TypeofNamesTheKind)
{
    RValue method = MethodValue([](VXObjectBase*, RValue*, int, RValue*) { return JS_DONE; });
    EXPECT_EQ(Text(Call("typeof", {method})), "method");
    EXPECT_EQ(Text(Call("typeof", {NewStruct()})), "struct");
    EXPECT_EQ(Text(Call("typeof", {Int64(1)})), "int64");
    EXPECT_EQ(Text(Call("typeof", {Bool(1)})), "bool");
    // An unset argument is the one case here that raises, and the message carries the built-in's
    // name.
    EXPECT_EQ(CallError("typeof", {Unset()}), "typeof : argument is unset");
}

TEST_F(ValueBuiltinTest, InstanceofNamesTheClass)
{
    // Installed as the global object so instanceof can tell it apart from an ordinary struct.
    VXObjectBase* global = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    g_pGlobalObject = global;
    auto* weak = new CWeakRef();
    struct Case {
        const char* what;
        RValue arg;
        const char* expected;  // null: undefined
    };
    // A "ksl_Script_" prefix is dropped, so "ksl_Script_Enemy" gives "Enemy" and the bare prefix
    // gives an empty string. Names beginning with "___struct___", with or without the prefix, give
    // "struct". Other names come back unchanged. Non-struct objects get fixed names. Non-objects,
    // array objects and a null object give undefined.
    const Case cases[] = {
        {"script class", NewStruct("ksl_Script_Enemy"), "Enemy"},
        {"bare script prefix", NewStruct("ksl_Script"), ""},
        {"anonymous struct", NewStruct("___struct___12"), "struct"},
        {"script anonymous struct", NewStruct("ksl_Script____struct___3"), "struct"},
        {"plain class", NewStruct("Vector"), "Vector"},
        {"no class name", NewStruct(), "<unknown>"},
        {"global object", ObjectValue(global), "global"},
        {"instance", ObjectValue(NewInstance(100002)), "instance"},
        {"method", MethodValue([](VXObjectBase*, RValue*, int, RValue*) { return JS_DONE; }), "function"},
        {"weak reference", ObjectValue(weak), "weakref"},
        {"array object", ObjectValue(CreateArray()), nullptr},
        {"number", Number(1), nullptr},
        {"null struct", Kind(VALUE_OBJECT), nullptr},
    };
    for (const Case& c : cases) {
        RValue& r = Call("instanceof", {c.arg});
        if (c.expected == nullptr)
            EXPECT_EQ(r.kind, VALUE_UNDEFINED) << c.what;
        else
            EXPECT_EQ(Text(r), c.expected) << c.what;
    }
    // Called directly rather than through Call, with two arguments, to reach the argument-count
    // check.
    RValue two[2] = {Number(1), Number(2)};
    EXPECT_EQ(ErrorOf([&] {
                  RValue r;
                  SetUndefined(&r);
                  instanceof_value(r, nullptr, nullptr, 2, two);
              }),
              "too many arguments to instanceof");
}

TEST_F(ValueBuiltinTest, MethodGetSelfGivesTheBoundSelf)
{
    RValue method;
    // A fresh method value has no bound self, so the first query gives undefined.
    MakeMethodValue(&method);
    auto* ref = static_cast<CScriptRef*>(method.pObj);
    EXPECT_EQ(Call("method_get_self", {method}).kind, VALUE_UNDEFINED) << "no bound self";

    RValue s = NewStruct();
    // With a struct bound, the same object pointer comes back as an object value.
    ref->m_boundSelf = s;
    RValue& bound = Call("method_get_self", {method});
    ASSERT_EQ(bound.kind, VALUE_OBJECT);
    EXPECT_EQ(bound.pObj, s.pObj);

    // A bound instance comes back as its id, a real, found through the instanceId hook.
    ref->m_boundSelf = ObjectValue(NewInstance(100005));
    RValue& id = Call("method_get_self", {method});
    EXPECT_EQ(id.kind, VALUE_REAL);
    EXPECT_EQ(id.val, 100005.0);

    EXPECT_EQ(Call("method_get_self", {s}).kind, VALUE_UNDEFINED) << "not callable";
    EXPECT_EQ(Call("method_get_self", {Kind(VALUE_ARRAY)}).kind, VALUE_UNDEFINED);
    // The bound self is made unset before the test ends, so the method no longer refers to the
    // struct or the instance when the held values are released.
    SetUnset(&ref->m_boundSelf);
}

TEST_F(ValueBuiltinTest, VxAsmReadsItsArgumentOnly)
{
    Str text("mov r0, r1");
    // The string is only read, and the result stays undefined.
    EXPECT_EQ(Call("vxAsm", {text.v}).kind, VALUE_UNDEFINED);
}

// ---- weak references ------------------------------------------------------------------------

TEST_F(ValueBuiltinTest, WeakReferenceFollowsItsTarget)
{
    RValue s = NewStruct();
    // Creating a reference points it at the target and also records it in the target's own list of
    // weak references. That list is what lets ClearWeakRefs reach it later.
    RValue& ref = Call("weak_ref_create", {s});
    ASSERT_EQ(ref.kind, VALUE_OBJECT);
    ASSERT_EQ(ref.pObj->m_kind, OBJECT_KIND_WEAKREF);
    EXPECT_EQ(static_cast<CWeakRef*>(ref.pObj)->m_target, s.pObj);
    ASSERT_EQ(s.pObj->m_numWeakRefs, 1u);
    EXPECT_EQ(s.pObj->m_pWeakRefs[0], ref.pObj) << "registered with its target";

    // Answers with a bool. After ClearWeakRefs it reads false, and a non-reference argument gives
    // undefined instead of raising.
    RValue& alive = Call("weak_ref_alive", {ref});
    EXPECT_EQ(alive.kind, VALUE_BOOL);
    EXPECT_EQ(alive.val, 1.0);
    s.pObj->ClearWeakRefs();  // what freeing the target does
    EXPECT_EQ(Call("weak_ref_alive", {ref}).val, 0.0);
    EXPECT_EQ(Call("weak_ref_alive", {s}).kind, VALUE_UNDEFINED) << "not a weak reference";
}

TEST_F(ValueBuiltinTest, WeakReferenceErrors)
{
    RValue s = NewStruct();
    RValue method = MethodValue([](VXObjectBase*, RValue*, int, RValue*) { return JS_DONE; });
    // weak_ref_create takes exactly one argument, an object value with an object behind it.
    // Numbers and a null object are refused, and a method is accepted.
    EXPECT_EQ(CallError("weak_ref_create", {}), "incorrect number of arguments to weak_ref_create");
    EXPECT_EQ(CallError("weak_ref_create", {s, s}), "incorrect number of arguments to weak_ref_create");
    EXPECT_EQ(CallError("weak_ref_create", {Number(1)}), "invalid argument passed to weak_ref_create");
    EXPECT_EQ(CallError("weak_ref_create", {Kind(VALUE_OBJECT)}), "invalid argument passed to weak_ref_create");
    EXPECT_EQ(CallError("weak_ref_create", {method}), "<no error>") << "a method is a present struct value";
    EXPECT_EQ(CallError("weak_ref_alive", {s, s}), "incorrect number of arguments to weak_ref_alive");
    // weak_ref_any_alive takes one to three arguments: the array, then an optional start and
    // count. The first must be an array value with an array behind it.
    EXPECT_EQ(CallError("weak_ref_any_alive", {}), "incorrect number of arguments to weak_ref_any_alive");
    EXPECT_EQ(CallError("weak_ref_any_alive", {s, s, s, s}), "incorrect number of arguments to weak_ref_any_alive");
    EXPECT_EQ(CallError("weak_ref_any_alive", {s}), "first argument to weak_ref_any_alive is not an array");
    EXPECT_EQ(CallError("weak_ref_any_alive", {Kind(VALUE_ARRAY)}), "array passed to weak_ref_any_alive is invalid");
}

TEST_F(ValueBuiltinTest, WeakRefAnyAliveOverARange)
{
    // Elements 0..4: dead, dead, live, dead, dead.
    RValue array;
    // The zeros are placeholders, and each element is then replaced by a weak reference to its own
    // fresh struct.
    CreateArrayFromReals(&array, 5, 0., 0., 0., 0., 0.);
    m_held.push_back(array);
    std::vector<RValue> targets;
    for (int i = 0; i < 5; ++i) {
        targets.push_back(NewStruct());
        // Copied out of the held result, which also stays in m_held.
        RValue ref = Call("weak_ref_create", {targets.back()});
        array.pArray->m_items[i] = ref;
    }
    // Clearing these four targets' lists leaves only element 2 alive.
    for (int i : {0, 1, 3, 4})
        targets[i].pObj->ClearWeakRefs();

    struct Case {
        const char* what;
        std::vector<RValue> range;
        int expected;  // 1 true, 0 false, -1 undefined
    };
    // Start 3 covers elements 3 and 4, both dead, so false. Start 2 with count 1 is element 2
    // alone, true. A negative start is moved to 0 and takes the count down with it: -2 with count
    // 3 leaves only element 0, false, while -2 with count 5 leaves three elements, reaching
    // element 2, true. A count past the end stops at element 4. A start at the length, or a zero
    // count, leaves nothing to check and gives undefined.
    const Case cases[] = {
        {"whole array", {}, 1},
        {"from 3", {Number(3)}, 0},
        {"element 2 only", {Number(2), Number(1)}, 1},
        {"negative start shortens: element 0 only", {Number(-2), Number(3)}, 0},
        {"negative start reaching element 2", {Number(-2), Number(5)}, 1},
        {"count past the end is clamped", {Number(1), Number(100)}, 1},
        {"start at the length", {Number(5)}, -1},
        {"empty range", {Number(0), Number(0)}, -1},
    };
    for (const Case& c : cases) {
        std::vector<RValue> args{array};
        args.insert(args.end(), c.range.begin(), c.range.end());
        RValue& r = Call("weak_ref_any_alive", args);
        if (c.expected < 0) {
            EXPECT_EQ(r.kind, VALUE_UNDEFINED) << c.what;
        } else {
            EXPECT_EQ(r.kind, VALUE_BOOL) << c.what;
            EXPECT_EQ(r.val, c.expected) << c.what;
        }
    }

    // An element that is not a weak reference makes the answer undefined,
    // even beside a live one.
    array.pArray->m_items[4] = Number(1);
    // Element 2 is live and comes earlier, yet the answer is undefined, so the scan does not stop
    // at the first live reference. Start 0 with count 4 stops short of element 4 and gives true.
    EXPECT_EQ(Call("weak_ref_any_alive", {array}).kind, VALUE_UNDEFINED);
    EXPECT_EQ(Call("weak_ref_any_alive", {array, Number(0), Number(4)}).val, 1.0);
}

// ---- variables by name -----------------------------------------------------------------------

TEST_F(ValueBuiltinTest, GlobalVariablesByName)
{
    // The global variable built-ins work on g_pGlobalObject, so a fresh struct is installed for
    // this test.
    VXObjectBase* global = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    g_pGlobalObject = global;
    Str score("score");
    Str missing("missing");
    Str x("x");
    Str speed("room_speed");

    // Before any write the name is neither present nor readable.
    EXPECT_EQ(Call("variable_global_exists", {score.v}).val, 0.0);
    EXPECT_EQ(Call("variable_global_get", {score.v}).kind, VALUE_UNDEFINED);
    Call("variable_global_set", {score.v, Number(7)});
    RValue& exists = Call("variable_global_exists", {score.v});
    EXPECT_EQ(exists.kind, VALUE_BOOL);
    EXPECT_EQ(exists.val, 1.0);
    EXPECT_EQ(Call("variable_global_get", {score.v}).val, 7.0);
    EXPECT_EQ(Call("variable_global_get", {missing.v}).kind, VALUE_UNDEFINED);
    // FindMemberId returning -1 shows that a failed read did not register the name.
    EXPECT_EQ(FindMemberId("missing"), -1) << "reading adds no name";

    // A per-instance built-in is not a global: neither read nor written.
    EXPECT_EQ(Call("variable_global_get", {x.v}).kind, VALUE_UNDEFINED);
    // Row 0 is below the instance row count, so the global setter skips it and g_builtinX keeps
    // 42.
    Call("variable_global_set", {x.v, Number(1)});
    EXPECT_EQ(g_builtinX, 42.0);
    // A global built-in goes through the variable layer under its row.
    Call("variable_global_set", {speed.v, Number(60)});
    EXPECT_EQ(Call("variable_global_get", {speed.v}).val, 60.0);
    // Row 2 is stored as a cell of the global object under id 2, through SetVariable.
    EXPECT_NE(global->FindSlot(2), nullptr);
}

TEST_F(ValueBuiltinTest, StructVariablesByName)
{
    RValue s = NewStruct();
    Str hp("hp");
    Str missing("missing");
    // A fresh struct has no members.
    EXPECT_EQ(Call("variable_struct_names_count", {s}).val, 0.0);
    Call("variable_struct_set", {s, hp.v, Number(10)});
    EXPECT_EQ(Call("variable_struct_get", {s, hp.v}).val, 10.0);
    EXPECT_EQ(Call("variable_struct_exists", {s, hp.v}).val, 1.0);
    EXPECT_EQ(Call("variable_struct_get", {s, missing.v}).kind, VALUE_UNDEFINED);
    EXPECT_EQ(Call("variable_struct_exists", {s, missing.v}).val, 0.0);

    // The pair differ only in their result: post returns the value before the write (10), pre the
    // value after it (12).
    RValue& post = Call("variable_struct_set_post", {s, hp.v, Number(11)});
    EXPECT_EQ(post.val, 10.0) << "post gives the old value";
    RValue& pre = Call("variable_struct_set_pre", {s, hp.v, Number(12)});
    EXPECT_EQ(pre.val, 12.0) << "pre gives the value written";
    EXPECT_EQ(Call("variable_struct_get", {s, hp.v}).val, 12.0);

    // A string member is stored as a counted copy and read back whole.
    Str name("name");
    Str bob("bob");
    Call("variable_struct_set", {s, name.v, bob.v});
    // Two holders: the Str and the member cell.
    EXPECT_EQ(RefString_Count(bob.v.pRefString), 2);
    EXPECT_EQ(Text(Call("variable_struct_get", {s, name.v})), "bob");

    EXPECT_EQ(Call("variable_struct_names_count", {s}).val, 2.0);
    RValue& names = Call("variable_struct_get_names", {s});
    ASSERT_EQ(names.kind, VALUE_ARRAY);
    // Only the set of names is compared, not their order.
    std::set<std::string> got;
    for (int32_t i = 0; i < names.pArray->m_length; ++i)
        got.insert(Text(names.pArray->m_items[i]));
    EXPECT_EQ(got, (std::set<std::string>{"hp", "name"}));

    // Removing releases the value and drops the entry (the cell goes back
    // to the pool: the sanitizer build reports a leak or a double free).
    Call("variable_struct_remove", {s, name.v});
    EXPECT_EQ(RefString_Count(bob.v.pRefString), 2) << "only the result read above still holds it";
    // The cell itself is gone, not just emptied, and the count of names drops to one.
    EXPECT_EQ(s.pObj->FindSlot(FindMemberId("name")), nullptr);
    EXPECT_EQ(Call("variable_struct_exists", {s, name.v}).val, 0.0);
    EXPECT_EQ(Call("variable_struct_names_count", {s}).val, 1.0);
    Call("variable_struct_remove", {s, missing.v});  // nothing to remove
}

// A struct keeps its first five members in its own block and moves them to
// a map past that: the built-ins by name see the same members, in the map's
// order, in every form (small, grown, shrunk by removal in either form).
TEST_F(ValueBuiltinTest, StructBuiltinsSeeEveryStorageForm)
{
    struct Form {
        const char* name;
        int added;
        int removed;  // the first ones removed again
    };
    // Three added, and five added with three removed, stay within the five-member block. Seven
    // added, and eight added with six removed, have grown past it.
    const Form forms[] = {{"small", 3, 0}, {"small, shrunk", 5, 3}, {"grown", 7, 0}, {"grown, shrunk", 8, 6}};
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        RValue s = NewStruct();
        std::vector<std::unique_ptr<Str>> names;
        for (int i = 0; i < f.added; ++i) {
            names.push_back(std::make_unique<Str>(("v" + std::to_string(i)).c_str()));
            Call("variable_struct_set", {s, names.back()->v, Number(i)});
        }
        for (int i = 0; i < f.removed; ++i)
            Call("variable_struct_remove", {s, names[i]->v});
        const int left = f.added - f.removed;
        // The form follows how many members were ever added, not how many remain, so the struct
        // that grew to eight stays in map form with two left.
        EXPECT_EQ(s.pObj->m_pPropertyMap.IsSmall(), f.added <= 5);
        EXPECT_EQ(Call("variable_struct_names_count", {s}).val, left);
        for (int i = 0; i < f.added; ++i) {
            EXPECT_EQ(Call("variable_struct_exists", {s, names[i]->v}).val, i >= f.removed ? 1.0 : 0.0);
            if (i >= f.removed) {
                EXPECT_EQ(Call("variable_struct_get", {s, names[i]->v}).val, i);
            }
        }
        // The names come in the order of the map's slots.
        std::vector<std::string> expected;
        // Each value equals its member's index, so reading the value back gives the name in slot
        // order.
        for (auto& entry : *s.pObj->m_pPropertyMap)
            expected.push_back("v" + std::to_string(static_cast<int>(entry.value->val)));
        RValue& got = Call("variable_struct_get_names", {s});
        ASSERT_EQ(got.kind, VALUE_ARRAY);
        std::vector<std::string> listed;
        for (int32_t i = 0; i < got.pArray->m_length; ++i)
            listed.push_back(Text(got.pArray->m_items[i]));
        EXPECT_EQ(listed, expected);
        // The last added name is never among those removed, since every form removes fewer than it
        // adds, so one more removal always takes a member.
        Call("variable_struct_remove", {s, names[f.added - 1]->v});
        EXPECT_EQ(Call("variable_struct_names_count", {s}).val, left - 1);
    }
}

TEST_F(ValueBuiltinTest, StructMembersInheritedFromThePrototype)
{
    RValue proto = NewStruct();
    RValue s = NewStruct();
    // The prototype is linked directly through the object's field.
    s.pObj->m_prototype = proto.pObj;
    Str speed("speed");
    Call("variable_struct_set", {proto, speed.v, Number(3)});
    // Both exists and get fall back to the prototype.
    EXPECT_EQ(Call("variable_struct_exists", {s, speed.v}).val, 1.0);
    EXPECT_EQ(Call("variable_struct_get", {s, speed.v}).val, 3.0);
    EXPECT_EQ(Call("variable_struct_names_count", {s}).val, 0.0) << "own members only";
    // The write lands on s itself, leaving the prototype's member at 3.
    Call("variable_struct_set", {s, speed.v, Number(4)});
    EXPECT_EQ(Call("variable_struct_get", {proto, speed.v}).val, 3.0) << "a write shadows the prototype";
}

TEST_F(ValueBuiltinTest, NameErrors)
{
    RValue s = NewStruct();
    Str empty("");
    Str internal("@@typeof@@");
    Str single("@x");
    // Names starting with "@@" are refused with the same message by both setters shown. An empty
    // name is refused too, with the built-in's name in front only for variable_struct_set. A
    // single leading "@" is allowed.
    EXPECT_EQ(CallError("variable_struct_set", {s, internal.v, Number(1)}),
              "illegal to use internal names (names that start with @@)");
    EXPECT_EQ(CallError("variable_struct_set_post", {s, internal.v, Number(1)}),
              "illegal to use internal names (names that start with @@)");
    EXPECT_EQ(CallError("variable_struct_set", {s, empty.v, Number(1)}),
              "variable_struct_set: illegal to use empty names");
    EXPECT_EQ(CallError("variable_struct_set_pre", {s, empty.v, Number(1)}), "illegal to use empty names");
    EXPECT_EQ(CallError("variable_struct_set", {s, single.v, Number(1)}), "<no error>");
    EXPECT_EQ(Call("variable_struct_names_count", {s}).val, 1.0) << "refused names add no member";
}

TEST_F(ValueBuiltinTest, InstanceTargets)
{
    Str hp("hp");
    Str x("x");
    // An id with no registered instance gives -1 names, undefined reads, false for exists and an
    // empty names array, all without raising.
    EXPECT_EQ(Call("variable_instance_names_count", {Number(100009)}).val, -1.0) << "id without instances";
    EXPECT_EQ(Call("variable_instance_get", {Number(100009), hp.v}).kind, VALUE_UNDEFINED);
    EXPECT_EQ(Call("variable_instance_exists", {Number(100009), hp.v}).val, 0.0);
    EXPECT_EQ(Call("variable_instance_get_names", {Number(100009)}).pArray->m_length, 0);

    VXObjectBase* a = NewInstance(100001);
    VXObjectBase* b = NewInstance(100002);
    // A numeric id and the object value of the same instance reach the same cells, and the write
    // touches no other instance.
    Call("variable_instance_set", {Number(100002), hp.v, Number(5)});
    EXPECT_EQ(Call("variable_instance_get", {Number(100002), hp.v}).val, 5.0);
    EXPECT_EQ(Call("variable_instance_get", {ObjectValue(b), hp.v}).val, 5.0);
    EXPECT_EQ(a->FindSlot(FindMemberId("hp")), nullptr);

    // An object index: true when any usable instance has the variable.
    EXPECT_EQ(Call("variable_instance_exists", {Number(7), hp.v}).val, 1.0);
    // Any of these flag words on b, the only instance with hp, makes it unusable for the
    // object-index query, so the answer turns false.
    for (uint32_t flag : {0x1u, 0x2u, 0x100000u}) {
        InstanceFlagWords()[b] = flag;
        EXPECT_EQ(Call("variable_instance_exists", {Number(7), hp.v}).val, 0.0) << std::hex << flag;
    }
    InstanceFlagWords()[b] = 0;

    // Per-instance built-ins go through the variable layer.
    EXPECT_EQ(Call("variable_instance_get", {Number(100001), x.v}).val, 42.0);
    EXPECT_EQ(Call("variable_instance_exists", {ObjectValue(a), x.v}).val, 1.0);
    // variable_struct_set_post also accepts an instance id. For a built-in it reads the old value
    // through the layer, then writes 9 through SetVariable.
    RValue& old = Call("variable_struct_set_post", {Number(100001), x.v, Number(9)});
    EXPECT_EQ(old.val, 42.0);
    EXPECT_EQ(g_builtinX, 9.0);
    EXPECT_EQ(a->FindSlot(0), nullptr) << "a built-in is never a cell";
}

// ---- collector ------------------------------------------------------------------------------

TEST_F(ValueBuiltinTest, CollectorSwitches)
{
    // The current switches are saved and restored at the end, since they are process-wide and
    // outlast this test.
    const bool enabled = GC_IsEnabled();
    const int64_t budget = GC_GetTargetFrameTime();
    // gc_enable accepts either a bool or a number as its switch.
    Call("gc_enable", {Bool(0)});
    EXPECT_EQ(Call("gc_is_enabled", {}).val, 0.0);
    Call("gc_enable", {Number(1)});
    EXPECT_EQ(Call("gc_is_enabled", {}).val, 1.0);
    // The budget is set from an int64 and read back as an int64. The getter is registered with one
    // argument, so a dummy number is passed.
    Call("gc_target_frame_time", {Int64(2500)});
    RValue& got = Call("gc_get_target_frame_time", {Number(0)});
    EXPECT_EQ(got.kind, VALUE_INT64);
    EXPECT_EQ(got.v64, 2500);
    Call("gc_target_frame_time", {Number(-5)});
    EXPECT_EQ(Call("gc_get_target_frame_time", {Number(0)}).v64, 0) << "negative budgets become 0";
    Call("gc_collect", {});
    EXPECT_EQ(GC_NextGeneration(), 3);
    // The frame step takes the request, as a game's next step would, so no
    // collection is left pending for whatever runs next in this process.
    GC_Collect(-1);
    GC_SetEnabled(enabled);
    GC_SetTargetFrameTime(budget);
}

TEST_F(ValueBuiltinTest, CollectorStatistics)
{
    // An extra live struct allocated before the call, which the generation counts must include.
    VXObjectBase* youngest = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    (void)youngest;
    RValue& stats = Call("gc_get_stats", {});
    ASSERT_EQ(stats.kind, VALUE_OBJECT);
    VXObjectBase* object = stats.pObj;
    EXPECT_STREQ(object->m_class, "Object");
    ASSERT_NE(object->m_prototype, nullptr);
    EXPECT_STREQ(object->m_prototype->m_class, "[[Object]]");
    EXPECT_EQ(object->m_prototype, GenericObject_Prototype()) << "one shared prototype";

    const char* numbers[] = {"objects_touched", "objects_collected", "traversal_time", "collection_time",
                             "gc_frame",        "generation_collected", "num_generations"};
    for (const char* name : numbers) {
        // Each statistic is a member found by name and stored as a real.
        const RValue* m = Object_FindMemberValue(object, name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->kind, VALUE_REAL) << name;
    }
    EXPECT_EQ(Object_FindMemberValue(object, "num_generations")->val, 5.0);
    const RValue* counts = Object_FindMemberValue(object, "num_objects_in_generation");
    ASSERT_NE(counts, nullptr);
    ASSERT_EQ(counts->kind, VALUE_ARRAY);
    // One count per generation, matching num_generations.
    ASSERT_EQ(counts->pArray->m_length, 5);
    double total = 0;
    // The five counts added together give the number of objects live when the counts were taken.
    for (int i = 0; i < 5; ++i)
        total += counts->pArray->m_items[i].val;
    // Counted before the result itself was made: every other live object.
    EXPECT_EQ(total, g_ObjectSlots.m_liveCount - 3) << "result, its prototype and the counts array are newer";
}

TEST_F(ValueBuiltinTest, RegistrationTable)
{
    std::set<std::string> names;
    for (int32_t i = 0; i < g_ValueBuiltinCount; ++i)
        EXPECT_TRUE(names.insert(g_ValueBuiltins[i].name).second) << g_ValueBuiltins[i].name;
    EXPECT_STREQ(g_ValueBuiltins[0].name, "is_real");
    auto argc = [&](const char* name) {
        for (int32_t i = 0; i < g_ValueBuiltinCount; ++i)
            if (std::strcmp(g_ValueBuiltins[i].name, name) == 0)
                return g_ValueBuiltins[i].argc;
        // -99 marks a name missing from the table, distinct from the -1 of a built-in with a
        // variable count.
        return -99;
    };
    // weak_ref_any_alive is registered with -1, as it takes one to three arguments. The others
    // have fixed counts.
    EXPECT_EQ(argc("weak_ref_any_alive"), -1);
    EXPECT_EQ(argc("variable_struct_set_post"), 3);
    EXPECT_EQ(argc("gc_get_target_frame_time"), 1);
    EXPECT_EQ(argc("gc_collect"), 0);
}

} // namespace
