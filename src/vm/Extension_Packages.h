// Extension packages: what the EXTN chunk declares about the native extensions
// a game ships. A package lists files (native libraries or script files), the
// functions each file provides with their calling signature, and the
// package's options (values kept in base64).
//
// Invariants:
// - every text a package, file, function or option holds is its own copy
//   from the memory manager, freed by its destructor; a setter frees the old
//   copy first;
// - the package table may hold null entries (a package offset of 0); every
//   lookup skips them;
// - a function keeps at most 16 argument types; its argc keeps the declared
//   count even above 16, so the binder can refuse it;
// - EXTN_Load checks every offset, count and text against the file before it
//   reads it; a damaged chunk is a fatal load error, never a read outside the
//   file.
//
// Callers: the header pass of the loader (EXTN_Load, then the binder of
// Extension_Libraries.h), the function registry through its lookup hooks, the
// extension built-ins. Packages live until the next load or Extension_Reset.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// Argument and result types of an extension function.
constexpr int32_t EXTENSION_TYPE_TEXT = 1;
constexpr int32_t EXTENSION_TYPE_REAL = 2;
// Argument types a function keeps.
constexpr int32_t EXTENSION_MAX_ARGS = 16;
// The function kind that selects calling form 0 (every other kind: form 1).
constexpr int32_t EXTENSION_KIND_FORM0 = 12;
// Option kinds.
constexpr int32_t EXTENSION_OPTION_BOOL = 0;
constexpr int32_t EXTENSION_OPTION_REAL = 1;
constexpr int32_t EXTENSION_OPTION_TEXT = 2;
// The tool's own packages carry this tag; the binder skips their libraries.
constexpr const char* EXTENSION_RESERVED_TAG = "VexelGames";

class CExtensionPackage;

class CExtensionFunction {
public:
    CExtensionFunction();
    virtual ~CExtensionFunction();

    void SetName(const char* text);
    void SetExternalName(const char* text);
    // Stores beyond index 15 are dropped; reads beyond it give real (2).
    void SetArgType(int32_t index, int32_t type);
    int32_t ArgType(int32_t index) const;

    char* name = nullptr;
    char* externalName = nullptr;
    int32_t kind = 0;
    int32_t id = 0;
    int32_t argc = -1;
    int32_t argTypes[EXTENSION_MAX_ARGS];
    int32_t returnType = EXTENSION_TYPE_REAL;
    char* help = nullptr;
    CExtensionPackage* package = nullptr;
};

class CExtensionFile {
public:
    CExtensionFile() = default;
    virtual ~CExtensionFile();

    void SetName(const char* text);
    void SetInit(const char* text);
    void SetFinal(const char* text);
    // Shrinking deletes the surplus functions, growing appends fresh ones.
    void SetFunctionCount(int32_t count);
    int32_t FunctionCount() const { return functionCount; }
    CExtensionFunction* Function(int32_t index) const;

    char* name = nullptr;
    int32_t kind = 0;
    char* init = nullptr;
    char* final = nullptr;
    CExtensionFunction** functions = nullptr;
    int32_t functionCount = 0;
    int32_t functionCapacity = 0;
};

class CExtensionOption {
public:
    CExtensionOption() = default;
    virtual ~CExtensionOption();

    void SetName(const char* text);
    void SetValue(const char* text);

    char* name = nullptr;
    char* value = nullptr;  // base64
    int32_t kind = 0;
};

class CExtensionPackage {
public:
    // Draws one number from the runner's random generator for its tag.
    CExtensionPackage();
    virtual ~CExtensionPackage();

    void SetName(const char* text);
    void SetVersion(const char* text);
    void SetTag(const char* text);
    void SetExtra(const char* text);

    void SetFileCount(int32_t count);
    int32_t FileCount() const { return fileCount; }
    CExtensionFile* File(int32_t index) const;  // null outside 0..count-1
    void SetOptionCount(int32_t count);
    int32_t OptionCount() const { return optionCount; }
    CExtensionOption* Option(int32_t index) const;

    // First exact match over the files in order, their functions in order.
    CExtensionFunction* FunctionByName(const char* text) const;
    CExtensionFunction* FunctionById(int32_t functionId) const;
    CExtensionOption* OptionByName(const char* text) const;

    char* name = nullptr;
    char* version = nullptr;
    char* tag = nullptr;
    char* extra = nullptr;
    CExtensionFile** files = nullptr;
    int32_t fileCount = 0;
    int32_t fileCapacity = 0;
    CExtensionOption** options = nullptr;
    int32_t optionCount = 0;
    int32_t optionCapacity = 0;
};

// The package table.
extern int32_t g_ExtensionCount;
extern CExtensionPackage** g_ppExtensions;

// Reads the EXTN payload; image is the whole game data file the offsets count
// from. Replaces the packages of an earlier load. A damaged chunk is a fatal
// load error (CodeLoad_Fail): false when its exit seam returns.
bool EXTN_Load(const uint8_t* payload, uint32_t size, const uint8_t* image, size_t imageSize);

// Frees the packages and everything the binder made (records stay bound to
// their libraries, which are never closed here).
void Extension_Reset();

// The package at a table index, null for an empty slot or outside the table.
CExtensionPackage* Extension_Package(int32_t index);
// Id of the first function of that name whose id is not negative; -1.
int32_t Extension_FindFunctionId(const char* name);
// argc of the first function with that id whose argc is not negative; -100.
int32_t Extension_GetArgCount(int32_t id);
// Table index of the first package of exactly that name; -1.
int32_t Extension_FindPackage(const char* name);
// Name of the first function with that id whose name is not empty; null.
const char* Extension_FunctionNameById(int32_t id);
