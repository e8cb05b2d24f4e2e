// The runner side of the interface table: each slot's function in the shape
// an extension library calls it (pointers where the runner takes
// references), filled into the table in slot order.
#include "vm/Extension_Interface.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/LoadSave.h"
#include "foundation/LoadSave_HttpM.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Text.h"
#include "foundation/Support_Timing.h"
#include "foundation/Thread_Mutex.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/Code_Value.h"
#include "script/JS_Object.h"
#include "vm/Code_Function.h"
#include "vm/Code_Variable.h"
#include "vm/Extension_Builtins.h"
#include "vm/Extension_DataStructures.h"
#include "vm/Extension_Libraries.h"
#include "vm/Extension_Packages.h"
#include "vm/Extension_Seams.h"
#include "vm/Script_Main.h"

namespace {

// Slot 54: a word the runner keeps at 0 and never reads.
int32_t g_spareWord = 0;

// ---- console, memory, texts -----------------------------------------------------------------

void ConsoleOutput(const char* format, ...)
{
    if (format == nullptr)
        return;
    // The fixed buffer cuts output at 1023 characters; ConsolePrint below has no such limit.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The text is passed through a %s format, so percent signs in it are printed as they stand,
    // not formatted again.
    g_pConsole->Output("%s", text);
}

void ConsolePrint(const char* format, ...)
{
    if (format == nullptr)
        return;
    va_list args;
    va_start(args, format);
    va_list measure;
    // vsnprintf consumes a va_list, so a copy measures the length and the original then formats;
    // both lists are ended.
    va_copy(measure, args);
    // With a null buffer and size 0, vsnprintf returns the length needed without the terminator,
    // and n + 1 bytes hold the text. Example: "x=%d" with 42 measures 4 and allocates 5.
    const int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A negative count prints nothing.
    if (n >= 0) {
        char* text = static_cast<char*>(KILN_ALLOC(size_t(n) + 1, false));
        vsnprintf(text, size_t(n) + 1, format, args);
        g_pConsole->Output("%s", text);
        KILN_FREE(text);
    }
    va_end(args);
}

void RaiseError(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // A null format raises an empty message. Text is cut at 1023 characters.
    vsnprintf(text, sizeof text, format != nullptr ? format : "", args);
    va_end(args);
    RaiseRuntimeError("%s", text);
}

void* Alloc(size_t size) { return KILN_ALLOC(size, false); }
void* Realloc(void* block, size_t size) { return KILN_REALLOC(block, size); }
// Blocks from Alloc and Realloc come back through the same memory manager. A null block is
// ignored.
void Free(void* block)
{
    if (block != nullptr)
        KILN_FREE(block);
}

// ---- values ---------------------------------------------------------------------------------

bool ToBool(const RValue* v) { return ValueToBool(*v); }
// These converters dereference their pointer without a null check, so the extension must pass a
// value.
double ToReal(const RValue* v) { return ValueToRealFast(*v); }
// The pointer comes back as an integer of pointer width.
intptr_t ToPtr(const RValue* v) { return reinterpret_cast<intptr_t>(ValueToPtr(*v)); }
int64_t ToInt64(const RValue* v) { return ValueToInt64(*v); }
int32_t ToInt32(const RValue* v) { return ValueToInt32(*v); }
uint32_t ToHash(const RValue* v) { return ValueToHash(*v); }

void SetElement(RValue* target, const RValue* source, void* self, int32_t index)
{
    // The untyped self from the extension is passed on as a VXObjectBase.
    ArraySetElement(target, source, static_cast<VXObjectBase*>(self), index);
}
bool GetElement(RValue* dest, RValue* source, void* self, int32_t index, bool create, bool grow)
{
    return ArrayGetElement(dest, source, static_cast<VXObjectBase*>(self), index, create, grow);
}
void Assign(RValue* target, const RValue* source) { AssignValue(target, source); }
uint32_t Kind(const RValue* v) { return ValueKind(*v); }

void Release(RValue* v)
{
    // The value is set undefined after the release, so the extension's slot holds no stale
    // reference.
    ReleaseValue(v);
    SetUndefined(v);
}

void SetString(RValue* v, const char* text)
{
    SetStringValue(v, text);
}

void MakeRealArray(RValue* v, int count, const double* numbers)
{
    // The old content is released before the array replaces it. A null numbers pointer, or a count
    // of 0 or less, gives an empty array.
    ReleaseValue(v);
    v->pArray = CreateArray();
    v->flags = 0;
    v->kind = VALUE_ARRAY;
    for (int i = 0; i < count && numbers != nullptr; ++i) {
        RValue n;
        SetReal(&n, numbers[i]);
        Array_Push(v->pArray, &n);
    }
}

const char* Kind_Name(const RValue* v) { return KindName(*v); }
int32_t ArrayLength(const RValue* v) { return ArrayLengthOrMinusOne(v); }

// ---- HTTP and sprites from URLs -------------------------------------------------------------

void HttpGet(const char* url, int, VXHttpCompletion completion, VXHttpCleanup cleanup, void* user)
{
    // The extension's callback types are cast to the runner's HTTP callback types, so the two sets
    // of signatures have to match. The int argument is taken only to fit the slot's shape and is
    // not used.
    Http_Get(url, reinterpret_cast<HttpProcessCallback>(completion), reinterpret_cast<HttpCleanupCallback>(cleanup),
             user);
}
void HttpPost(const char* url, const char* body, VXHttpCompletion completion, VXHttpCleanup cleanup, void* user)
{
    Http_Post(url, body, reinterpret_cast<HttpProcessCallback>(completion),
              reinterpret_cast<HttpCleanupCallback>(cleanup), user);
}
void HttpRequest(const char* url, const char* method, const char* headers, const void* body,
                 VXHttpCompletion completion, VXHttpCleanup cleanup, void* user, int bodyLength)
{
    Http_Request(url, method, headers, body, reinterpret_cast<HttpProcessCallback>(completion),
                 reinterpret_cast<HttpCleanupCallback>(cleanup), user, bodyLength);
}

int32_t SpriteCompletion(void* request, void* user, int32_t* map)
{
    // Sprite request completion and cleanup are forwarded unchanged to the shell's hooks.
    return g_ExtensionShellHooks.spriteRequestCompletion(request, user, map);
}
void SpriteCleanup(void* request)
{
    g_ExtensionShellHooks.spriteRequestCleanup(request);
}

void* MakeSpriteRequest(int32_t* spriteIndex, int xOrigin, int yOrigin, int imageCount, int flags)
{
    // A new empty sprite is added at once. Its index is kept in the request and also written to
    // spriteIndex when that is given, and the request is returned untyped.
    auto* r = static_cast<ExtensionSpriteRequest*>(KILN_ALLOC(sizeof(ExtensionSpriteRequest), true));
    r->spriteIndex = g_ExtensionShellHooks.spriteAddEmpty();
    r->imageCount = imageCount;
    r->xOrigin = xOrigin;
    r->yOrigin = yOrigin;
    r->flags = flags;
    if (spriteIndex != nullptr)
        *spriteIndex = r->spriteIndex;
    return r;
}

// ---- timing, mutexes, events ----------------------------------------------------------------

int64_t Time() { return Timing_Time(); }
void Sleep(int64_t microseconds, bool precise) { Timing_Sleep(microseconds, precise); }

// A null name becomes the empty name.
CMutex* CreateMutex(const char* name) { return Mutex_Create(name != nullptr ? name : ""); }
void DestroyMutex(CMutex* mutex)
{
    if (mutex != nullptr)
        Mutex_Free(mutex);
}
// With a null mutex, Lock answers false, and Unlock and Destroy do nothing.
bool LockMutex(CMutex* mutex) { return mutex != nullptr && Mutex_Lock(mutex); }
void UnlockMutex(CMutex* mutex)
{
    if (mutex != nullptr)
        Mutex_Unlock(mutex);
}

// Without a buffer, the shell gets -1 as the buffer handle.
void PostEvent(int32_t map, int32_t subtype) { g_ExtensionShellHooks.postAsyncEvent(map, subtype, -1); }
void PostEventWithBuffer(int32_t map, int32_t subtype, int32_t buffer)
{
    g_ExtensionShellHooks.postAsyncEvent(map, subtype, buffer);
}

// ---- files ----------------------------------------------------------------------------------

// Slots 62 and 64: the mapped path is written only when it fits the
// caller's capacity.
bool CopyMapped(char* out, int capacity, int length, const char* mapped)
{
    // length is what the Map*Path call returned. A negative length, or one that leaves no room for
    // the terminator, empties out and answers false. Example: a capacity of 10 takes a path of
    // length 9 at most.
    if (out == nullptr || capacity <= 0)
        return false;
    if (length < 0 || length >= capacity) {
        out[0] = '\0';
        return false;
    }
    // length + 1 bytes also copy the terminator.
    memcpy(out, mapped, size_t(length) + 1);
    return true;
}
bool MapBundle(char* out, int capacity, const char* name)
{
    char mapped[kMappedPathSize];
    return CopyMapped(out, capacity, MapBundlePath(mapped, name), mapped);
}
bool MapSave(char* out, int capacity, const char* name)
{
    char mapped[kMappedPathSize];
    return CopyMapped(out, capacity, MapSavePath(mapped, name), mapped);
}

bool Base64Encode(const void* source, size_t n, char* destination, size_t capacity)
{
    // n is kept within INT32_MAX / 2 so that it, and the encoded size, fit the int the encoder
    // takes.
    if (destination == nullptr || (source == nullptr && n > 0) || n > size_t(INT32_MAX / 2))
        return false;
    // The destination must hold 4 characters for every started 3-byte group, plus 4 more. Example:
    // n = 5 gives (5+2)/3 = 2 groups, so at least 4*(2+1) = 12 characters.
    if (capacity < 4 * ((n + 2) / 3 + 1) || capacity > size_t(INT32_MAX))
        return false;
    Base64_Encode(source, int(n), destination, int(capacity));
    return true;
}

bool AllowPath(PathList* list, const char* path, bool prefix)
{
    if (path == nullptr)
        return false;
    // Answers the state before the call. A path not yet matched is added to the list, and false is
    // returned.
    const bool allowed = prefix ? PathList_MatchesPrefix(list, path) : PathList_Matches(list, path);
    if (!allowed)
        PathList_Add(list, path, prefix);
    return allowed;
}
// Read and write allowances go to separate lists. prefix chooses prefix matching instead of
// whole-path matching.
bool AllowReadPrefix(const char* path) { return AllowPath(&SandboxReadList, path, true); }
bool AllowReadFile(const char* path) { return AllowPath(&SandboxReadList, path, false); }
bool AllowWritePrefix(const char* path) { return AllowPath(&SandboxWriteList, path, true); }
bool AllowWriteFile(const char* path) { return AllowPath(&SandboxWriteList, path, false); }
// These two only query the lists and never add. The write check matches the whole path only.
bool IsReadPrefixAllowed(const char* path) { return path != nullptr && PathList_MatchesPrefix(&SandboxReadList, path); }
bool IsWriteAllowed(const char* path) { return path != nullptr && PathList_Matches(&SandboxWriteList, path); }
void AddReadPath(const char* path, bool prefix)
{
    if (path != nullptr)
        PathList_Add(&SandboxReadList, path, prefix);
}
bool DirExists(const char* path) { return path != nullptr && DirectoryExists(path); }
const char* SaveDirectory() { return GetSaveDirectory(); }

// ---- structs --------------------------------------------------------------------------------

VXObjectBase* StructOf(RValue* v)
{
    // Only object-kind values count as structs. Anything else, or a null value, gives null, and
    // the Add slots then do nothing.
    return (v != nullptr && ValueKind(*v) == VALUE_OBJECT) ? v->pObj : nullptr;
}

void MakeStruct(RValue* v)
{
    // The old content is released before a new struct replaces it.
    ReleaseValue(v);
    MakeStructValue(v);
}
void StructAddBool(RValue* s, const char* name, bool value)
{
    if (VXObjectBase* o = StructOf(s); o != nullptr && name != nullptr)
        o->AddBool(name, value ? 1 : 0, JS_ATTR_ALL);
}
void StructAddReal(RValue* s, const char* name, double value)
{
    if (VXObjectBase* o = StructOf(s); o != nullptr && name != nullptr)
        o->AddReal(name, value, JS_ATTR_ALL);
}
void StructAddInt32(RValue* s, const char* name, int32_t value)
{
    if (VXObjectBase* o = StructOf(s); o != nullptr && name != nullptr)
        o->AddInt(name, value, JS_ATTR_ALL);
}
void StructAddValue(RValue* s, const char* name, const RValue* value)
{
    if (VXObjectBase* o = StructOf(s); o != nullptr && name != nullptr && value != nullptr)
        o->AddValue(name, value, JS_ATTR_ALL);
}
void StructAddString(RValue* s, const char* name, const char* text)
{
    if (VXObjectBase* o = StructOf(s); o != nullptr && name != nullptr)
        o->AddString(name, text != nullptr ? text : "", JS_ATTR_ALL);
}
void StructAddInt64(RValue* s, const char* name, int64_t value)
{
    if (VXObjectBase* o = StructOf(s); o != nullptr && name != nullptr)
        o->AddInt64(name, value, JS_ATTR_ALL);
}
RValue* StructGetMember(RValue* s, const char* name)
{
    VXObjectBase* o = StructOf(s);
    // Null for a non-struct or a null name. Otherwise whatever FindMember answers for the name.
    return (o != nullptr && name != nullptr) ? o->FindMember(name) : nullptr;
}

int32_t StructMemberNames(RValue* s, const char** names, int32_t* count)
{
    // count is in and out: in, the capacity of names; out, how many names were stored. The return
    // is the struct's total member count. Example: a struct of 5 members with capacity 3 stores 3
    // names, sets count to 3 and returns 5.
    const int32_t capacity = count != nullptr ? *count : 0;
    int32_t stored = 0;
    VXObjectBase* o = StructOf(s);
    if (o == nullptr || o->m_pPropertyMap == nullptr) {
        if (count != nullptr)
            *count = 0;
        return 0;
    }
    for (auto& entry : *o->m_pPropertyMap) {
        if (stored >= capacity || names == nullptr)
            break;
        // Names come from Variable_GetName of each key, in the property map's order.
        names[stored++] = Variable_GetName(entry.key);
    }
    if (count != nullptr)
        *count = stored;
    return o->m_pPropertyMap->Count();
}

RValue* GetArgStructValue(RValue* args, int index)
{
    if (args == nullptr)
        return nullptr;
    if (ValueKind(args[index]) == VALUE_OBJECT)
        return &args[index];
    // A non-struct raises the type error with the running built-in's name and the 1-based argument
    // number, then answers null.
    RaiseRuntimeError("%s argument %d incorrect type (%s) expecting a struct (object)", g_pCurrentBuiltinName != nullptr ? g_pCurrentBuiltinName : "",
                      index + 1, KindName(args[index]));
    return nullptr;
}

// ---- options and versions -------------------------------------------------------------------

// The option's value; strings stay alive in a cell the runner keeps until the
// next read, so the text slot 95 hands out stays valid.
RValue* OptionCell(const char* extension, const char* option)
{
    // One static cell serves OptionValue, OptionValueText and OptionValueReal, and each call
    // releases what it held. A text handed out by any of the three is therefore replaced by the
    // next call to any of them.
    static RValue cell = {};
    ReleaseValue(&cell);
    SetUndefined(&cell);
    RValue names[2];
    // The names are wrapped as string values so GetArgString extracts them the way the built-ins
    // do. Null names become empty.
    MakeStringValue(&names[0], extension != nullptr ? extension : "");
    MakeStringValue(&names[1], option != nullptr ? option : "");
    // An unknown extension or option leaves the cell undefined.
    Extension_GetOptionValue(Extension_FindPackage(GetArgString(names, 0)), GetArgString(names, 1), &cell);
    ReleaseValue(&names[0]);
    ReleaseValue(&names[1]);
    return &cell;
}

void OptionValue(RValue* result, const char* extension, const char* option)
{
    if (result == nullptr)
        return;
    // The cell's value is assigned into result, and the cell itself stays in place until the next
    // read.
    AssignValue(result, OptionCell(extension, option));
}

const char* OptionValueText(const char* extension, const char* option)
{
    RValue* cell = OptionCell(extension, option);
    return GetArgString(cell, 0);
}

double OptionValueReal(const char* extension, const char* option)
{
    // val is read directly; real and bool options hold their number there.
    return OptionCell(extension, option)->val;
}

const char* VersionText(const char* extension)
{
    // A second static cell, separate from the option cell, so the version text lasts until the
    // next VersionText call.
    static RValue cell = {};
    ReleaseValue(&cell);
    SetUndefined(&cell);
    Extension_GetVersion(Extension_FindPackage(extension), &cell);
    return GetArgString(&cell, 0);
}

bool HeaderFlag() { return HeaderInfoFlagBit17 != 0; }

} // namespace

void Extension_FillInterface(VXRunnerInterface* t)
{
    // Slots are assigned one by one, and a slot not set here keeps whatever the table already
    // held.
    t->ConsoleOutput = ConsoleOutput;
    t->ConsolePrint = ConsolePrint;
    t->ShowMessage = ::ShowMessage;
    t->RaiseRuntimeError = RaiseError;
    t->Alloc = Alloc;
    t->Realloc = Realloc;
    t->Free = Free;
    t->DupString = ::DupString;
    t->GetArgBool = ::GetArgBool;
    t->GetArgFloat = ::GetArgFloat;
    t->GetArgReal = ::GetArgReal;
    t->GetArgInt32 = ::GetArgInt32;
    t->GetArgUInt32 = ::GetArgUInt32;
    t->GetArgInt64 = ::GetArgInt64;
    t->GetArgPtr = ::GetArgPtr;
    t->GetArgPtrOrNumber = ::GetArgPtrOrNumber;
    t->GetArgString = ::GetArgString;
    t->ValueToBool = ToBool;
    t->ValueToReal = ToReal;
    t->ValueToPtr = ToPtr;
    t->ValueToInt64 = ToInt64;
    t->ValueToInt32 = ToInt32;
    t->ValueToHash = ToHash;
    t->ArraySetElement = SetElement;
    t->ArrayGetElement = GetElement;
    t->AssignValue = Assign;
    t->ValueKind = Kind;
    t->ReleaseValue = Release;
    t->SetStringValue = SetString;
    t->MakeRealArray = MakeRealArray;
    t->FindScriptByName = ::FindScriptByName;
    // The reserved slot is set to null so an extension finds nothing there.
    t->reserved31 = nullptr;
    t->FindFunctionIndex = ::FindFunctionIndex;
    t->HttpGet = HttpGet;
    t->HttpPost = HttpPost;
    t->HttpRequest = HttpRequest;
    t->SpriteRequestCompletion = SpriteCompletion;
    t->SpriteRequestCleanup = SpriteCleanup;
    t->MakeSpriteRequest = MakeSpriteRequest;
    t->TimingTime = Time;
    t->TimingSleep = Sleep;
    t->CreateMutex = CreateMutex;
    t->DestroyMutex = DestroyMutex;
    t->LockMutex = LockMutex;
    t->UnlockMutex = UnlockMutex;
    t->PostAsyncEvent = PostEvent;
    t->PostAsyncEventWithBuffer = PostEventWithBuffer;
    t->MapCreateFromPairs = Extension_MapCreateFromPairs;
    t->MapAddReal = Extension_MapAddReal;
    t->MapAddString = Extension_MapAddString;
    t->MapAddInt64 = Extension_MapAddInt64;
    t->CopyBufferData = Extension_CopyBufferData;
    t->WriteBuffer = Extension_WriteBuffer;
    t->CreateBuffer = Extension_CreateBuffer;
    // The slot gets the address of the spare word, not its value.
    t->spareWord = &g_spareWord;
    // The shell is asked for the id once, when the table is filled, and the answer is stored as a
    // plain value.
    t->nextRequestId = g_ExtensionShellHooks.nextRequestId();
    t->ListCreate = Extension_DsListCreate;
    t->MapAddList = Extension_DsMapAddList;
    t->ListAddMap = Extension_DsListAddMap;
    t->MapClear = Extension_DsMapClear;
    t->ListClear = Extension_DsListClear;
    t->BundleFileExists = ::Bundle_FileExists;
    // The path mappers go through CopyMapped's capacity check. The existence checks are the
    // runner's own functions, unchanged.
    t->MapBundlePath = MapBundle;
    t->SaveFileExists = ::SaveArea_FileExists;
    t->MapSavePath = MapSave;
    t->Base64Encode = Base64Encode;
    t->ListAddInt64 = Extension_DsListAddInt64;
    t->AllowReadPrefix = AllowReadPrefix;
    t->AllowReadFile = AllowReadFile;
    t->AllowWritePrefix = AllowWritePrefix;
    t->AllowWriteFile = AllowWriteFile;
    t->KindName = Kind_Name;
    t->MapAddBool = Extension_MapAddBool;
    t->MapAddValue = Extension_MapAddValue;
    t->MapDestroy = Extension_MapDestroy;
    t->MakeStruct = MakeStruct;
    t->StructAddBool = StructAddBool;
    t->StructAddReal = StructAddReal;
    t->StructAddInt32 = StructAddInt32;
    t->StructAddValue = StructAddValue;
    t->StructAddString = StructAddString;
    t->IsReadPrefixAllowed = IsReadPrefixAllowed;
    t->IsWriteAllowed = IsWriteAllowed;
    t->AddReadPath = AddReadPath;
    t->DirectoryExists = DirExists;
    t->GetBuffer = Extension_GetBuffer;
    t->BufferPosition = Extension_BufferPosition;
    t->BufferData = Extension_BufferData;
    t->GetSaveDirectory = SaveDirectory;
    // StructAddInt and StructAddInt32 share one function.
    t->StructAddInt = StructAddInt32;
    t->StructAddInt64 = StructAddInt64;
    t->StructGetMember = StructGetMember;
    t->StructMemberNames = StructMemberNames;
    t->GetArgStruct = GetArgStructValue;
    t->OptionValue = OptionValue;
    t->OptionValueText = OptionValueText;
    t->OptionValueReal = OptionValueReal;
    t->GetHeaderFlag = HeaderFlag;
    t->ArrayLength = ArrayLength;
    t->VersionText = VersionText;
}
