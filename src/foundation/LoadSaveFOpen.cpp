/*
 * Opens game files as in-memory handles. OpenFileHandle and OpenFileHandleConfined read the old
 * bytes when the mode needs them, and HandleOver wraps those bytes in a buffer from the installed
 * factory and marks write, append and update handles for saving. Reads, seeks and writes work only
 * on that buffer and its position. CloseFileHandle writes the buffer's used bytes under the saved
 * name, through the confined writer when the handle is confined, and then releases everything. No
 * handle opens until FileHandle_SetBufferFactory has run.
 */
#include "foundation/LoadSaveFOpen.h"

#include <cstring>

#include "foundation/LoadSave.h"
#include "foundation/LoadSave_Confined.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Various.h"

namespace {

// Null until FileHandle_SetBufferFactory runs; until then every open fails in MakeBuffer.
FileBufferFactory g_BufferFactory = nullptr;

IFileBuffer* MakeBuffer(const void* bytes, int64_t size)
{
    if (g_BufferFactory == nullptr) {
        g_pConsole->Output("File handles: no byte buffer support installed\n");
        return nullptr;
    }
    return g_BufferFactory(bytes, size);
}

bool IsBlank(uint8_t c)
{
    // The white space of the "C" locale, whatever the process locale is.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsNumberChar(uint8_t c)
{
    // Every character strtod may take: digits, signs, the point, exponent and
    // hexadecimal letters, "inf" and "nan".
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '+' || c == '-';
}

}  // namespace

void FileHandle_SetBufferFactory(FileBufferFactory factory)
{
    g_BufferFactory = factory;
}

namespace {

// The handle over data (taken over, KILN_FREE; null when no area had the
// file) for the mode.
FileHandle* HandleOver(uint8_t* data, int64_t size, const char* name, const char* mode)
{
    const bool text = strchr(mode, 't') != nullptr;
    const bool read = strchr(mode, 'r') != nullptr;
    const bool write = strchr(mode, 'w') != nullptr;
    const bool append = strchr(mode, 'a') != nullptr;
    const bool update = strchr(mode, '+') != nullptr;

    FileHandle* handle = nullptr;
    bool found = false;
    if ((read || append) && data != nullptr) {
        IFileBuffer* buffer = MakeBuffer(data, size);
        // The factory holds its own copy of the bytes, so the read block is released at once.
        KILN_FREE(data);
        data = nullptr;
        if (buffer == nullptr)
            return nullptr;
        handle = new FileHandle;
        handle->buffer = buffer;
        found = true;
        const uint8_t* bytes = buffer->Data();
        // Needs at least 3 bytes. The mark is skipped by moving the position only, so the bytes
        // stay in the buffer and an update save writes them back.
        if (text && size > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
            buffer->SetPosition(3);
    }
    KILN_FREE(data);
    if (append || update || write) {
        // A plain "w", or an append or update of a file no area had, starts from an empty buffer.
        if (handle == nullptr) {
            IFileBuffer* buffer = MakeBuffer(nullptr, 0);
            if (buffer == nullptr)
                return nullptr;
            handle = new FileHandle;
            handle->buffer = buffer;
        } else if (append && found) {
            // Appending starts after the existing bytes.
            handle->buffer->SetPosition(handle->buffer->Size());
        }
        IFileBuffer* buffer = handle->buffer;
        const int64_t size = buffer->Size();
        const int64_t position = buffer->Position();
        const int64_t used = buffer->UsedSize();
        // The used size becomes the larger of position and used size, capped at the size. Example:
        // an "r+" text file of 50 bytes with a mark has position 3 and used 50, so the close still
        // saves all 50.
        const int64_t atLeast = position > used ? position : used;
        buffer->SetUsedSize(atLeast < size ? atLeast : size);
        // Read-only handles keep no name, so CloseFileHandle saves nothing for them.
        handle->saveName = MemoryManager_StrDup(name);
        handle->write = 1;
    }
    if (handle != nullptr)
        handle->textMode = text ? 1 : 0;
    return handle;
}

bool WantsOldBytes(const char* mode)
{
    return strchr(mode, 'r') != nullptr || strchr(mode, 'a') != nullptr;
}

}  // namespace

FileHandle* OpenFileHandle(const char* name, const char* mode)
{
    if (name == nullptr || mode == nullptr)
        return nullptr;
    int64_t size = 0;
    uint8_t* data = nullptr;
    // Only "r" and "a" read old bytes; a "w" open starts empty and replaces the file at close.
    if (WantsOldBytes(mode)) {
        data = Bundle_ReadFile(name, &size);
        if (data == nullptr)
            data = SaveArea_ReadFile(name, &size);
    }
    return HandleOver(data, size, name, mode);
}

FileHandle* OpenFileHandleConfined(const char* name, const char* mode)
{
    if (name == nullptr || mode == nullptr)
        return nullptr;
    char relative[kMappedPathSize];
    // The name must be one the player picked or have a relative form in the save area; relative is
    // only the target that this check fills.
    if (!Confined_IsPicked(name) && !Confined_Relative(name, relative))
        return nullptr;
    int64_t size = 0;
    uint8_t* data = WantsOldBytes(mode) ? Confined_ReadGameFile(name, &size) : nullptr;
    FileHandle* handle = HandleOver(data, size, name, mode);
    if (handle != nullptr)
        handle->confined = 1;
    return handle;
}

FileHandle* OpenFileHandleOnBytes(const void* bytes, int64_t size)
{
    if (size < 0 || (bytes == nullptr && size > 0))
        return nullptr;
    // The one extra byte keeps the allocation non-empty when the size is 0.
    auto* data = static_cast<uint8_t*>(KILN_ALLOC(static_cast<size_t>(size) + 1, false));
    if (size > 0)
        memcpy(data, bytes, static_cast<size_t>(size));
    // Mode "r" sets no save name, so these bytes are never written anywhere.
    return HandleOver(data, size, "", "r");
}

bool CloseFileHandle(FileHandle* handle)
{
    if (handle == nullptr)
        return false;
    bool ok = true;
    // Only write handles with a name and a buffer save, and the used size bounds what is written.
    if (handle->write && handle->saveName != nullptr && handle->buffer != nullptr)
        ok = handle->confined ? Confined_WriteFile(handle->saveName, handle->buffer->Data(), handle->buffer->UsedSize())
                              : handle->buffer->Save(handle->saveName, 0, handle->buffer->UsedSize());
    // Released whether or not the save succeeded.
    KILN_FREE(handle->saveName);
    delete handle->buffer;
    delete handle;
    return ok;
}

int64_t TellFileHandle(FileHandle* handle)
{
    return handle->buffer->Position();
}

int64_t SeekFileHandle(FileHandle* handle, int64_t offset, int whence)
{
    IFileBuffer* buffer = handle->buffer;
    int64_t base;
    switch (whence) {
    case 0: base = 0; break;
    case 1: base = buffer->Position(); break;
    // Relative to Size, not UsedSize.
    case 2: base = buffer->Size(); break;
    default: return buffer->Position();
    }
    const int64_t size = buffer->Size();
    int64_t position;
    // A sum that overflows lands at 0 for a negative offset and at the end otherwise, and the
    // result is then clamped. Example: size 100, whence 2, offset -150 gives -50, clamped to 0.
    if (__builtin_add_overflow(base, offset, &position))
        position = offset < 0 ? 0 : size;
    if (position < 0)
        position = 0;
    if (position > size)
        position = size;
    buffer->SetPosition(position);
    return position;
}

bool FileHandleAtEof(FileHandle* handle)
{
    return handle->buffer->Position() >= handle->buffer->Size();
}

bool FileHandleAtEoln(FileHandle* handle)
{
    IFileBuffer* buffer = handle->buffer;
    const int64_t position = buffer->Position();
    if (position >= buffer->Size())
        return true;
    const uint8_t c = buffer->Data()[position];
    return c == '\r' || c == '\n';
}

int ReadFileHandleChar(FileHandle* handle)
{
    IFileBuffer* buffer = handle->buffer;
    const int64_t position = buffer->Position();
    int result = -1;
    if (position >= 0 && position < buffer->Size())
        result = static_cast<signed char>(buffer->Data()[position]);
    buffer->SetPosition(position + 1);
    return result;
}

int64_t ReadFileHandleReal(FileHandle* handle, double* value)
{
    IFileBuffer* buffer = handle->buffer;
    const uint8_t* data = buffer->Data();
    const int64_t size = buffer->Size();
    int64_t position = buffer->Position();
    // A negative position reads from 0, and the returned count starts there.
    if (position < 0)
        position = 0;
    const int64_t start = position;
    while (position < size && IsBlank(data[position]))
        ++position;

    // The buffer has no NUL after its bytes: the candidate characters are
    // copied out first, so the conversion cannot read past them.
    int64_t run = 0;
    // The run can take more than a number, such as a trailing word; the conversion stops where the
    // number ends, and consumed counts only that part.
    while (position + run < size && IsNumberChar(data[position + run]))
        ++run;
    char local[128];
    // Runs under 128 characters use the stack; longer ones use a heap block that is freed right
    // after the conversion.
    char* copy = run < static_cast<int64_t>(sizeof(local)) ? local
                                                          : static_cast<char*>(KILN_ALLOC(static_cast<size_t>(run) + 1, false));
    memcpy(copy, data + position, static_cast<size_t>(run));
    copy[run] = '\0';
    char* end = copy;
    const double result = StrToDoubleC(copy, &end);
    const int64_t consumed = end - copy;
    if (copy != local)
        KILN_FREE(copy);

    if (value != nullptr)
        *value = consumed > 0 ? result : 0.0;
    position += consumed;
    buffer->SetPosition(position);
    return position - start;
}

int64_t ReadFileHandleBytes(FileHandle* handle, void* memory, int64_t n)
{
    IFileBuffer* buffer = handle->buffer;
    const int64_t available = buffer->Size() - buffer->Position();
    // Reads are capped at the bytes left. The result is 0 for a non-positive count, at or past the
    // end, or for null memory.
    if (n <= 0 || available <= 0 || memory == nullptr)
        return 0;
    return buffer->ReadBlock(memory, n < available ? n : available);
}

int64_t WriteFileHandleBytes(FileHandle* handle, const void* memory, int64_t n)
{
    if (n <= 0 || memory == nullptr)
        return 0;
    // The buffer grows on write, so writes are not capped by the current size.
    return handle->buffer->WriteBlock(memory, n);
}

int64_t WriteFileHandleText(FileHandle* handle, const char* text)
{
    if (text == nullptr)
        return 0;
    const size_t length = strlen(text);
    if (length == 0)
        return 0;
    size_t bare = 0;
    // The first pass counts the bare line feeds, so the expanded copy is allocated once at length
    // + bare bytes.
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            ++bare;
    }
    if (bare == 0)
        return handle->buffer->WriteBlock(text, static_cast<int64_t>(length));
    char* expanded = static_cast<char*>(KILN_ALLOC(length + bare, false));
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            expanded[n++] = '\r';
        expanded[n++] = text[i];
    }
    // Example: "a\nb\r\n" has one bare feed and is written as the 6 bytes "a\r\nb\r\n"; the return
    // includes the added carriage returns. Text mode is not checked here, so every handle gets CR
    // LF.
    const int64_t written = handle->buffer->WriteBlock(expanded, static_cast<int64_t>(n));
    KILN_FREE(expanded);
    return written;
}
