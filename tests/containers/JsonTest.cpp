// The JSON form of script values, maps and lists: the text layout, the
// numbers, the int64 strings, cycles and the nesting limit, maps and lists
// with their marks, and Python's json module as the outside reference.
#include <json-c/json.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ContainersTestSupport.h"
#include "containers/DS_JSON.h"
#include "foundation/PythonReference.h"
#include "script/Code_Array.h"
#include "script/JS_Object.h"

namespace {

using namespace containers_test;

using script_test::Int64;
using script_test::MemberNameOf;

// Builds a string value from a byte range of explicit length, so a key with an embedded NUL such
// as "k\0z" keeps all three bytes.
RValue TextBytes(const char* bytes, size_t length)
{
    RValue v;
    v.pRefString = RefString_CreateBytes(bytes, length);
    v.flags = 0;
    v.kind = VALUE_STRING;
    return v;
}

// ORs a mark into the kind bits of a handle number, so that encoders treat the number as a map or
// list reference rather than a plain real.
RValue Marked(double handle, uint32_t mark)
{
    RValue r = Number(handle);
    r.kind |= mark;
    return r;
}

class JsonTest : public ContainersTest {
protected:
    // Installs the member-name and JSON-encode hooks in the global g_JSObjectHooks after the base
    // setup. TearDown resets them to defaults before the base teardown, so no hook outlives the
    // test.
    void SetUp() override
    {
        ContainersTest::SetUp();
        g_JSObjectHooks.memberName = MemberNameOf;
        g_JSObjectHooks.valueToJson = JSON_EncodeValue;
    }
    void TearDown() override
    {
        g_JSObjectHooks = JSObjectHooks{};
        ContainersTest::TearDown();
    }

    // JSON_ValueToText writes a string value into text, which starts undefined. The string is
    // copied out and text is released.
    static std::string Stringify(const RValue& v)
    {
        RValue text;
        SetUndefined(&text);
        JSON_ValueToText(&v, &text);
        std::string out = ValueStringText(text);
        ReleaseValue(&text);
        return out;
    }

    // The value parsed from the text, given back as its JSON text (or
    // "<error>"); kind receives the parsed value's kind.
    static std::string Reparse(const char* text, uint32_t* kind = nullptr)
    {
        RValue v;
        // On failure, "<error>" is returned before kind is written, so kind keeps the caller's
        // value.
        if (!JSON_ParseToValue(&v, text))
            return "<error>";
        if (kind != nullptr)
            *kind = ValueKind(v);
        std::string out = Stringify(v);
        ReleaseValue(&v);
        return out;
    }

    static RValue NewStruct()
    {
        RValue v;
        JS_NewObject(&v);
        return v;
    }

    // Each item is released right after Array_Push, so the vector's values are handed over to the
    // array and the caller keeps no copies to release.
    static RValue NewArray(std::vector<RValue> items)
    {
        RValue v;
        v.pArray = CreateArray();
        v.flags = 0;
        v.kind = VALUE_ARRAY;
        for (RValue& item : items) {
            Array_Push(v.pArray, &item);
            ReleaseValue(&item);
        }
        return v;
    }
};

TEST_F(JsonTest, ValuesPrintInTheSpacedLayout)
{
    struct Row {
        const char* name;
        std::function<RValue()> make;
        const char* text;
    };
    // Reals always show a fraction ("3.0") while int32 3 prints "3". Int64 prints three ways by
    // value: -1 as an integer, 2^40 and -2^31 as doubles, and 2^60 + 1 and -2^63 + 1 as quoted
    // @i64@ strings of the 64-bit two's-complement hex. Non-finite reals become quoted words,
    // pointers and vec3 become null, and "/" is escaped.
    const Row rows[] = {
        {"half", [] { return Number(0.5); }, "0.5"},
        {"real 3", [] { return Number(3); }, "3.0"},
        {"int32 3", [] { return Int32(3); }, "3"},
        {"int64 2^40", [] { return Int64(int64_t(1) << 40); }, "1099511627776.0"},
        {"int64 2^60 + 1", [] { return Int64((int64_t(1) << 60) + 1); }, "\"@i64@1000000000000001$i64$\""},
        {"int64 -1 is an integer", [] { return Int64(-1); }, "-1"},
        {"int64 -2^31 is a double", [] { return Int64(-2147483648LL); }, "-2147483648.0"},
        {"int64 -2^63 + 1", [] { return Int64(INT64_MIN + 1); }, "\"@i64@8000000000000001$i64$\""},
        {"a tenth", [] { return Number(0.1); }, "0.10000000000000000555111512312578"},
        {"1e300", [] { return Number(1e300); }, "1.0000000000000000525047602552044e+300"},
        {"infinity", [] { return Number(INFINITY); }, "\"infinity\""},
        {"minus infinity", [] { return Number(-INFINITY); }, "\"-infinity\""},
        {"nan", [] { return Number(NAN); }, "\"nan\""},
        {"bool", [] { return script_test::Bool(1); }, "true"},
        {"undefined", [] { return Undefined(); }, "null"},
        {"null pointer", [] { return script_test::Kind(VALUE_PTR); }, "null"},
        {"vec3", [] { return script_test::Kind(VALUE_VEC3); }, "null"},
        {"escapes", [] { return Text("a/\"\\\x01\n\t"); }, "\"a\\/\\\"\\\\\\u0001\\n\\t\""},
        {"empty text", [] { return Text(""); }, "\"\""},
        {"array", [] { return NewArray({Number(1), Text("x"), NewArray({})}); }, "[ 1.0, \"x\", [ ] ]"},
        {"empty struct", [] { return NewStruct(); }, "{ }"},
        {"struct",
         [] {
             RValue s = NewStruct();
             RValue inner = NewArray({Int32(2)});
             s.pObj->AddValue("a", &inner, JS_ATTR_ALL);
             ReleaseValue(&inner);
             return s;
         },
         "{ \"a\": [ 2 ] }"},
    };
    for (const Row& row : rows) {
        // Each row builds a fresh value inside the loop and releases it after the comparison.
        RValue v = row.make();
        EXPECT_EQ(Stringify(v), row.text) << row.name;
        ReleaseValue(&v);
    }
}

TEST_F(JsonTest, ContainersMetAgainInsideThemselvesAreNull)
{
    RValue s = NewStruct();
    // The struct is stored as its own member, so encoding meets it again inside itself and writes
    // null at that point.
    s.pObj->AddValue("self", &s, JS_ATTR_ALL);
    EXPECT_EQ(Stringify(s), "{ \"self\": null }");

    // The same struct twice side by side is no cycle.
    RValue pair = NewArray({});
    // The same struct pushed twice prints in full both times. Meeting a container in a sibling is
    // not a cycle; only meeting it again inside itself is.
    Array_Push(pair.pArray, &s);
    Array_Push(pair.pArray, &s);
    EXPECT_EQ(Stringify(pair), "[ { \"self\": null }, { \"self\": null } ]");

    RValue a = NewArray({});
    Array_Push(a.pArray, &a);
    EXPECT_EQ(Stringify(a), "[ null ]");

    // The map's own handle, marked as a map, is stored as its value under "me". JSON_EncodeDsMap
    // allocates the text, which is freed with KILN_FREE.
    const int32_t map = static_cast<int32_t>(Real("ds_map_create", {}));
    RValue self = Marked(map, KIND_MARK_MAP);
    RValue key = Text("me");
    DsMapGet(map)->Add(&key, &self);
    ReleaseValue(&key);
    char* text = nullptr;
    JSON_EncodeDsMap(map, &text);
    EXPECT_STREQ(text, "{ \"me\": null }");
    KILN_FREE(text);
    text = nullptr;
}

TEST_F(JsonTest, NestingStopsAtTheLimit)
{
    // nested wraps a leaf in depth brackets; objects wraps the number 1 in depth levels of {"a":
    // ...}.
    auto nested = [](int depth, const char* leaf) {
        return std::string(depth, '[') + leaf + std::string(depth, ']');
    };
    auto objects = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += "{\"a\": ";
        return text + "1" + std::string(depth, '}');
    };
    for (const char* leaf : {"", "1", "{}"}) {
        // The "{}" leaf is a container itself, so one bracket fewer keeps the total depth the
        // same. Exactly kJsonMaxNesting parses and one more fails, for arrays and objects alike.
        const int containers = std::strcmp(leaf, "{}") == 0 ? 1 : 0;
        EXPECT_NE(Reparse(nested(kJsonMaxNesting - containers, leaf).c_str()), "<error>") << leaf;
        EXPECT_EQ(Reparse(nested(kJsonMaxNesting + 1 - containers, leaf).c_str()), "<error>") << leaf;
    }
    EXPECT_NE(Reparse(objects(kJsonMaxNesting).c_str()), "<error>");
    EXPECT_EQ(Reparse(objects(kJsonMaxNesting + 1).c_str()), "<error>");
    // A text of 100000 levels is refused in the same way.
    EXPECT_EQ(Reparse(nested(100000, "").c_str()), "<error>");

    // Writing: arrays past the limit become null.
    RValue outer = NewArray({});
    // inner is a plain copy used to walk down the chain, so only outer is released at the end.
    RValue inner = outer;
    // Builds kJsonMaxNesting + 10 arrays, each holding the next one.
    for (int i = 0; i < kJsonMaxNesting + 10; ++i) {
        RValue next = NewArray({});
        Array_Push(inner.pArray, &next);
        ReleaseValue(&next);
        inner = inner.pArray->m_items[0];
    }
    const std::string text = Stringify(outer);
    // Writing keeps exactly kJsonMaxNesting opening brackets and puts null where the next array
    // would pass the limit.
    EXPECT_EQ(std::count(text.begin(), text.end(), '['), kJsonMaxNesting);
    EXPECT_NE(text.find("[ null ]"), std::string::npos);
    ReleaseValue(&outer);

    // Longer text than the limit is refused before it is read.
    json_object* json = nullptr;
    std::string big(kJsonMaxText + 1, ' ');
    // The content would be a valid number with spaces after it, so the refusal can only come from
    // the length.
    big[0] = '1';
    EXPECT_FALSE(JSON_Parse(big.c_str(), big.size(), &json));
}

TEST_F(JsonTest, ParsedTextBecomesScriptValues)
{
    struct Row {
        const char* text;
        const char* printed;
        uint32_t kind;
    };
    const Row rows[] = {
        {"100000000000000000000000000000", "99999999999999991433150857216.0", VALUE_REAL},
        {"-1000000000000000000000", "-1000000000000000000000.0", VALUE_REAL},
        {"9007199254740993", "9007199254740992.0", VALUE_REAL},
        {"[1234567890123456789012, 1.5e3]", "[ 1234567890123456774144.0, 1500.0 ]", VALUE_ARRAY},
        {"\"1234567890123456789012\"", "\"1234567890123456789012\"", VALUE_STRING},
        {"/* 1234567890123456789012 */ 7", "7.0", VALUE_REAL},
        {"\"@i64@zz$i64$\"", "\"@i64@zz$i64$\"", VALUE_STRING},
        {"\"@i64@1000000000000001$i64$\"", "\"@i64@1000000000000001$i64$\"", VALUE_INT64},
        {"true", "1.0", VALUE_REAL},
        {"false", "0.0", VALUE_REAL},
        {"null", "null", VALUE_PTR},
        {"[1, 2, ] // lenient", "[ 1.0, 2.0 ]", VALUE_ARRAY},
        {"{\"a\": [1, {\"b\": \"c\\u00e9\"}], \"n\": null}", "{ \"a\": [ 1.0, { \"b\": \"c\xC3\xA9\" } ], \"n\": null }",
         VALUE_OBJECT},
    };
    for (const Row& row : rows) {
        uint32_t kind = 0;
        EXPECT_EQ(Reparse(row.text, &kind), row.printed) << row.text;
        EXPECT_EQ(kind, row.kind) << row.text;
    }
    // The empty text, truncated texts, a misspelled literal, an unclosed string and a missing
    // colon each fail.
    for (const char* bad : {"", "{", "[1,", "nul", "\"open", "{\"a\" 1}"})
        EXPECT_EQ(Reparse(bad), "<error>") << bad;

    RValue v;
    ASSERT_TRUE(JSON_ParseToValue(&v, "\"@i64@1000000000000001$i64$\""));
    // The @i64@ form decodes to exactly 2^60 + 1, which a double could not hold.
    EXPECT_EQ(v.v64, (int64_t(1) << 60) + 1);
    ASSERT_TRUE(JSON_ParseToValue(&v, "{\"x\": 1}"));
    ASSERT_EQ(ValueKind(v), VALUE_OBJECT);
    // Parsed objects are structs carrying the class name "___struct___".
    EXPECT_STREQ(v.pObj->m_class, "___struct___");
    // A null text counts as success and gives undefined, unlike the empty text "", which failed
    // above.
    EXPECT_TRUE(JSON_ParseToValue(&v, nullptr));
    EXPECT_EQ(ValueKind(v), VALUE_UNDEFINED);
}

TEST_F(JsonTest, MapsAndListsWithTheirMarks)
{
    const int32_t map = static_cast<int32_t>(Real("ds_map_create", {}));
    const int32_t list = static_cast<int32_t>(Real("ds_list_create", {}));
    // Each built-in's result is released. The list is stored in the map under "c" as a list-marked
    // value.
    for (RValue r : {Call("ds_list_add", {Number(list), Number(1), Number(2)}),
                     Call("ds_map_add", {Number(map), Text("a"), Number(1)}),
                     Call("ds_map_add", {Number(map), Text("b"), Text("x")}),
                     Call("ds_map_add_list", {Number(map), Text("c"), Number(list)})})
        ReleaseValue(&r);
    // The members follow the map's own order (its buckets'), whatever the
    // order of adding.
    std::string expected;
    // expected is built by walking the map's own FindFirst and Next order, which the encoder must
    // follow. a gives 1.0, b gives "x", and c gives the list printed as an array.
    for (DsMapNode* node = DsMapGet(map)->FindFirst(); node != nullptr; node = DsMapGet(map)->Next(node)) {
        const std::string name = ValueStringText(node->key);
        expected += (expected.empty() ? "{ \"" : ", \"") + name + "\": " +
                    (name == "a" ? "1.0" : name == "b" ? "\"x\"" : "[ 1.0, 2.0 ]");
    }
    expected += " }";
    char* text = nullptr;
    JSON_EncodeDsMap(map, &text);
    EXPECT_EQ(text, expected);
    // A handle that names no map leaves the text as it was.
    JSON_EncodeDsMap(map + 100, &text);
    EXPECT_EQ(text, expected);
    KILN_FREE(text);
    text = nullptr;

    // With -1 as the target, a new map is created and its handle returned. Nested objects become
    // maps and arrays become lists, each stored as a handle number with the matching mark bits
    // above KIND_MASK.
    const int32_t decoded = JSON_DecodeToDsMap("{\"m\": {\"k\": [null, 3]}, \"n\": null, \"t\": true}", -1);
    ASSERT_GE(decoded, 0);
    RValue key = Text("m");
    DsMapNode* m = DsMapGet(decoded)->Find(&key);
    ReleaseValue(&key);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->value.kind & ~KIND_MASK, KIND_MARK_MAP);
    key = Text("k");
    DsMapNode* k = DsMapGet(static_cast<int32_t>(m->value.val))->Find(&key);
    ReleaseValue(&key);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->value.kind & ~KIND_MASK, KIND_MARK_LIST);
    CDS_List* items = DsListGet(static_cast<int32_t>(k->value.val));
    ASSERT_EQ(items->m_count, 2);
    EXPECT_EQ(ValueKind(items->m_items[0]), VALUE_UNDEFINED);  // null in a list
    key = Text("n");
    EXPECT_EQ(ValueKind(DsMapGet(decoded)->Find(&key)->value), VALUE_PTR);  // null in a map
    ReleaseValue(&key);

    // Into an existing map: new keys are added, existing ones kept, -1.
    EXPECT_EQ(JSON_DecodeToDsMap("{\"t\": 5, \"u\": 6}", decoded), -1);
    JSON_EncodeDsMap(decoded, &text);
    // "t" keeps 1.0, which the earlier true produced, while the new "u" is added as 6.0.
    EXPECT_NE(std::string(text).find("\"t\": 1.0"), std::string::npos) << text;
    EXPECT_NE(std::string(text).find("\"u\": 6.0"), std::string::npos) << text;
    KILN_FREE(text);
    text = nullptr;

    // A top-level array, truncated text and a null text each return -1.
    EXPECT_EQ(JSON_DecodeToDsMap("[1, 2]", -1), -1);
    EXPECT_EQ(JSON_DecodeToDsMap("{", -1), -1);
    EXPECT_EQ(JSON_DecodeToDsMap(nullptr, -1), -1);
}

// ---- Python's json module as the reference ----------------------------------------------

// Random script values: numbers, int32, texts with escapes and non-ASCII,
// arrays and structs, a few levels deep.
RValue RandomValue(std::mt19937_64& rng, int depth)
{
    // At depth 4 and beyond only picks 0 to 3 are drawn, all scalars, so nesting stops there. Pick
    // 0 is any finite double, 1 an eighth of a random int32, 2 an int32, 3 a text, 4 an int64, 5
    // an array, and the rest a struct.
    const int pick = static_cast<int>(rng() % (depth < 4 ? 7 : 4));
    switch (pick) {
    case 0: {
        double d;
        // Random bit patterns are redrawn until finite, since infinities and NaN print as quoted
        // words and would not read back as numbers.
        do {
            const uint64_t bits = rng();
            std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        return Number(d);
    }
    case 1: return Number(static_cast<double>(static_cast<int32_t>(rng())) / 8.0);
    case 2: return Int32(static_cast<int32_t>(rng()));
    case 3: {
        static const char* pieces[] = {"a", "\"", "\\", "/", "\n", "\x01", "\x1f", "\xC3\xA9", "\xE2\x82\xAC", " "};
        std::string s;
        for (int n = static_cast<int>(rng() % 8); n > 0; --n)
            s += pieces[rng() % 10];
        return Text(s.c_str());
    }
    case 4: return Int64(static_cast<int64_t>(rng()));
    case 5: {
        RValue a;
        a.pArray = CreateArray();
        a.flags = 0;
        a.kind = VALUE_ARRAY;
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
            RValue item = RandomValue(rng, depth + 1);
            Array_Push(a.pArray, &item);
            ReleaseValue(&item);
        }
        return a;
    }
    default: {
        RValue s;
        JS_NewObject(&s);
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
            RValue item = RandomValue(rng, depth + 1);
            // Member names come from m0 to m5, the same six names that SameValue checks.
            const std::string name = "m" + std::to_string(rng() % 6);
            s.pObj->AddValue(name.c_str(), &item, JS_ATTR_ALL);
            ReleaseValue(&item);
        }
        return s;
    }
    }
}

// Whether the value read back equals the one written: numbers by value
// (int32 comes back as a number), int64 exactly, structs member by member.
bool SameValue(const RValue& a, const RValue& b)
{
    const uint32_t ka = ValueKind(a), kb = ValueKind(b);
    // An int64 may return either exactly as int64 or as a real equal to its conversion to double.
    if (ka == VALUE_INT64 || kb == VALUE_INT64) {
        const bool exact = ka == kb && a.v64 == b.v64;
        const bool asNumber = ka == VALUE_INT64 && kb == VALUE_REAL && static_cast<double>(a.v64) == b.val;
        return exact || asNumber;
    }
    // Int32 and real values must come back as reals of the same value.
    if (ka == VALUE_REAL || ka == VALUE_INT32)
        return kb == VALUE_REAL && ValueToReal(a) == b.val;
    if (ka == VALUE_STRING)
        return kb == VALUE_STRING && std::string(ValueStringText(a)) == ValueStringText(b);
    if (ka == VALUE_ARRAY) {
        if (kb != VALUE_ARRAY || a.pArray->m_length != b.pArray->m_length)
            return false;
        for (int32_t i = 0; i < a.pArray->m_length; ++i)
            if (!SameValue(a.pArray->m_items[i], b.pArray->m_items[i]))
                return false;
        return true;
    }
    if (ka == VALUE_OBJECT) {
        if (kb != VALUE_OBJECT)
            return false;
        // Only the six names RandomValue can produce are checked. A member found with VALUE_UNSET
        // counts as absent on either side.
        for (int m = 0; m < 6; ++m) {
            const std::string name = "m" + std::to_string(m);
            const RValue* x = a.pObj->FindMember(name.c_str());
            const RValue* y = b.pObj->FindMember(name.c_str());
            const bool hasX = x != nullptr && ValueKind(*x) != VALUE_UNSET;
            const bool hasY = y != nullptr && ValueKind(*y) != VALUE_UNSET;
            if (hasX != hasY || (hasX && !SameValue(*x, *y)))
                return false;
        }
        return true;
    }
    return false;
}

TEST_F(JsonTest, PythonReadsBackEveryValueWeWrite)
{
    // The fixed seed keeps the 400 values the same on every run.
    std::mt19937_64 rng(20261213);
    std::vector<RValue> values;
    std::string lines;
    for (int i = 0; i < 400; ++i) {
        values.push_back(RandomValue(rng, 0));
        lines += Stringify(values.back()) + "\n";
    }
    // Python reads each line and writes it back in its own compact form
    // (shortest round-trip floats), which we parse and compare.
    const auto result = python_reference::Run(
        "import json, sys\n"
        "for line in sys.stdin.buffer.read().decode('utf-8').split('\\n')[:-1]:\n"
        "    print(json.dumps(json.loads(line)))\n",
        lines);
    ASSERT_TRUE(result.ok) << result.error;
    std::istringstream back(result.output);
    std::string line;
    for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_TRUE(std::getline(back, line)) << i;
        RValue v;
        ASSERT_TRUE(JSON_ParseToValue(&v, line.c_str())) << line;
        EXPECT_TRUE(SameValue(values[i], v)) << Stringify(values[i]) << "\nvs " << line;
        ReleaseValue(&v);
        ReleaseValue(&values[i]);
    }
}

// The built-ins print straight to text; the object runtime's converter builds
// json-c's tree. Both must spell every value alike, maps whose keys spell
// one name twice included (json-c keeps the name once, at its first place,
// with the later value).
TEST_F(JsonTest, PrintedTextMatchesJsonCsTree)
{
    // Encodes through JSON_EncodeValue into json-c's tree, prints it with JSON_C_TO_STRING_SPACED
    // and frees the tree with json_object_put.
    auto treeText = [](const RValue& v) {
        json_object* json = JSON_EncodeValue(&v);
        std::string text = json_object_to_json_string_ext(json, JSON_C_TO_STRING_SPACED);
        json_object_put(json);
        return text;
    };
    std::mt19937_64 rng(42);
    for (int i = 0; i < 300; ++i) {
        RValue v = RandomValue(rng, 0);
        EXPECT_EQ(Stringify(v), treeText(v));
        ReleaseValue(&v);
    }
    const int32_t map = static_cast<int32_t>(Real("ds_map_create", {}));
    // The number 1 and the text "1" both name "1", and "k\0z" and "k" are both expected to print
    // as "k".
    const std::pair<RValue, RValue> entries[] = {
        {Number(1), Text("one")},      {Text("1"), Text("text one")}, {Text("a/b"), Number(0.25)},
        {Int32(7), NewArray({})},      {TextBytes("k\0z", 3), Number(2)}, {Text("k"), Number(3)},
        {Text("nested"), Marked(map, KIND_MARK_MAP)},
    };
    for (auto [key, value] : entries) {
        DsMapGet(map)->Add(&key, &value);
        ReleaseValue(&key);
        ReleaseValue(&value);
    }
    const RValue marked = Marked(map, KIND_MARK_MAP);
    const std::string text = Stringify(marked);
    EXPECT_EQ(text, treeText(marked));
    // find equal to rfind means each name appears at most once in the printed text.
    for (const char* name : {"\"1\": ", "\"k\": "})
        EXPECT_EQ(text.find(name), text.rfind(name)) << text;
    char* printed = nullptr;
    // Encoding the map by its handle must print the same text as stringifying the marked handle.
    JSON_EncodeDsMap(map, &printed);
    EXPECT_EQ(text, printed);
    KILN_FREE(printed);
}

TEST_F(JsonTest, NumberTextMatchesPythonsPercent32g)
{
    std::mt19937_64 rng(7);
    std::string input;
    std::vector<double> numbers;
    for (int i = 0; i < 100000; ++i) {
        double d;
        do {
            // Even draws are random bit patterns. Odd draws are n / d with n below 100000 and d
            // from 1 to 64, giving both short decimals and long expansions. Non-finite draws are
            // repeated.
            const uint64_t bits = i % 2 == 0 ? rng() : std::bit_cast<uint64_t>(static_cast<double>(rng() % 100000) /
                                                                               static_cast<double>(1 + rng() % 64));
            std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        numbers.push_back(d);
        // Each number goes to Python as the decimal of its bit pattern, so no precision is lost on
        // the way.
        input += std::to_string(std::bit_cast<uint64_t>(d)) + "\n";
    }
    const auto result = python_reference::Run(
        "import struct, sys\n"
        "out = []\n"
        "for line in sys.stdin.read().split():\n"
        "    t = '%.32g' % struct.unpack('<d', struct.pack('<Q', int(line)))[0]\n"
        "    out.append(t if '.' in t or 'e' in t else t + '.0')\n"
        "print('\\n'.join(out))\n",
        input);
    ASSERT_TRUE(result.ok) << result.error;
    std::istringstream back(result.output);
    std::string expected;
    int mismatches = 0;
    for (double d : numbers) {
        ASSERT_TRUE(std::getline(back, expected));
        RValue v = Number(d);
        // Only the first four mismatches are reported one by one; the count check below covers the
        // rest.
        if (Stringify(v) != expected && ++mismatches < 5)
            ADD_FAILURE() << Stringify(v) << " vs " << expected;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(JsonTest, WeReadBackPythonsDocuments)
{
    // Python makes random documents and checks that what we print of our
    // reading of each equals it (integers outside 32 bits come back as
    // doubles, booleans as 1 and 0).
    constexpr char kMake[] =
        "import json, random\n"
        "random.seed(11)\n"
        "def value(d):\n"
        "    k = random.randrange(8 if d < 4 else 5)\n"
        "    if k == 0: return random.uniform(-1e6, 1e6) * 10 ** random.randrange(-20, 20)\n"
        "    if k == 1: return random.randrange(-2**70, 2**70) >> random.randrange(70)\n"
        "    if k == 2: return ''.join(random.choice(['a', '\"', '\\\\', '\\n', '\\u00e9', '\\u20ac', "
        "'\\U0001f600', '\\x02']) for _ in range(random.randrange(6)))\n"
        "    if k == 3: return random.choice([True, False])\n"
        "    if k == 4: return None\n"
        "    if k == 5: return [value(d + 1) for _ in range(random.randrange(4))]\n"
        "    return {'k%d' % random.randrange(9): value(d + 1) for _ in range(random.randrange(4))}\n"
        "for _ in range(300):\n"
        "    print(json.dumps(value(0), ensure_ascii=random.choice([True, False])))\n";
    // The script's fixed seed makes the same 300 documents on every run.
    const auto made = python_reference::Run(kMake, "");
    ASSERT_TRUE(made.ok) << made.error;
    std::istringstream docs(made.output);
    std::string doc, ours;
    int count = 0;
    while (std::getline(docs, doc)) {
        ours += Reparse(doc.c_str()) + "\n";
        ++count;
    }
    EXPECT_EQ(count, 300);
    // The script gets the count, the documents and our texts on one stdin. It compares numbers as
    // floats, so booleans match 1 and 0, and prints the count of differing documents first, then
    // up to three examples.
    const auto checked = python_reference::Run(
        "import json, sys\n"
        "lines = sys.stdin.buffer.read().decode('utf-8').split('\\n')\n"
        "n = int(lines[0]); docs = lines[1:1 + n]; ours = lines[1 + n:1 + 2 * n]\n"
        "def same(a, b):\n"
        "    if isinstance(a, bool) or isinstance(a, (int, float)): return isinstance(b, (int, float)) and float(a) == b\n"
        "    if isinstance(a, list): return isinstance(b, list) and len(a) == len(b) and all(map(same, a, b))\n"
        "    if isinstance(a, dict): return isinstance(b, dict) and a.keys() == b.keys() and "
        "all(same(a[k], b[k]) for k in a)\n"
        "    return a == b\n"
        "bad = [i for i in range(n) if not same(json.loads(docs[i]), json.loads(ours[i]))]\n"
        "print(len(bad), *(docs[i] + ' => ' + ours[i] for i in bad[:3]), sep='\\n')\n",
        std::to_string(count) + "\n" + made.output + ours);
    ASSERT_TRUE(checked.ok) << checked.error;
    // The output begins with "0\n" only when no document differed.
    EXPECT_EQ(checked.output.substr(0, 2), "0\n") << checked.output;
}

} // namespace
