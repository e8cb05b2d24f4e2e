// The runner interface table: the 100 function pointers an extension library
// receives in its initialise entry and calls back into the runner through.
//
// Invariants:
// - the slot order and the size (100 pointers, 800 bytes) are the library
//   interface: a slot is never moved, removed or retyped;
// - slot 31 is null; slots 54 and 55 are data pointers;
// - a table is built afresh (zeroed, then filled) for each call of an
//   initialise entry and is valid only during that call;
// - the header names the runner's types only by declaration, so an extension
//   library can include it without the runner's headers.
//
// Callers: the binder (Extension_Libraries.cpp) fills it; extension code
// calls it, possibly from its own threads (the container and buffer slots
// take their mutexes).
#pragma once

#include <cstddef>
#include <cstdint>

struct RValue;
struct CMutex;

// Completion and clean-up callbacks of the HTTP slots 33 to 35 (the request
// is the transport's request record).
using VXHttpCompletion = int32_t (*)(void* request, void* user, int32_t* map);
using VXHttpCleanup = void (*)(void* request);

// The structure is exactly 100 pointer-sized slots, and the number after each member is its slot
// index. The static_asserts below pin the total size and three offsets, so adding, removing or
// reordering a member fails to compile.
struct VXRunnerInterface {
    // Slots 0, 1 and 3 take printf-style format strings with variadic arguments, so the arguments
    // passed must match the format's conversions.
    void (*ConsoleOutput)(const char* format, ...);                       // 0
    void (*ConsolePrint)(const char* format, ...);                        // 1
    void (*ShowMessage)(const char* text);                                // 2
    void (*RaiseRuntimeError)(const char* format, ...);                   // 3
    // Slots 4 to 6 have the malloc, realloc and free shape: a size in bytes goes in, an untyped
    // block comes out, and Realloc and Free take a block back.
    void* (*Alloc)(size_t size);                                          // 4
    void* (*Realloc)(void* block, size_t size);                           // 5
    void (*Free)(void* block);                                            // 6
    char* (*DupString)(const char* text);                                 // 7
    // Slots 8 to 16 each read one entry of an argument array, chosen by index, and return it as
    // the slot's result type; slot 93 does the same and returns a struct value pointer.
    bool (*GetArgBool)(RValue* args, int index);                          // 8
    float (*GetArgFloat)(RValue* args, int index);                        // 9
    double (*GetArgReal)(RValue* args, int index);                        // 10
    int32_t (*GetArgInt32)(RValue* args, int index);                      // 11
    uint32_t (*GetArgUInt32)(RValue* args, int index);                    // 12
    int64_t (*GetArgInt64)(RValue* args, int index);                      // 13
    void* (*GetArgPtr)(RValue* args, int index);                          // 14
    int64_t (*GetArgPtrOrNumber)(RValue* args, int index);                // 15
    const char* (*GetArgString)(RValue* args, int index);                 // 16
    // Slots 17 to 22 work on a single value rather than an array entry, and take it through a
    // const pointer.
    bool (*ValueToBool)(const RValue* value);                             // 17
    double (*ValueToReal)(const RValue* value);                           // 18
    intptr_t (*ValueToPtr)(const RValue* value);                          // 19
    int64_t (*ValueToInt64)(const RValue* value);                         // 20
    int32_t (*ValueToInt32)(const RValue* value);                         // 21
    uint32_t (*ValueToHash)(const RValue* value);                         // 22
    // Slots 23 and 24 take an extra untyped self pointer and a 32-bit element index; slot 24 also
    // takes two flags and reports its outcome as a bool.
    void (*ArraySetElement)(RValue* target, const RValue* source, void* self, int32_t index);  // 23
    bool (*ArrayGetElement)(RValue* dest, RValue* source, void* self, int32_t index, bool create,
                            bool grow);                                   // 24
    // Slots 25, 27 and 28 change the value they are given in place, through a non-const pointer.
    void (*AssignValue)(RValue* target, const RValue* source);            // 25
    uint32_t (*ValueKind)(const RValue* value);                           // 26
    void (*ReleaseValue)(RValue* value);                                  // 27
    void (*SetStringValue)(RValue* value, const char* text);              // 28
    // numbers must point at count doubles.
    void (*MakeRealArray)(RValue* value, int count, const double* numbers);  // 29
    int32_t (*FindScriptByName)(const char* name);                        // 30
    // Always null, because the table is zeroed before it is filled and this member is a data
    // pointer, not a function; nothing may call through it.
    void* reserved31;                                                     // 31 (null)
    bool (*FindFunctionIndex)(const char* name, int32_t* out);            // 32
    // Slots 33 to 35 take a completion and a clean-up callback of the two types declared above,
    // plus a void* user pointer of the same type the completion callback receives. HttpGet's int
    // parameter is named ignored.
    void (*HttpGet)(const char* url, int ignored, VXHttpCompletion completion, VXHttpCleanup cleanup,
                    void* user);                                          // 33
    void (*HttpPost)(const char* url, const char* body, VXHttpCompletion completion, VXHttpCleanup cleanup,
                     void* user);                                         // 34
    // body is an untyped pointer, so its extent is given only by bodyLength, which comes last,
    // after the user pointer.
    void (*HttpRequest)(const char* url, const char* method, const char* headers, const void* body,
                        VXHttpCompletion completion, VXHttpCleanup cleanup, void* user, int bodyLength);  // 35
    // Slots 36 and 37 hold callback values rather than functions of the table's own kind. They
    // have exactly the HTTP callback types, so they fit the completion and cleanup parameters of
    // slots 33 to 35.
    VXHttpCompletion SpriteRequestCompletion;                             // 36
    VXHttpCleanup SpriteRequestCleanup;                                   // 37
    void* (*MakeSpriteRequest)(int32_t* spriteIndex, int xOrigin, int yOrigin, int imageCount,
                               int flags);                                // 38
    // TimingTime returns a 64-bit count, and TimingSleep takes microseconds as a 64-bit value
    // together with a precision flag.
    int64_t (*TimingTime)();                                              // 39
    void (*TimingSleep)(int64_t microseconds, bool precise);              // 40
    // Slots 41 to 44 work on the opaque CMutex: CreateMutex returns the handle the other three
    // take, and LockMutex reports its outcome as a bool.
    CMutex* (*CreateMutex)(const char* name);                             // 41
    void (*DestroyMutex)(CMutex* mutex);                                  // 42
    bool (*LockMutex)(CMutex* mutex);                                     // 43
    void (*UnlockMutex)(CMutex* mutex);                                   // 44
    // Maps, lists and buffers are named here by 32-bit ids, the same kind of id that the map, list
    // and buffer slots below return and take.
    void (*PostAsyncEvent)(int32_t map, int32_t subtype);                 // 45
    void (*PostAsyncEventWithBuffer)(int32_t map, int32_t subtype, int32_t buffer);  // 46
    // The variadic arguments after count are read according to count, so count must match what is
    // passed.
    int32_t (*MapCreateFromPairs)(int count, ...);                        // 47
    bool (*MapAddReal)(int32_t map, const char* key, double value);       // 48
    bool (*MapAddString)(int32_t map, const char* key, const char* value);  // 49
    bool (*MapAddInt64)(int32_t map, const char* key, int64_t value);     // 50
    // The copied block and its size come back through the two out pointers; the bool reports
    // whether the copy took place.
    bool (*CopyBufferData)(int32_t buffer, void** block, int32_t* size);  // 51
    int32_t (*WriteBuffer)(int32_t buffer, int32_t offset, const void* bytes, int32_t size, bool grow,
                           bool wrap);                                    // 52
    int32_t (*CreateBuffer)(int32_t size, int32_t kind, int32_t alignment);  // 53
    // Slots 54 and 55 are pointers to runner-owned 32-bit words, not functions, so reading or
    // writing through them touches runner state directly.
    int32_t* spareWord;                                                   // 54
    int32_t* nextRequestId;                                               // 55
    int32_t (*ListCreate)();                                              // 56
    void (*MapAddList)(int32_t map, const char* key, int32_t list);       // 57
    void (*ListAddMap)(int32_t list, int32_t map);                        // 58
    void (*MapClear)(int32_t map);                                        // 59
    void (*ListClear)(int32_t list);                                      // 60
    // Slots 61 to 64 answer existence questions or write a mapped path into out, bounded by
    // capacity, and report success as a bool.
    bool (*BundleFileExists)(const char* name);                           // 61
    bool (*MapBundlePath)(char* out, int capacity, const char* name);     // 62
    bool (*SaveFileExists)(const char* name);                             // 63
    bool (*MapSavePath)(char* out, int capacity, const char* name);       // 64
    // n is the length of the source, and capacity bounds how much may be written into destination.
    bool (*Base64Encode)(const void* source, size_t n, char* destination, size_t capacity);  // 65
    void (*ListAddInt64)(int32_t list, int64_t value);                    // 66
    // Slots 67 to 70 and 81 to 83 take paths and split them between read and write, and between
    // prefix and single-file forms.
    bool (*AllowReadPrefix)(const char* path);                            // 67
    bool (*AllowReadFile)(const char* path);                              // 68
    bool (*AllowWritePrefix)(const char* path);                           // 69
    bool (*AllowWriteFile)(const char* path);                             // 70
    const char* (*KindName)(const RValue* value);                         // 71
    bool (*MapAddBool)(int32_t map, const char* key, bool value);         // 72
    bool (*MapAddValue)(int32_t map, const char* key, const RValue* value);  // 73
    void (*MapDestroy)(int32_t map);                                      // 74
    // Slots 75 to 80 and 89 to 92 work on a struct value by member name; slot 92 returns the names
    // through an array together with a count.
    void (*MakeStruct)(RValue* value);                                    // 75
    void (*StructAddBool)(RValue* object, const char* name, bool value);  // 76
    void (*StructAddReal)(RValue* object, const char* name, double value);  // 77
    void (*StructAddInt32)(RValue* object, const char* name, int32_t value);  // 78
    void (*StructAddValue)(RValue* object, const char* name, const RValue* value);  // 79
    void (*StructAddString)(RValue* object, const char* name, const char* text);  // 80
    bool (*IsReadPrefixAllowed)(const char* path);                        // 81
    bool (*IsWriteAllowed)(const char* path);                             // 82
    void (*AddReadPath)(const char* path, bool prefix);                   // 83
    bool (*DirectoryExists)(const char* path);                            // 84
    // GetBuffer turns a 32-bit buffer id into an untyped pointer, and slots 86 and 87 take that
    // pointer, not the id.
    void* (*GetBuffer)(int32_t buffer);                                   // 85
    int32_t (*BufferPosition)(void* buffer);                              // 86
    void* (*BufferData)(void* buffer);                                    // 87
    const char* (*GetSaveDirectory)();                                    // 88
    void (*StructAddInt)(RValue* object, const char* name, int32_t value);  // 89
    void (*StructAddInt64)(RValue* object, const char* name, int64_t value);  // 90
    RValue* (*StructGetMember)(RValue* object, const char* name);         // 91
    int32_t (*StructMemberNames)(RValue* object, const char** names, int32_t* count);  // 92
    RValue* (*GetArgStruct)(RValue* args, int index);                     // 93
    // Slots 94 to 96 look up an option by extension name and option name, giving the result as a
    // value, as text or as a real.
    void (*OptionValue)(RValue* result, const char* extension, const char* option);  // 94
    const char* (*OptionValueText)(const char* extension, const char* option);  // 95
    double (*OptionValueReal)(const char* extension, const char* option);  // 96
    bool (*GetHeaderFlag)();                                              // 97
    int32_t (*ArrayLength)(const RValue* value);                          // 98
    const char* (*VersionText)(const char* extension);                    // 99
};
// Requiring 800 bytes means requiring 8-byte pointers: on a target with 4-byte pointers the table
// is 400 bytes, and this assertion stops the build.
static_assert(sizeof(VXRunnerInterface) == 800, "the runner interface table is 100 pointers");
// Each offset is its slot index times 8, checked at slots 31, 54 and 99.
static_assert(offsetof(VXRunnerInterface, reserved31) == 31 * 8 && offsetof(VXRunnerInterface, spareWord) == 54 * 8 &&
                  offsetof(VXRunnerInterface, VersionText) == 99 * 8,
              "runner interface slots keep their places");

// The initialise entry every library may export (its mangled name is looked
// up: the C++ function VXExtensionInitialise(const VXRunnerInterface*,
// unsigned long)).
constexpr const char* EXTENSION_INIT_SYMBOL = "_Z21VXExtensionInitialisePK17VXRunnerInterfacem";
// Passed as the initialise entry's second argument; it equals the size the first static_assert
// checks.
constexpr size_t EXTENSION_INTERFACE_SIZE = 800;

// Fills a zeroed table with the runner's slots.
void Extension_FillInterface(VXRunnerInterface* table);
