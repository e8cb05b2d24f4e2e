// Built-ins of stacks, queues and priority queues (script thread, no lock).
#include "containers/DS_BuiltinSupport.h"
#include "containers/DS_Stack.h"

namespace {

// The container a handle argument names; raises the missing-container error
// and yields null when there is none.
template <typename T, T* (*Get)(int32_t)>
T* Arg(RValue* args, int index)
{
    // The lookup still returns null after raising the missing-container error, so every caller
    // must test the pointer as well. Here index is the argument position of the handle, not the
    // handle itself.
    T* container = Get(GetArgInt32(args, index));
    if (container == nullptr)
        RaiseRuntimeError("%s", kDsNoSuchStructure);
    return container;
}

// These are typed lookups for the three kinds of container. Each one raises the same error on a
// bad handle and then yields null.
CDS_Stack* StackArg(RValue* args, int i) { return Arg<CDS_Stack, DsStackGet>(args, i); }
CDS_Queue* QueueArg(RValue* args, int i) { return Arg<CDS_Queue, DsQueueGet>(args, i); }
CDS_Priority* PriorityArg(RValue* args, int i) { return Arg<CDS_Priority, DsPriorityGet>(args, i); }

// destroy: a free slot raises the missing-container error.
void DestroyArg(RValue* args, int32_t kind)
{
    // DsDestroyHandle reports false when the handle names no live container of this kind, for
    // example one that was already destroyed. That is the only case in which this helper raises
    // the error.
    if (!DsDestroyHandle(kind, GetArgInt32(args, 0)))
        RaiseRuntimeError("%s", kDsNoSuchStructure);
}

// copy: the destination is checked first.
template <typename T, T* (*Get)(int32_t)>
void CopyArgs(RValue* args)
{
    // Because argument 0 is looked up first, a bad destination raises its error and the source is
    // never looked up. When both handles are bad, only one error is raised.
    T* dest = Arg<T, Get>(args, 0);
    if (dest == nullptr)
        return;
    // Copy runs only when the source exists too. Passing the same handle twice hands Copy the same
    // pointer as destination and source.
    if (T* source = Arg<T, Get>(args, 1))
        dest->Copy(source);
}

// ---- stacks ---------------------------------------------------------------------------------

void ds_stack_create(RValue& result, CInstance*, CInstance*, int, RValue*) { SetResultReal(result, DsStackCreate()); }
void ds_stack_destroy(RValue&, CInstance*, CInstance*, int, RValue* args) { DestroyArg(args, DS_KIND_STACK); }
void ds_stack_clear(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Stack* s = StackArg(args, 0))
        s->Clear();
}
void ds_stack_copy(RValue&, CInstance*, CInstance*, int, RValue* args) { CopyArgs<CDS_Stack, DsStackGet>(args); }
// The size comes straight from m_count. ds_stack_empty reports 1.0 or 0.0, a number rather than a
// bool.
void ds_stack_size(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Stack* s = StackArg(args, 0))
        SetResultReal(result, s->m_count);
}
void ds_stack_empty(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Stack* s = StackArg(args, 0))
        SetResultReal(result, s->m_count == 0 ? 1.0 : 0.0);
}
// This built-in's row gives -1 as the count, so argc is checked here.
void ds_stack_push(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    // With fewer than 2 arguments there is no handle-and-value pair. This raises the
    // missing-container error, not an argument-count error, while ds_queue_enqueue just returns.
    if (argc < 2) {
        RaiseRuntimeError("%s", kDsNoSuchStructure);
        return;
    }
    // Every argument from 1 on is pushed in argument order. For example, push(s, a, b) pushes a,
    // then b.
    if (CDS_Stack* s = StackArg(args, 0))
        for (int i = 1; i < argc; ++i)
            s->Push(&args[i]);
}
// Pop writes straight into result. On a bad handle, result is left as the caller passed it.
void ds_stack_pop(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Stack* s = StackArg(args, 0))
        s->Pop(&result);
}
// Top yields a pointer. DsResultOrUndefined turns a null pointer into undefined instead of an
// error.
void ds_stack_top(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Stack* s = StackArg(args, 0))
        DsResultOrUndefined(result, s->Top());
}
// Write fills result with the stack's written form. That form is what ds_stack_read takes back as
// argument 1.
void ds_stack_write(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Stack* s = StackArg(args, 0))
        s->Write(&result);
}
// The read row's count is -1, so the legacy flag in argument 2 is optional. DsLegacyFlag is given
// argc so that it can tell whether the flag was passed.
void ds_stack_read(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (CDS_Stack* s = StackArg(args, 0))
        s->Read(GetArgString(args, 1), DsLegacyFlag(argc, args, 2));
}

// ---- queues ---------------------------------------------------------------------------------

void ds_queue_create(RValue& result, CInstance*, CInstance*, int, RValue*) { SetResultReal(result, DsQueueCreate()); }
void ds_queue_destroy(RValue&, CInstance*, CInstance*, int, RValue* args) { DestroyArg(args, DS_KIND_QUEUE); }
void ds_queue_clear(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Queue* q = QueueArg(args, 0))
        q->Clear();
}
void ds_queue_copy(RValue&, CInstance*, CInstance*, int, RValue* args) { CopyArgs<CDS_Queue, DsQueueGet>(args); }
// Queues report their size through Size() instead of a count field, both here and in
// ds_queue_empty.
void ds_queue_size(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Queue* q = QueueArg(args, 0))
        SetResultReal(result, q->Size());
}
void ds_queue_empty(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Queue* q = QueueArg(args, 0))
        SetResultReal(result, q->Size() == 0 ? 1.0 : 0.0);
}
// This returns silently when fewer than 2 arguments are passed, unlike ds_stack_push, which raises
// an error. Otherwise each value is enqueued in argument order.
void ds_queue_enqueue(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (argc < 2)
        return;
    if (CDS_Queue* q = QueueArg(args, 0))
        for (int i = 1; i < argc; ++i)
            q->Enqueue(&args[i]);
}
void ds_queue_dequeue(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Queue* q = QueueArg(args, 0))
        q->Dequeue(&result);
}
// Head and tail both go through DsResultOrUndefined, so an empty queue gives undefined rather than
// an error.
void ds_queue_head(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Queue* q = QueueArg(args, 0))
        DsResultOrUndefined(result, q->Head());
}
void ds_queue_tail(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Queue* q = QueueArg(args, 0))
        DsResultOrUndefined(result, q->Tail());
}
void ds_queue_write(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Queue* q = QueueArg(args, 0))
        q->Write(&result);
}
// The read follows the same scheme as ds_stack_read, with an optional legacy flag in argument 2.
void ds_queue_read(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (CDS_Queue* q = QueueArg(args, 0))
        q->Read(GetArgString(args, 1), DsLegacyFlag(argc, args, 2));
}

// ---- priority queues ------------------------------------------------------------------------

void ds_priority_create(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, DsPriorityCreate());
}
void ds_priority_destroy(RValue&, CInstance*, CInstance*, int, RValue* args) { DestroyArg(args, DS_KIND_PRIORITY); }
void ds_priority_clear(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Priority* p = PriorityArg(args, 0))
        p->Clear();
}
void ds_priority_copy(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CopyArgs<CDS_Priority, DsPriorityGet>(args);
}
void ds_priority_size(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Priority* p = PriorityArg(args, 0))
        SetResultReal(result, p->m_count);
}
void ds_priority_empty(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Priority* p = PriorityArg(args, 0))
        SetResultReal(result, p->m_count == 0 ? 1.0 : 0.0);
}
// Argument 1 is the value and argument 2 its priority. The row fixes exactly three arguments, so
// args[2] is always present.
void ds_priority_add(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Priority* p = PriorityArg(args, 0))
        p->Add(&args[1], &args[2]);
}
// The entry is located by value through Find. A value that is not held leaves the queue unchanged
// with no error. If a value is held more than once, only the entry Find returns is changed.
void ds_priority_change_priority(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CDS_Priority* p = PriorityArg(args, 0);
    if (p == nullptr)
        return;
    const int32_t entry = p->Find(&args[1]);
    if (entry >= 0)
        p->ChangePriority(entry, &args[2]);
}
// Find's entry index is used in m_priorities.items, while the min and max finders use the same
// kind of index in m_values.items. An absent value gives undefined.
void ds_priority_find_priority(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    CDS_Priority* p = PriorityArg(args, 0);
    if (p == nullptr)
        return;
    const int32_t entry = p->Find(&args[1]);
    DsResultOrUndefined(result, entry >= 0 ? &p->m_priorities.items[entry] : nullptr);
}
// Only the one entry that Find returns is removed. An absent value is ignored silently.
void ds_priority_delete_value(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    CDS_Priority* p = PriorityArg(args, 0);
    if (p == nullptr)
        return;
    const int32_t entry = p->Find(&args[1]);
    if (entry >= 0)
        p->DeleteEntry(entry);
}
// delete_min / delete_max: the real 0 when empty.
void TakeEntry(RValue& result, CDS_Priority* p, int32_t entry)
{
    // MinEntry and MaxEntry give a negative entry when the queue is empty. In that case the result
    // is the real 0, whereas Take moves the entry's value into result and removes it.
    if (entry < 0)
        SetResultReal(result, 0.0);
    else
        p->Take(entry, &result);
}
void ds_priority_delete_min(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Priority* p = PriorityArg(args, 0))
        TakeEntry(result, p, p->MinEntry());
}
// This reads the value at the minimum entry without removing it. An empty queue gives undefined
// here, but 0 from ds_priority_delete_min.
void ds_priority_find_min(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Priority* p = PriorityArg(args, 0)) {
        const int32_t entry = p->MinEntry();
        DsResultOrUndefined(result, entry >= 0 ? &p->m_values.items[entry] : nullptr);
    }
}
void ds_priority_delete_max(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Priority* p = PriorityArg(args, 0))
        TakeEntry(result, p, p->MaxEntry());
}
void ds_priority_find_max(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Priority* p = PriorityArg(args, 0)) {
        const int32_t entry = p->MaxEntry();
        DsResultOrUndefined(result, entry >= 0 ? &p->m_values.items[entry] : nullptr);
    }
}
void ds_priority_write(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (CDS_Priority* p = PriorityArg(args, 0))
        p->Write(&result);
}
// Unlike the stack and queue readers, the flag is read with GetArgBool, and only when a third
// argument was passed.
void ds_priority_read(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    // This reader's legacy flag is a bool.
    if (CDS_Priority* p = PriorityArg(args, 0))
        p->Read(GetArgString(args, 1), argc > 2 && GetArgBool(args, 2));
}

// Each row holds a built-in's name, its handler and its argument count. The count is -1 for push
// and read, which inspect argc themselves. The create row has no Checked wrapper and takes no
// arguments.
const BuiltinEntry kStackRows[] = {
    {"ds_stack_create", ds_stack_create, 0},
    {"ds_stack_destroy", Checked<ds_stack_destroy, 1>, 1},
    {"ds_stack_clear", Checked<ds_stack_clear, 1>, 1},
    {"ds_stack_copy", Checked<ds_stack_copy, 2>, 2},
    {"ds_stack_size", Checked<ds_stack_size, 1>, 1},
    {"ds_stack_empty", Checked<ds_stack_empty, 1>, 1},
    {"ds_stack_push", ds_stack_push, -1},
    {"ds_stack_pop", Checked<ds_stack_pop, 1>, 1},
    {"ds_stack_top", Checked<ds_stack_top, 1>, 1},
    {"ds_stack_write", Checked<ds_stack_write, 1>, 1},
    {"ds_stack_read", Checked<ds_stack_read, 2>, -1},
};

// The queue rows follow the stack layout, with enqueue taking any count and head and tail in place
// of top.
const BuiltinEntry kQueueRows[] = {
    {"ds_queue_create", ds_queue_create, 0},
    {"ds_queue_destroy", Checked<ds_queue_destroy, 1>, 1},
    {"ds_queue_clear", Checked<ds_queue_clear, 1>, 1},
    {"ds_queue_copy", Checked<ds_queue_copy, 2>, 2},
    {"ds_queue_size", Checked<ds_queue_size, 1>, 1},
    {"ds_queue_empty", Checked<ds_queue_empty, 1>, 1},
    {"ds_queue_enqueue", ds_queue_enqueue, -1},
    {"ds_queue_dequeue", Checked<ds_queue_dequeue, 1>, 1},
    {"ds_queue_head", Checked<ds_queue_head, 1>, 1},
    {"ds_queue_tail", Checked<ds_queue_tail, 1>, 1},
    {"ds_queue_write", Checked<ds_queue_write, 1>, 1},
    {"ds_queue_read", Checked<ds_queue_read, 2>, -1},
};

// Add and change_priority take three arguments, and the find and delete_value rows take two.
const BuiltinEntry kPriorityRows[] = {
    {"ds_priority_create", ds_priority_create, 0},
    {"ds_priority_destroy", Checked<ds_priority_destroy, 1>, 1},
    {"ds_priority_clear", Checked<ds_priority_clear, 1>, 1},
    {"ds_priority_copy", Checked<ds_priority_copy, 2>, 2},
    {"ds_priority_size", Checked<ds_priority_size, 1>, 1},
    {"ds_priority_empty", Checked<ds_priority_empty, 1>, 1},
    {"ds_priority_add", Checked<ds_priority_add, 3>, 3},
    {"ds_priority_change_priority", Checked<ds_priority_change_priority, 3>, 3},
    {"ds_priority_find_priority", Checked<ds_priority_find_priority, 2>, 2},
    {"ds_priority_delete_value", Checked<ds_priority_delete_value, 2>, 2},
    {"ds_priority_delete_min", Checked<ds_priority_delete_min, 1>, 1},
    {"ds_priority_find_min", Checked<ds_priority_find_min, 1>, 1},
    {"ds_priority_delete_max", Checked<ds_priority_delete_max, 1>, 1},
    {"ds_priority_find_max", Checked<ds_priority_find_max, 1>, 1},
    {"ds_priority_write", Checked<ds_priority_write, 1>, 1},
    {"ds_priority_read", Checked<ds_priority_read, 2>, -1},
};


} // namespace

// These functions hand out the three tables through DsRows.
DsBuiltinRows DsStackBuiltinRows() { return DsRows(kStackRows); }
DsBuiltinRows DsQueueBuiltinRows() { return DsRows(kQueueRows); }
DsBuiltinRows DsPriorityBuiltinRows() { return DsRows(kPriorityRows); }
