/*
 * Reads the EXTN chunk into an owned tree of packages, each holding files (which hold functions)
 * and options, and keeps it in the global package table. EXTN_Load first calls Extension_Reset,
 * then follows each package offset through the checked Reader into ReadPackage, ReadFile,
 * ReadFunction and ReadOption. Each Reader step stops once any read has failed, so the first bad
 * offset ends the load and the partly built table is freed again. Extension_Reset clears the
 * bindings before it frees the packages. The lookups at the end scan every package, file and
 * function in table order and return the first match.
 */
#include "vm/Extension_Packages.h"

#include <cstdio>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "foundation/Support_Random.h"
#include "vm/Code_Load.h"
#include "vm/Extension_Libraries.h"

// Number of slots in g_ppExtensions, counting slots whose offset was 0 and which hold no package.
int32_t g_ExtensionCount = 0;
CExtensionPackage** g_ppExtensions = nullptr;

namespace {

// Replaces *slot with a private copy of text (null stays null).
void SetText(char** slot, const char* text)
{
    // Frees the old copy first, so each setter call replaces the text rather than leaking it.
    if (*slot != nullptr)
        KILN_FREE(*slot);
    *slot = nullptr;
    if (text != nullptr) {
        // n + 1 bytes are copied so the terminating zero comes along.
        const size_t n = strlen(text);
        *slot = static_cast<char*>(KILN_ALLOC(n + 1, false));
        memcpy(*slot, text, n + 1);
    }
}

void FreeText(char** slot)
{
    if (*slot != nullptr)
        KILN_FREE(*slot);
    *slot = nullptr;
}

// Resizes an owning array of T*: surplus objects are deleted, new slots get
// fresh objects.
template <typename T>
void SetCount(T*** items, int32_t* count, int32_t* capacity, int32_t wanted)
{
    // A negative count is treated as 0, which makes SetCount(…, 0) empty the array.
    if (wanted < 0)
        wanted = 0;
    // Shrinking deletes the surplus objects but keeps the array and its capacity.
    for (int32_t i = wanted; i < *count; ++i) {
        delete (*items)[i];
        (*items)[i] = nullptr;
    }
    if (wanted > *capacity) {
        // Growth goes to exactly the wanted size, not a doubled one. For example, count 2,
        // capacity 2 and wanted 5 gives a 5-slot array with the first 2 pointers copied and 3 new
        // objects.
        T** grown = static_cast<T**>(KILN_ALLOC(sizeof(T*) * size_t(wanted), true));
        if (*items != nullptr) {
            memcpy(grown, *items, sizeof(T*) * size_t(*count));
            KILN_FREE(*items);
        }
        *items = grown;
        *capacity = wanted;
    }
    // Every slot below the count therefore always holds an object, which is why the package
    // lookups index files and functions without null checks.
    for (int32_t i = *count; i < wanted; ++i)
        (*items)[i] = new T();
    *count = wanted;
}

template <typename T>
void FreeAll(T*** items, int32_t* count, int32_t* capacity)
{
    // Deletes every object through the shrink path before the array itself is released.
    SetCount(items, count, capacity, 0);
    if (*items != nullptr)
        KILN_FREE(*items);
    *items = nullptr;
    *capacity = 0;
}

void FreePackages()
{
    // Deleting an empty slot is harmless, so slots skipped for a zero offset need no check here.
    for (int32_t i = 0; i < g_ExtensionCount; ++i)
        delete g_ppExtensions[i];
    if (g_ppExtensions != nullptr)
        KILN_FREE(g_ppExtensions);
    g_ppExtensions = nullptr;
    // Count and pointer are cleared together, so the lookups see an empty table after a reset.
    g_ExtensionCount = 0;
}

// ---- the checked reader ---------------------------------------------------------------------

struct Reader {
    // Start of the whole file image. Offsets in the chunk are file offsets, not chunk offsets.
    const uint8_t* image;
    size_t size;
    // Sticky: once false, every later Word, Span and Text call returns at once without another
    // failure message.
    bool ok = true;

    // The word at a file offset; marks the read failed when it does not fit.
    uint32_t Word(size_t at, const char* what)
    {
        if (!ok)
            return 0;
        // Tested as size - at so a huge offset cannot overflow. For example, size 100 and at 98
        // leave 2 bytes, which is fewer than 4, so the read fails.
        if (at > size || size - at < 4) {
            ok = CodeLoad_Fail("The EXTN chunk's %s at file offset %zu lies outside the file", what, at);
            return 0;
        }
        return Bytes_LoadU32(image + at);
    }
    // A record of n words starting at a file offset must lie in the file.
    bool Span(size_t at, uint64_t words, const char* what)
    {
        if (!ok)
            return false;
        // Dividing the room left, instead of multiplying words by 4, keeps a huge 64-bit count
        // from overflowing. For example, 40 bytes left allow at most 10 words.
        if (at > size || (size - at) / 4 < words) {
            ok = CodeLoad_Fail("The EXTN chunk's %s at file offset %zu runs past the end of the file", what, at);
            return false;
        }
        return true;
    }
    // The text at a file offset (null for 0).
    const char* Text(size_t at, const char* what)
    {
        const uint32_t offset = Word(at, what);
        // An offset of 0 means no text and yields null without touching the file.
        if (!ok || offset == 0)
            return nullptr;
        // CodeLoad_FileText resolves the offset against the whole image and reports through good
        // when it does not lie inside the file.
        CodeLoadFile file;
        file.data = const_cast<uint8_t*>(image);
        file.size = size;
        bool good = true;
        const char* text = CodeLoad_FileText(file, offset, &good);
        if (!good) {
            ok = CodeLoad_Fail("The EXTN chunk's %s (file offset %u) does not lie inside the file", what, offset);
            return nullptr;
        }
        return text;
    }
};

bool ReadFunction(Reader& r, size_t at, CExtensionFunction* f)
{
    // The six words are: name, id, kind, result type, symbol, and argument count; the argument
    // types follow.
    if (!r.Span(at, 6, "function record"))
        return false;
    f->SetName(r.Text(at, "function name"));
    f->id = static_cast<int32_t>(r.Word(at + 4, "function id"));
    f->kind = static_cast<int32_t>(r.Word(at + 8, "function kind"));
    f->returnType = static_cast<int32_t>(r.Word(at + 12, "function result type"));
    f->SetExternalName(r.Text(at + 16, "function symbol"));
    const uint32_t argc = r.Word(at + 20, "argument count");
    // The span check covers all argc type words, even those past EXTENSION_MAX_ARGS.
    if (!r.Span(at + 24, argc, "argument types"))
        return false;
    // argc keeps the declared count even when it exceeds EXTENSION_MAX_ARGS, while only the first
    // EXTENSION_MAX_ARGS types are stored.
    f->argc = static_cast<int32_t>(argc);
    for (uint32_t i = 0; i < argc && i < uint32_t(EXTENSION_MAX_ARGS); ++i)
        f->SetArgType(static_cast<int32_t>(i), static_cast<int32_t>(r.Word(at + 24 + 4 * size_t(i), "argument type")));
    return r.ok;
}

bool ReadFile(Reader& r, size_t at, CExtensionFile* file)
{
    // The five words are: name, final function, init function, kind, and function count; the
    // function offsets follow.
    if (!r.Span(at, 5, "file record"))
        return false;
    file->SetName(r.Text(at, "file name"));
    file->SetFinal(r.Text(at + 4, "final function name"));
    file->SetInit(r.Text(at + 8, "init function name"));
    file->kind = static_cast<int32_t>(r.Word(at + 12, "file kind"));
    const uint32_t count = r.Word(at + 16, "function count");
    if (!r.Span(at + 20, count, "function offsets"))
        return false;
    file->SetFunctionCount(static_cast<int32_t>(count));
    // Stops at the first failed read, leaving the remaining functions at their defaults.
    for (uint32_t i = 0; i < count && r.ok; ++i)
        ReadFunction(r, r.Word(at + 20 + 4 * size_t(i), "function offset"), file->Function(static_cast<int32_t>(i)));
    return r.ok;
}

bool ReadOption(Reader& r, size_t at, CExtensionOption* option)
{
    // The three words are: name, value, and kind.
    if (!r.Span(at, 3, "option record"))
        return false;
    option->SetName(r.Text(at, "option name"));
    option->SetValue(r.Text(at + 4, "option value"));
    option->kind = static_cast<int32_t>(r.Word(at + 8, "option kind"));
    return r.ok;
}

bool ReadPackage(Reader& r, size_t at, CExtensionPackage* p)
{
    // The six words are: tag, name, version, text, file list offset, and option list offset. Each
    // list is a count word followed by that many offsets.
    if (!r.Span(at, 6, "package record"))
        return false;
    // Replaces the random default tag. An offset of 0 leaves the tag null.
    p->SetTag(r.Text(at, "package tag"));
    p->SetName(r.Text(at + 4, "package name"));
    p->SetVersion(r.Text(at + 8, "package version"));
    p->SetExtra(r.Text(at + 12, "package text"));

    const size_t fileList = r.Word(at + 16, "file list offset");
    const uint32_t fileCount = r.Word(fileList, "file count");
    if (!r.Span(fileList + 4, fileCount, "file offsets"))
        return false;
    p->SetFileCount(static_cast<int32_t>(fileCount));
    for (uint32_t i = 0; i < fileCount && r.ok; ++i) {
        const uint32_t offset = r.Word(fileList + 4 + 4 * size_t(i), "file offset");
        // A zero offset keeps the fresh default file that SetFileCount created for that slot.
        if (offset != 0)
            ReadFile(r, offset, p->File(static_cast<int32_t>(i)));
    }

    const size_t optionList = r.Word(at + 20, "option list offset");
    const uint32_t optionCount = r.Word(optionList, "option count");
    if (!r.Span(optionList + 4, optionCount, "option offsets"))
        return false;
    p->SetOptionCount(static_cast<int32_t>(optionCount));
    for (uint32_t i = 0; i < optionCount && r.ok; ++i) {
        const uint32_t offset = r.Word(optionList + 4 + 4 * size_t(i), "option offset");
        // As with files, a zero offset leaves a default option in the slot.
        if (offset != 0)
            ReadOption(r, offset, p->Option(static_cast<int32_t>(i)));
    }
    return r.ok;
}

} // namespace

// ---- functions ------------------------------------------------------------------------------

CExtensionFunction::CExtensionFunction()
{
    // Every argument defaults to the real type, so unset or unread types read as real.
    for (int32_t& t : argTypes)
        t = EXTENSION_TYPE_REAL;
}

CExtensionFunction::~CExtensionFunction()
{
    FreeText(&name);
    FreeText(&externalName);
    FreeText(&help);
}

void CExtensionFunction::SetName(const char* text) { SetText(&name, text); }
void CExtensionFunction::SetExternalName(const char* text) { SetText(&externalName, text); }

void CExtensionFunction::SetArgType(int32_t index, int32_t type)
{
    if (index >= 0 && index < EXTENSION_MAX_ARGS)
        argTypes[index] = type;
}

int32_t CExtensionFunction::ArgType(int32_t index) const
{
    // Indexes outside the table answer real rather than failing.
    return (index >= 0 && index < EXTENSION_MAX_ARGS) ? argTypes[index] : EXTENSION_TYPE_REAL;
}

// ---- files ----------------------------------------------------------------------------------

CExtensionFile::~CExtensionFile()
{
    FreeText(&name);
    FreeText(&init);
    FreeText(&final);
    FreeAll(&functions, &functionCount, &functionCapacity);
}

void CExtensionFile::SetName(const char* text) { SetText(&name, text); }
void CExtensionFile::SetInit(const char* text) { SetText(&init, text); }
void CExtensionFile::SetFinal(const char* text) { SetText(&final, text); }

void CExtensionFile::SetFunctionCount(int32_t count)
{
    SetCount(&functions, &functionCount, &functionCapacity, count);
}

CExtensionFunction* CExtensionFile::Function(int32_t index) const
{
    return (index >= 0 && index < functionCount) ? functions[index] : nullptr;
}

// ---- options --------------------------------------------------------------------------------

CExtensionOption::~CExtensionOption()
{
    FreeText(&name);
    FreeText(&value);
}

void CExtensionOption::SetName(const char* text) { SetText(&name, text); }
void CExtensionOption::SetValue(const char* text) { SetText(&value, text); }

// ---- packages -------------------------------------------------------------------------------

CExtensionPackage::CExtensionPackage()
{
    char text[32];
    // Gives each package a default tag of the form "temp" followed by a number from
    // Random_Int(999), used until ReadPackage sets the real one.
    snprintf(text, sizeof text, "temp%d", static_cast<int>(Random_Int(999)));
    SetTag(text);
}

CExtensionPackage::~CExtensionPackage()
{
    FreeText(&name);
    FreeText(&version);
    FreeText(&tag);
    FreeText(&extra);
    FreeAll(&files, &fileCount, &fileCapacity);
    FreeAll(&options, &optionCount, &optionCapacity);
}

void CExtensionPackage::SetName(const char* text) { SetText(&name, text); }
void CExtensionPackage::SetVersion(const char* text) { SetText(&version, text); }
void CExtensionPackage::SetTag(const char* text) { SetText(&tag, text); }
void CExtensionPackage::SetExtra(const char* text) { SetText(&extra, text); }

void CExtensionPackage::SetFileCount(int32_t count) { SetCount(&files, &fileCount, &fileCapacity, count); }
void CExtensionPackage::SetOptionCount(int32_t count) { SetCount(&options, &optionCount, &optionCapacity, count); }

CExtensionFile* CExtensionPackage::File(int32_t index) const
{
    return (index >= 0 && index < fileCount) ? files[index] : nullptr;
}

CExtensionOption* CExtensionPackage::Option(int32_t index) const
{
    return (index >= 0 && index < optionCount) ? options[index] : nullptr;
}

CExtensionFunction* CExtensionPackage::FunctionByName(const char* text) const
{
    if (text == nullptr)
        return nullptr;
    for (int32_t i = 0; i < fileCount; ++i)
        for (int32_t j = 0; j < files[i]->functionCount; ++j) {
            CExtensionFunction* f = files[i]->functions[j];
            // Files and functions are searched in order, and the first function of that name wins.
            if (f->name != nullptr && strcmp(f->name, text) == 0)
                return f;
        }
    return nullptr;
}

CExtensionFunction* CExtensionPackage::FunctionById(int32_t functionId) const
{
    for (int32_t i = 0; i < fileCount; ++i)
        for (int32_t j = 0; j < files[i]->functionCount; ++j)
            if (files[i]->functions[j]->id == functionId)
                return files[i]->functions[j];
    return nullptr;
}

CExtensionOption* CExtensionPackage::OptionByName(const char* text) const
{
    if (text == nullptr)
        return nullptr;
    for (int32_t i = 0; i < optionCount; ++i)
        if (options[i]->name != nullptr && strcmp(options[i]->name, text) == 0)
            return options[i];
    return nullptr;
}

// ---- the table ------------------------------------------------------------------------------

bool EXTN_Load(const uint8_t* payload, uint32_t size, const uint8_t* image, size_t imageSize)
{
    // Any earlier table and its bindings go first, so a second load never mixes packages.
    Extension_Reset();
    if (size < 4)
        return CodeLoad_Fail("The EXTN chunk of %u bytes has no package count", size);
    const uint32_t count = Bytes_LoadU32(payload);
    // Each package needs a 4-byte offset after the count word. For example, a 12-byte chunk allows
    // at most 2 packages.
    if (count > (size - 4) / 4)
        return CodeLoad_Fail("The EXTN chunk of %u bytes cannot hold the offsets of %u packages", size, count);
    // One slot more than the count is allocated.
    g_ppExtensions = static_cast<CExtensionPackage**>(KILN_ALLOC(sizeof(CExtensionPackage*) * (count + 1), true));
    // Set before reading so that a failure part way can be undone by Extension_Reset freeing every
    // package built so far.
    g_ExtensionCount = static_cast<int32_t>(count);
    Reader r{image, imageSize};
    for (uint32_t i = 0; i < count && r.ok; ++i) {
        const uint32_t offset = Bytes_LoadU32(payload + 4 + 4 * size_t(i));
        if (offset == 0)
            continue;
        g_ppExtensions[i] = new CExtensionPackage();
        // A failure is recorded in r.ok, which ends the loop.
        ReadPackage(r, offset, g_ppExtensions[i]);
    }
    if (!r.ok) {
        // A failed load leaves no packages and no bindings behind.
        Extension_Reset();
        return false;
    }
    return true;
}

void Extension_Reset()
{
    // The bindings go before the packages they were made from are deleted.
    Extension_ResetBindings();
    FreePackages();
}

CExtensionPackage* Extension_Package(int32_t index)
{
    return (index >= 0 && index < g_ExtensionCount) ? g_ppExtensions[index] : nullptr;
}

int32_t Extension_FindFunctionId(const char* name)
{
    if (name == nullptr)
        return -1;
    for (int32_t i = 0; i < g_ExtensionCount; ++i) {
        const CExtensionPackage* p = g_ppExtensions[i];
        if (p == nullptr)
            continue;
        for (int32_t f = 0; f < p->fileCount; ++f)
            for (int32_t k = 0; k < p->files[f]->functionCount; ++k) {
                const CExtensionFunction* fn = p->files[f]->functions[k];
                // Functions with a negative id are passed over, so a name only they carry gives
                // -1.
                if (fn->name != nullptr && strcmp(fn->name, name) == 0 && fn->id >= 0)
                    return fn->id;
            }
    }
    return -1;
}

int32_t Extension_GetArgCount(int32_t id)
{
    for (int32_t i = 0; i < g_ExtensionCount; ++i) {
        const CExtensionPackage* p = g_ppExtensions[i];
        if (p == nullptr)
            continue;
        for (int32_t f = 0; f < p->fileCount; ++f)
            for (int32_t k = 0; k < p->files[f]->functionCount; ++k) {
                const CExtensionFunction* fn = p->files[f]->functions[k];
                if (fn->id == id && fn->argc >= 0)
                    return fn->argc;
            }
    }
    // -100 means no function with this id has a non-negative argument count, which is different
    // from any real count.
    return -100;
}

int32_t Extension_FindPackage(const char* name)
{
    if (name == nullptr)
        return -1;
    for (int32_t i = 0; i < g_ExtensionCount; ++i)
        if (g_ppExtensions[i] != nullptr && g_ppExtensions[i]->name != nullptr &&
            strcmp(g_ppExtensions[i]->name, name) == 0)
            return i;
    return -1;
}

const char* Extension_FunctionNameById(int32_t id)
{
    for (int32_t i = 0; i < g_ExtensionCount; ++i) {
        const CExtensionPackage* p = g_ppExtensions[i];
        if (p == nullptr)
            continue;
        for (int32_t f = 0; f < p->fileCount; ++f)
            for (int32_t k = 0; k < p->files[f]->functionCount; ++k) {
                const CExtensionFunction* fn = p->files[f]->functions[k];
                // An empty name is skipped in favour of a later function with the same id.
                if (fn->id == id && fn->name != nullptr && fn->name[0] != '\0')
                    return fn->name;
            }
    }
    return nullptr;
}
