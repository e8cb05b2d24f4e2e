// Stacks, queues and priority queues through their built-ins.
#include "ContainersTestSupport.h"
#include "containers/DS_Builtins.h"
#include "containers/DS_Stack.h"
#include "script/Code_Array.h"

namespace {

using namespace containers_test;

class DsStackTest : public ContainersTest {
protected:
    // Calls a built-in and returns its result as text. An undefined result is spelled "undefined"
    // instead of going through Show. The result is released before returning, so callers only get
    // the string and never hold an RValue. The arguments are taken by value and moved into Call.
    std::string ShowCall(const char* name, std::vector<RValue> args)
    {
        RValue v = Call(name, std::move(args));
        std::string s = ValueKind(v) == VALUE_UNDEFINED ? "undefined" : Show(v);
        ReleaseValue(&v);
        return s;
    }
};

TEST_F(DsStackTest, StackPushesInArgumentOrderAndPopsFromTheTop)
{
    // Handles come back as reals. The tests keep them as double and wrap them with Number for each
    // call, casting to int32_t only where a container is fetched directly.
    const double s = Real("ds_stack_create", {});
    // One push with three values pushes them left to right, so 3 ends on top. The pop then gives
    // 3, top sees 2, and size is 3 - 1 = 2.
    Call("ds_stack_push", {Number(s), Number(1), Number(2), Number(3)});
    EXPECT_EQ(ShowCall("ds_stack_pop", {Number(s)}), "3");
    EXPECT_EQ(ShowCall("ds_stack_top", {Number(s)}), "2");
    EXPECT_EQ(Real("ds_stack_size", {Number(s)}), 2);
    // A push given only the handle is expected to fail with the unknown-handle message, even
    // though s exists. This differs from ds_queue_enqueue, which does nothing silently when given
    // no value.
    EXPECT_EQ(Error("ds_stack_push", {Number(s)}), "Data structure with index does not exist.");

    const double t = Real("ds_stack_create", {});
    // Copying s into t and then t into itself must leave t holding exactly s's two values. The
    // pops below give 2, 1 and then undefined, so the self-copy neither doubles nor empties the
    // stack.
    Call("ds_stack_copy", {Number(t), Number(s)});
    Call("ds_stack_copy", {Number(t), Number(t)});
    EXPECT_EQ(ShowCall("ds_stack_pop", {Number(t)}), "2");
    EXPECT_EQ(ShowCall("ds_stack_pop", {Number(t)}), "1");
    // Popping or peeking at an empty stack yields undefined rather than an error.
    EXPECT_EQ(ShowCall("ds_stack_pop", {Number(t)}), "undefined");
    EXPECT_EQ(ShowCall("ds_stack_top", {Number(t)}), "undefined");
    EXPECT_EQ(Real("ds_stack_empty", {Number(t)}), 1);
    EXPECT_EQ(Real("ds_stack_size", {Number(s)}), 2);  // the source is untouched

    Call("ds_stack_clear", {Number(s)});
    // Clear is expected to release the storage, not only reset the count: capacity drops to 0. The
    // handle stays valid, since the destroy on the next line succeeds.
    EXPECT_EQ(DsStackGet(int32_t(s))->m_store.capacity, 0);
    Call("ds_stack_destroy", {Number(s)});
    // Once destroyed, the handle no longer names a stack, so a second destroy reports the same
    // error as any unknown handle.
    EXPECT_EQ(Error("ds_stack_destroy", {Number(s)}), "Data structure with index does not exist.");
    // The destination is the first argument of ds_stack_copy. A destination of 40, which no create
    // here returned, is refused even though the source t exists.
    EXPECT_EQ(Error("ds_stack_copy", {Number(40), Number(t)}), "Data structure with index does not exist.");
}

TEST_F(DsStackTest, QueueCompactsAfterHalfItsValuesAreTaken)
{
    const double q = Real("ds_queue_create", {});
    Call("ds_queue_enqueue", {Number(q)});  // no value: nothing, no error
    // Size stays 0 after the value-less enqueue above.
    EXPECT_EQ(Real("ds_queue_size", {Number(q)}), 0);
    Call("ds_queue_enqueue", {Number(q), Text("only")});
    // With a single value, head and tail are the same element. Dequeuing it and then dequeuing the
    // empty queue gives the value and then undefined.
    EXPECT_EQ(ShowCall("ds_queue_head", {Number(q)}), "only");
    EXPECT_EQ(ShowCall("ds_queue_tail", {Number(q)}), "only");
    EXPECT_EQ(ShowCall("ds_queue_dequeue", {Number(q)}), "only");
    EXPECT_EQ(ShowCall("ds_queue_dequeue", {Number(q)}), "undefined");
    // Clear resets the indices, which the checks below rely on: after exactly 16 dequeues m_head
    // must read 16, so it has to start from 0.
    Call("ds_queue_clear", {Number(q)});

    for (int i = 0; i < 20; ++i)
        Call("ds_queue_enqueue", {Number(q), Number(i)});
    CDS_Queue* queue = DsQueueGet(int32_t(q));
    // Twenty enqueues leave a capacity of 32. Only the end value is checked, not the growth steps.
    EXPECT_EQ(queue->m_store.capacity, 32);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(Real("ds_queue_dequeue", {Number(q)}), i);
    // Dequeuing so far only advances m_head; no value has been moved yet.
    EXPECT_EQ(queue->m_head, 16);
    // The 17th finds head 16: above 15 and at least 20 / 2.
    EXPECT_EQ(Real("ds_queue_dequeue", {Number(q)}), 16);
    // After the 17th dequeue, the three values left (17, 18, 19) have been moved to the front.
    // Head resets to 0, tail becomes 20 - 17 = 3, and capacity stays 32, so compaction moves
    // values without shrinking the storage.
    EXPECT_EQ(queue->m_tail, 3);
    EXPECT_EQ(queue->m_head, 0);
    EXPECT_EQ(queue->m_store.capacity, 32);
    // The next dequeue returns 17 from the compacted front, and tail still shows 19, so order
    // survives the move. The size of 2 counts 18 and 19.
    EXPECT_EQ(Real("ds_queue_dequeue", {Number(q)}), 17);
    EXPECT_EQ(ShowCall("ds_queue_tail", {Number(q)}), "19");
    EXPECT_EQ(Real("ds_queue_size", {Number(q)}), 2);
}

TEST_F(DsStackTest, PriorityQueueScansInStorageOrder)
{
    const double p = Real("ds_priority_create", {});
    // On an empty queue, delete_min returns the real 0, while find_min returns undefined.
    EXPECT_EQ(Real("ds_priority_delete_min", {Number(p)}), 0);
    EXPECT_EQ(ShowCall("ds_priority_find_min", {Number(p)}), "undefined");
    Call("ds_priority_add", {Number(p), Text("a"), Number(5)});
    // b and c share the lowest priority, 1. find_min returns b because b is met first when storage
    // is scanned in order; nothing is sorted.
    Call("ds_priority_add", {Number(p), Text("b"), Number(1)});
    Call("ds_priority_add", {Number(p), Text("c"), Number(1)});
    EXPECT_EQ(ShowCall("ds_priority_find_min", {Number(p)}), "b");
    EXPECT_EQ(ShowCall("ds_priority_delete_min", {Number(p)}), "b");
    // c moved into b's position.
    EXPECT_EQ(Show(DsPriorityGet(int32_t(p))->m_values.items[1]), "c");
    EXPECT_EQ(ShowCall("ds_priority_find_max", {Number(p)}), "a");
    // find_priority gives the stored priority as a value, and undefined for a value that is not
    // stored.
    EXPECT_EQ(ShowCall("ds_priority_find_priority", {Number(p), Text("c")}), "1");
    EXPECT_EQ(ShowCall("ds_priority_find_priority", {Number(p), Text("z")}), "undefined");
    Call("ds_priority_change_priority", {Number(p), Text("z"), Number(0)});  // absent: nothing
    // Raising c to 9 puts it above a's 5, so find_max now returns c.
    Call("ds_priority_change_priority", {Number(p), Text("c"), Number(9)});
    EXPECT_EQ(ShowCall("ds_priority_find_max", {Number(p)}), "c");

    // Equal highest priorities: the first added wins; deleting the first
    // entry moves the last into its place, which then wins the tie.
    const double e = Real("ds_priority_create", {});
    // The argument order is handle, value, priority. Storage now holds x(3), y(7), z(3).
    Call("ds_priority_add", {Number(e), Text("x"), Number(3)});
    Call("ds_priority_add", {Number(e), Text("y"), Number(7)});
    Call("ds_priority_add", {Number(e), Text("z"), Number(3)});
    // x and z tie at 3; x wins because it is earlier in storage.
    EXPECT_EQ(ShowCall("ds_priority_find_min", {Number(e)}), "x");
    // Deleting x moves the last entry, z, into slot 0, and w is then appended after y. Storage
    // becomes z, y, w, and z is now the earlier of the two 3s.
    Call("ds_priority_delete_value", {Number(e), Text("x")});
    Call("ds_priority_add", {Number(e), Text("w"), Number(3)});
    EXPECT_EQ(ShowCall("ds_priority_find_min", {Number(e)}), "z");
    // delete_max removes y, leaving z and w, so the size is 2.
    EXPECT_EQ(ShowCall("ds_priority_delete_max", {Number(e)}), "y");
    EXPECT_EQ(Real("ds_priority_size", {Number(e)}), 2);
}

TEST_F(DsStackTest, CollectableValuesStayAliveUntilCleared)
{
    const double s = Real("ds_stack_create", {});
    const double q = Real("ds_queue_create", {});
    const double p = Real("ds_priority_create", {});
    // Three one-element arrays go into three container kinds. Their object pointers are kept so
    // liveness can be checked after the values have been handed to the containers.
    RValue a1, a2, a3;
    CreateArrayFromReals(&a1, 1, 1.0);
    CreateArrayFromReals(&a2, 1, 2.0);
    CreateArrayFromReals(&a3, 1, 3.0);
    VXObjectBase* o1 = a1.pObj;
    VXObjectBase* o2 = a2.pObj;
    VXObjectBase* o3 = a3.pObj;
    Call("ds_stack_push", {Number(s), a1});
    Call("ds_queue_enqueue", {Number(q), a2});
    // With handle, value, priority order, a3 is held only as a priority. Its survival below shows
    // that the collector traces priorities, not only values.
    Call("ds_priority_add", {Number(p), Number(1), a3});  // a collectable priority
    // Two full collections run before each check, so an object kept only by these containers would
    // have had two passes in which to be reclaimed.
    GC_CollectAll();
    GC_CollectAll();
    EXPECT_TRUE(IsLive(o1));
    EXPECT_TRUE(IsLive(o2));
    EXPECT_TRUE(IsLive(o3));
    // The stack and queue are cleared while the priority queue is destroyed, so both clear and
    // destroy are expected to drop the references they held.
    Call("ds_stack_clear", {Number(s)});
    Call("ds_queue_clear", {Number(q)});
    Call("ds_priority_destroy", {Number(p)});
    GC_CollectAll();
    GC_CollectAll();
    EXPECT_FALSE(IsLive(o1));
    EXPECT_FALSE(IsLive(o2));
    EXPECT_FALSE(IsLive(o3));
}

} // namespace

namespace {

using namespace containers_test;

// Every container built-in, family by family, in registration order.
TEST_F(ContainersTest, ContainerBuiltinsRegisterInFamilyOrder)
{
    // The exact registration order expected from GetBuiltinEntry, as one string with single
    // spaces.
    const char* expected =
        "ds_set_precision ds_exists "
        "ds_stack_create ds_stack_destroy ds_stack_clear ds_stack_copy ds_stack_size ds_stack_empty ds_stack_push "
        "ds_stack_pop ds_stack_top ds_stack_write ds_stack_read "
        "ds_queue_create ds_queue_destroy ds_queue_clear ds_queue_copy ds_queue_size ds_queue_empty "
        "ds_queue_enqueue ds_queue_dequeue ds_queue_head ds_queue_tail ds_queue_write ds_queue_read "
        "ds_list_create ds_list_destroy ds_list_clear ds_list_copy ds_list_size ds_list_empty ds_list_add "
        "ds_list_insert ds_list_replace ds_list_delete ds_list_find_index ds_list_find_value ds_list_is_map "
        "ds_list_is_list ds_list_mark_as_map ds_list_mark_as_list ds_list_sort ds_list_shuffle ds_list_write "
        "ds_list_read ds_list_set ds_list_set_pre ds_list_set_post "
        "ds_map_create ds_map_destroy ds_map_clear ds_map_copy ds_map_size ds_map_empty ds_map_add ds_map_set "
        "ds_map_set_pre ds_map_set_post ds_map_add_list ds_map_add_map ds_map_replace ds_map_replace_list "
        "ds_map_replace_map ds_map_delete ds_map_exists ds_map_keys_to_array ds_map_values_to_array "
        "ds_map_find_value ds_map_is_map ds_map_is_list ds_map_find_first ds_map_find_last ds_map_find_next "
        "ds_map_find_previous ds_map_write ds_map_read "
        "ds_map_secure_save ds_map_secure_load ds_map_secure_save_buffer ds_map_secure_load_buffer "
        "ds_priority_create ds_priority_destroy ds_priority_clear ds_priority_copy ds_priority_size "
        "ds_priority_empty ds_priority_add ds_priority_change_priority ds_priority_find_priority "
        "ds_priority_delete_value ds_priority_delete_min ds_priority_find_min ds_priority_delete_max "
        "ds_priority_find_max ds_priority_write ds_priority_read "
        "ds_grid_create ds_grid_destroy ds_grid_copy ds_grid_resize ds_grid_width ds_grid_height ds_grid_clear "
        "ds_grid_set ds_grid_set_pre ds_grid_set_post ds_grid_get ds_grid_add ds_grid_multiply "
        "ds_grid_set_region ds_grid_add_region ds_grid_multiply_region ds_grid_set_disk ds_grid_add_disk "
        "ds_grid_multiply_disk ds_grid_set_grid_region ds_grid_add_grid_region ds_grid_multiply_grid_region "
        "ds_grid_get_sum ds_grid_get_mean ds_grid_get_max ds_grid_get_min ds_grid_get_disk_sum "
        "ds_grid_get_disk_mean ds_grid_get_disk_max ds_grid_get_disk_min ds_grid_value_exists ds_grid_value_x "
        "ds_grid_value_y ds_grid_value_disk_exists ds_grid_value_disk_x ds_grid_value_disk_y ds_grid_write "
        "ds_grid_read ds_grid_shuffle ds_grid_sort";
    std::string names;
    int variadic = 0;
    // Walks every index below DsBuiltinCount. Because the joined names must equal the whole
    // expected string, adding, removing or reordering any container built-in breaks this test.
    for (int32_t i = 0; i < DsBuiltinCount(); ++i) {
        const char* name = nullptr;
        int32_t argc = 0;
        // ASSERT stops at the first index with no entry. The third output is passed as nullptr
        // since only the name and argument count are read.
        ASSERT_TRUE(GetBuiltinEntry(i, &name, nullptr, &argc));
        // A space goes only before names after the first, so the joined string has no leading or
        // trailing space.
        names += (i ? " " : "") + std::string(name);
        // An argc of -1 marks a variadic built-in. The counted names are push, enqueue, list_add
        // and each name containing "_to_array", keys and values, giving 5.
        if (argc == -1 && (std::string(name) == "ds_stack_push" || std::string(name) == "ds_queue_enqueue" ||
                           std::string(name) == "ds_list_add" || std::string(name).find("_to_array") != std::string::npos))
            ++variadic;
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(variadic, 5);
}

} // namespace
