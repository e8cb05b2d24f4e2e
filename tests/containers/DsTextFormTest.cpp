// Text forms of every container kind: the spelled streams, the older
// layouts, the colon form of maps and the checks of the readers.
#include "ContainersTestSupport.h"
#include "containers/DS_Stack.h"
#include "script/Code_Array.h"
#include "script/Code_Object.h"
#include "support/CaptureStdout.h"
#include "support/Subprocess.h"

#include <sstream>

namespace {

using namespace containers_test;

class DsTextFormTest : public ContainersTest {
protected:
    // Calls a write built-in on one handle and returns its text result as a std::string, releasing
    // the returned value.
    std::string Write(const char* name, double handle)
    {
        RValue v = Call(name, {Number(handle)});
        std::string s = Show(v);
        ReleaseValue(&v);
        return s;
    }
    // Renders each list element as its shown text, or "u" when undefined, then a colon and its
    // ValueKind number, joined by commas. This lets one string check both the values and their
    // kinds.
    std::string ListItems(double list)
    {
        std::string out;
        const int n = static_cast<int>(Real("ds_list_size", {Number(list)}));
        for (int i = 0; i < n; ++i) {
            RValue v = Call("ds_list_find_value", {Number(list), Number(i)});
            out += (i ? "," : "") + (ValueKind(v) == VALUE_UNDEFINED ? std::string("u") : Show(v)) + ":" +
                   std::to_string(ValueKind(v));
            ReleaseValue(&v);
        }
        return out;
    }
};

TEST_F(DsTextFormTest, ListsWriteTheSpelledStreamAndReadItBack)
{
    const double l = Real("ds_list_create", {});
    // The texts are uppercase hex and pinned exactly, so any change to the written layout shows up
    // here.
    EXPECT_EQ(Write("ds_list_write", l), "2F01000000000000");
    Call("ds_list_add", {Number(l), Number(1)});
    EXPECT_EQ(Write("ds_list_write", l), "2F0100000100000000000000000000000000F03F");

    const double r = Real("ds_list_create", {});
    // Reading accepts lowercase hex of the same stream and replaces r's contents with the one real
    // 1.
    Call("ds_list_read", {Number(r), Text("2f0100000100000000000000000000000000f03f")});
    EXPECT_EQ(ListItems(r), "1:0");
    Call("ds_list_read", {Number(r), Text("CB00000000000000")});  // magic 203
    // A stream with an unknown magic leaves the list as it was, still holding the 1. This differs
    // from ds_map_read, which empties the map on a wrong magic.
    EXPECT_EQ(ListItems(r), "1:0");

    // Marks are not written; a round trip of several kinds.
    const double m = Real("ds_map_create", {});
    // One add can carry several values of different kinds: a string, an int32 and undefined.
    Call("ds_list_add", {Number(l), Text("txt"), Int32(-7), Undefined()});
    Call("ds_list_add", {Number(l), Number(m)});
    // Index 4 is the map handle added just above.
    Call("ds_list_mark_as_map", {Number(l), Number(4)});
    RValue arr;
    CreateArrayFromReals(&arr, 2, 4.0, 5.0);
    Call("ds_list_add", {Number(l), arr});
    // The text written from l is read straight into r, replacing what r held.
    Call("ds_list_read", {Number(r), Text(Write("ds_list_write", l).c_str())});
    // All six elements keep their kinds: the int32 stays distinct from the reals, undefined
    // survives, and the array comes back as an array. The map handle returns as the plain number
    // it was.
    EXPECT_EQ(ListItems(r), "1:0,txt:1,-7:7,u:5,0:0,[ 4,5 ]:2");
    EXPECT_EQ(Real("ds_list_is_map", {Number(r), Number(4)}), 0);
}

TEST_F(DsTextFormTest, UnsupportedKindsAndTheOlderLayouts)
{
    const double l = Real("ds_list_create", {});
    RValue st;
    // A struct is a kind the stream code does not support. CaptureStdout collects what is printed
    // while it is written and read.
    MakeStructValue(&st);
    Call("ds_list_add", {Number(l), st});
    CaptureStdout out;
    const std::string text = Write("ds_list_write", l);
    Call("ds_list_read", {Number(l), Text(text.c_str())});
    // Finish is called only after both calls, so lines holds both messages in write-then-read
    // order.
    const std::string lines = out.Finish();
    // The unsupported value is still counted and written as its kind with no payload, and it reads
    // back as undefined.
    EXPECT_EQ(text, "2F0100000100000006000000");
    EXPECT_EQ(lines, "Attempting to WriteValue for unsupported type 6\n"
                            "Attempting to ReadValue for unsupported type 6\n");
    EXPECT_EQ(ListItems(l), "u:5");

    // Legacy: every value a string of its bytes.
    Call("ds_list_read", {Number(l), Text("2F0100000100000000000000000000000000F03F0200000068690000"), Number(1)});
    // The extra argument 1 selects this reading, and the whole stream comes back as a single
    // string element.
    EXPECT_EQ(ListItems(l), "hi:1");
    // Version 2: n = 1 a flat array, n = 2 an array of arrays.
    Call("ds_list_read", {Number(l), Text("2E010000" "01000000" "02000000" "01000000" "02000000"
                                          "00000000" "000000000000F03F" "00000000" "0000000000000040")});
    EXPECT_EQ(ListItems(l), "[ 1,2 ]:2");
    Call("ds_list_read", {Number(l), Text("2E010000" "01000000" "02000000" "02000000"
                                          "01000000" "00000000" "000000000000F03F"
                                          "01000000" "00000000" "0000000000000040")});
    EXPECT_EQ(ListItems(l), "[ [ 1 ],[ 2 ] ]:2");
    // Version 1: other kinds take no payload; numeric ones read as 0.
    Call("ds_list_read", {Number(l), Text("2D010000" "03000000" "07000000" "05000000" "00000000" "000000000000F03F")});
    // Three elements come back: a zero of the int kind, undefined, and the real 1.
    EXPECT_EQ(ListItems(l), "0:7,u:5,1:0");
}

TEST_F(DsTextFormTest, ReadersRefuseCountsPastTheTextAndDeepNesting)
{
    const double l = Real("ds_list_create", {});
    // The list holds 3 before each bad read, and every check expects it still there. A refused
    // read therefore leaves the list untouched, not emptied or half-filled.
    Call("ds_list_add", {Number(l), Number(3)});
    // A count of 2^31-1 with nothing behind it.
    Call("ds_list_read", {Number(l), Text("2F010000FFFFFF7F")});
    EXPECT_EQ(ListItems(l), "3:0");
    // An array count past the text.
    Call("ds_list_read", {Number(l), Text("2F0100000100000002000000FFFFFF7F")});
    EXPECT_EQ(ListItems(l), "3:0");
    // Arrays nested 600 deep.
    std::string deep = "2F01000001000000";
    // Each repetition adds one more one-element array around the single real at the bottom.
    for (int i = 0; i < 600; ++i)
        deep += "0200000001000000";
    deep += "00000000000000000000F03F";
    Call("ds_list_read", {Number(l), Text(deep.c_str())});
    EXPECT_EQ(ListItems(l), "3:0");

    // A queue's head and tail must lie within its capacity.
    const double q = Real("ds_queue_create", {});
    Call("ds_queue_enqueue", {Number(q), Number(1)});
    // The refused read leaves the value enqueued above, so the size stays 1.
    Call("ds_queue_read", {Number(q), Text("CB000000" "02000000" "03000000" "04000000"
                                           "0000000000000000000000000000000000000000000000000000000000000000"
                                           "0000000000000000000000000000000000000000000000000000000000000000")});
    EXPECT_EQ(Real("ds_queue_size", {Number(q)}), 1);
    // A grid whose cells are past the text.
    const double g = Real("ds_grid_create", {Number(1), Number(1)});
    // The refused read leaves the 1 x 1 grid as created, so the width is still 1.
    Call("ds_grid_read", {Number(g), Text("5B020000FFFF0000FFFF0000")});
    EXPECT_EQ(Real("ds_grid_width", {Number(g)}), 1);
}

TEST_F(DsTextFormTest, EveryKindRoundTrips)
{
    const double s = Real("ds_stack_create", {});
    Call("ds_stack_push", {Number(s), Number(1), Text("two")});
    const double s2 = Real("ds_stack_create", {});
    // The stack round trip is checked by writing both stacks and comparing the texts. This covers
    // order and kinds without popping anything.
    Call("ds_stack_read", {Number(s2), Text(Write("ds_stack_write", s).c_str())});
    EXPECT_EQ(Write("ds_stack_write", s2), Write("ds_stack_write", s));

    // A queue with values dequeued writes its whole storage and reads back
    // head and tail as written.
    const double q = Real("ds_queue_create", {});
    Call("ds_queue_enqueue", {Number(q), Number(1), Number(2), Number(3)});
    // first is kept until the end of the test and released there.
    RValue first = Call("ds_queue_dequeue", {Number(q)});
    const std::string qt = Write("ds_queue_write", q);
    // The header is pinned exactly. The read copy reports m_head 1 instead of compacting to 0, and
    // its head value is 2.
    EXPECT_EQ(qt.substr(0, 32), "CB000000030000000100000010000000");
    const double q2 = Real("ds_queue_create", {});
    Call("ds_queue_read", {Number(q2), Text(qt.c_str())});
    EXPECT_EQ(DsQueueGet(int32_t(q2))->m_head, 1);
    EXPECT_EQ(Real("ds_queue_head", {Number(q2)}), 2);

    const double p = Real("ds_priority_create", {});
    Call("ds_priority_add", {Number(p), Text("a"), Number(5)});
    const double p2 = Real("ds_priority_create", {});
    Call("ds_priority_read", {Number(p2), Text(Write("ds_priority_write", p).c_str())});
    EXPECT_EQ(Write("ds_priority_write", p2), Write("ds_priority_write", p));

    // A 2 x 3 grid writes column by column.
    const double g = Real("ds_grid_create", {Number(2), Number(3)});
    for (int x = 0; x < 2; ++x)
        for (int y = 0; y < 3; ++y)
            Call("ds_grid_set", {Number(g), Number(x), Number(y), Number(x * 10 + y)});
    const std::string gt = Write("ds_grid_write", g);
    // g2 starts as 1 x 1. Reading gives it the written 2 x 3 size, since cell (1, 2) reads 1 * 10
    // + 2 = 12.
    const double g2 = Real("ds_grid_create", {Number(1), Number(1)});
    Call("ds_grid_read", {Number(g2), Text(gt.c_str())});
    EXPECT_EQ(Real("ds_grid_get", {Number(g2), Number(1), Number(2)}), 12);
    // The first 24 hex digits are the header, and each cell takes 24 more after it.
    // Column-by-column order puts (0, 0) first and (0, 1), value 0 * 10 + 1, second, at offset 24
    // + 24.
    EXPECT_EQ(gt.substr(0, 24), "5B0200000200000003000000");
    // Cell (0, 1) is the second value written: real 1.
    EXPECT_EQ(gt.substr(24 + 24, 24), "00000000000000000000F03F");

    const double m = Real("ds_map_create", {});
    Call("ds_map_add", {Number(m), Text("k"), Number(2)});
    const double m2 = Real("ds_map_create", {});
    Call("ds_map_read", {Number(m2), Text(Write("ds_map_write", m).c_str())});
    EXPECT_EQ(Real("ds_map_find_value", {Number(m2), Text("k")}), 2);
    Call("ds_map_read", {Number(m2), Text("CB00000000000000")});  // a wrong magic still empties it
    // Unlike ds_list_read with a wrong magic, which left the list unchanged, the map is cleared
    // first.
    EXPECT_EQ(Real("ds_map_size", {Number(m2)}), 0);
    ReleaseValue(&first);
}

TEST_F(DsTextFormTest, TheColonFormOfMaps)
{
    const double m = Real("ds_map_create", {});
    // Colon-separated fields give the entry's form, its key and its value. The checks expect one
    // entry mapping the key 1 to 2.
    Call("ds_map_read", {Number(m), Text("0:3FF0000000000000:4000000000000000")});
    EXPECT_EQ(Real("ds_map_size", {Number(m)}), 1);
    EXPECT_EQ(Real("ds_map_find_value", {Number(m), Number(1)}), 2);
    // String key and value, short number fields, two entries.
    Call("ds_map_read", {Number(m), Text("1:6B6579:4,3:6162:6364")});
    EXPECT_EQ(Real("ds_map_find_value", {Number(m), Text("key")}), 2);
    RValue v = Call("ds_map_find_value", {Number(m), Text("ab")});
    EXPECT_EQ(Show(v), "cd");
    ReleaseValue(&v);
}

} // namespace

namespace {

using namespace containers_test;

// The streams as Python's struct module writes them, one kind per line.
TEST_F(DsTextFormTest, StreamsMatchAnIndependentWriter)
{
    // The Python script prints one stream per kind, in the order named, and >> reads them as
    // whitespace-separated tokens. Each stream must therefore be a single token on its own.
    const SubprocessResult ref = RunSubprocess(
        std::string("python3 ") + DS_TEXT_FORMS_PY + " stack queue list map priority grid");
    // If Python cannot run, the test stops here and reports ref.error.
    ASSERT_TRUE(ref.ok) << ref.error;
    std::istringstream lines(ref.output);
    std::string stack, queue, list, map, priority, grid;
    lines >> stack >> queue >> list >> map >> priority >> grid;

    // Each container is filled exactly as the script expects, so its text must match Python's line
    // character for character.
    const double s = Real("ds_stack_create", {});
    Call("ds_stack_push", {Number(s), Number(1), Text("two")});
    EXPECT_EQ(Write("ds_stack_write", s), stack);
    const double q = Real("ds_queue_create", {});
    Call("ds_queue_enqueue", {Number(q), Number(1), Number(2), Number(3)});
    // The dequeue leaves head at 1, so the queue stream has to carry a used slot before the head.
    RValue first = Call("ds_queue_dequeue", {Number(q)});
    ReleaseValue(&first);
    EXPECT_EQ(Write("ds_queue_write", q), queue);
    const double l = Real("ds_list_create", {});
    RValue arr;
    CreateArrayFromReals(&arr, 2, 4.0, 5.0);
    Call("ds_list_add", {Number(l), Number(1), Text("txt"), Int32(-7), Undefined(), arr});
    EXPECT_EQ(Write("ds_list_write", l), list);
    const double m = Real("ds_map_create", {});
    Call("ds_map_add", {Number(m), Text("k"), Number(2)});
    EXPECT_EQ(Write("ds_map_write", m), map);
    const double p = Real("ds_priority_create", {});
    Call("ds_priority_add", {Number(p), Text("a"), Number(5)});
    Call("ds_priority_add", {Number(p), Text("b"), Number(1)});
    EXPECT_EQ(Write("ds_priority_write", p), priority);
    const double g = Real("ds_grid_create", {Number(2), Number(3)});
    for (int x = 0; x < 2; ++x)
        for (int y = 0; y < 3; ++y)
            Call("ds_grid_set", {Number(g), Number(x), Number(y), Number(x * 10 + y)});
    EXPECT_EQ(Write("ds_grid_write", g), grid);

    // And Python's texts read into fresh containers write the same again.
    const double l2 = Real("ds_list_create", {});
    Call("ds_list_read", {Number(l2), Text(list.c_str())});
    EXPECT_EQ(Write("ds_list_write", l2), list);
    const double g2 = Real("ds_grid_create", {Number(0), Number(0)});
    Call("ds_grid_read", {Number(g2), Text(grid.c_str())});
    EXPECT_EQ(Write("ds_grid_write", g2), grid);
    const double q2 = Real("ds_queue_create", {});
    Call("ds_queue_read", {Number(q2), Text(queue.c_str())});
    EXPECT_EQ(Write("ds_queue_write", q2), queue);
}

} // namespace
