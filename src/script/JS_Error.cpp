// Error objects.
#include "script/JS_Error.h"

#include "foundation/MemoryManager.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/JS_Object.h"

// Builds the error as a struct whose prototype is the given class prototype. The class name goes
// into the "name" member, while m_class is "Error" for every class.
void JS_CreateError(const char* className, VXObjectBase* classPrototype, RValue* out, int argc, RValue* args)
{
    const char* message = argc >= 1 ? GetArgString(args, 0) : "";
    MakeStructValue(out);
    VXObjectBase* error = out->pObj;
    error->m_prototype = classPrototype;
    if (classPrototype != nullptr)
        GC_WriteBarrier(error, classPrototype);
    error->m_class = "Error";
    error->m_flags |= OBJFLAG_EXTENSIBLE;
    JS_InstallDefaultHooks(error);
    error->AddString("message", message != nullptr ? message : "", 0);
    error->AddString("name", className != nullptr ? className : "", 0);
    // The call-stack text is copied into the "callstack" member and the buffer is freed right
    // after; a null call stack stores the empty text.
    char* callstack = GetCallstackString();
    error->AddString("callstack", callstack != nullptr ? callstack : "", 0);
    KILN_FREE(callstack);

    // Slot 0: a struct of the "Object" prototype naming the error as its
    // constructor (both read-only and not enumerable).
    RValue link;
    JS_NewObject(&link);
    link.pObj->AddObject("constructor", error, JS_ATTR_CONFIGURABLE | JS_ATTR_WRITABLE);
    // FindOrAllocSlot may return null, and then the error gets no slot-0 link. Otherwise the
    // barrier records the new reference from the error to the link struct.
    RValue* slot = error->FindOrAllocSlot(0);
    if (slot != nullptr) {
        slot->pObj = link.pObj;
        slot->flags = JS_ATTR_CONFIGURABLE | JS_ATTR_WRITABLE;
        slot->kind = VALUE_OBJECT;
        GC_WriteBarrier(error, link.pObj);
    }
}
