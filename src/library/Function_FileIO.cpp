// The text- and binary-file built-ins: two tables of 31 numbered slots over
// the foundation's file handles, every name through the confined access
// (LoadSave_Confined.h). Writes reach the disk when a handle closes; the
// game's end closes, and so saves, whatever is still open.
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/LoadSaveFOpen.h"
#include "foundation/LoadSave_Confined.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "library/Function_File.h"
#include "library/Function_Math_Text.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"

using library_text::SetResultText;

namespace {

// Slot 0 is skipped, so 0 and the failure result -1 never name an open file. At most 31 text files
// and 31 binary files can be open at once.
constexpr int kFileSlots = 32;  // handles 1..31; slot 0 is never used

struct BinarySlot {
    char* name = nullptr;   // owned copy of the name it was opened with
    // Only modes 0 and 1 are told apart when opening. Mode 1 makes file_bin_read_byte fail, and
    // mode 0 makes file_bin_write_byte do nothing.
    int32_t mode = 0;       // 0 read, 1 write, 2 read and write
    FileHandle* handle = nullptr;
    bool inUse = false;
};

// The state marks whether the slot is free and also which built-ins TextIn lets use it. A slot
// opened for reading fails the writing checks, and the other way round.
enum TextState : int32_t { kTextFree = 0, kTextRead = 1, kTextWrite = 2 };

struct TextSlot {
    char* name = nullptr;   // owned; "FileFromString" for a text opened from a string
    FileHandle* handle = nullptr;
    int32_t state = kTextFree;
};

// Both tables start zeroed, so every slot begins free.
BinarySlot g_Binary[kFileSlots];
TextSlot g_Text[kFileSlots];

constexpr const char* kTooMany = "Cannot open another file (maximum exceeded).";

template <typename Slot, typename Free>
int FreeSlot(Slot (&slots)[kFileSlots], Free isFree)
{
    // The scan returns the lowest free handle, so a closed handle's number is reused by the next
    // open. Slot 0 is never returned.
    for (int i = 1; i < kFileSlots; ++i)
        if (isFree(slots[i]))
            return i;
    // When all 31 slots are taken, the runtime error is raised and -1 is returned, and every
    // caller still checks for -1 before opening anything.
    RaiseRuntimeError("%s", kTooMany);
    return -1;
}

int HandleArg(const RValue& v)
{
    return ValueToInt32(v);
}

bool InRange(int file) { return file >= 1 && file < kFileSlots; }

// The open binary slot of the handle, or null after raising the error.
BinarySlot* OpenBinary(const RValue& v, const char* error)
{
    const int file = HandleArg(v);
    // A number outside 1..31 and a slot that is not in use both raise the caller's message, so a
    // handle that was already closed is refused.
    if (!InRange(file) || !g_Binary[file].inUse) {
        RaiseRuntimeError("%s", error);
        return nullptr;
    }
    return &g_Binary[file];
}

void CloseBinary(BinarySlot& slot)
{
    CloseFileHandle(slot.handle);
    KILN_FREE(slot.name);
    // Resetting the slot clears inUse and the pointers, which makes the slot free for FreeSlot and
    // prevents a second close from freeing the name twice.
    slot = BinarySlot{};
}

void CloseText(TextSlot& slot)
{
    CloseFileHandle(slot.handle);
    KILN_FREE(slot.name);
    slot = TextSlot{};
}

// The text slot of the handle in the state, or null after raising.
TextSlot* TextIn(const RValue& v, int32_t state)
{
    const int file = HandleArg(v);
    // The state must match exactly, so a free slot, or a slot in the other state, raises the
    // message for the state that was asked for.
    if (!InRange(file) || g_Text[file].state != state) {
        RaiseRuntimeError("%s", state == kTextRead ? "File is not opened for reading." : "File not opened for writing.");
        return nullptr;
    }
    return &g_Text[file];
}

void FailedText(const char* name)
{
    g_pConsole->Output("ERROR!!! :: Failed to open file: %s\n", name);
}

// Opens a text slot over the name in the mode; the handle, or -1.
int OpenText(const char* name, const char* mode, int32_t state)
{
    // The slot is found before the file is opened, so when the table is full no file handle is
    // created.
    const int slot = FreeSlot(g_Text, [](const TextSlot& s) { return s.state == kTextFree; });
    if (slot < 0)
        return -1;
    FileHandle* handle = OpenFileHandleConfined(name, mode);
    if (handle == nullptr) {
        FailedText(name);
        return -1;
    }
    // The slot owns this copy of the name, and CloseText frees it.
    g_Text[slot] = TextSlot{MemoryManager_StrDup(name), handle, state};
    return slot;
}

// Text from the position: up to the next line break, which stays unread
// (file_text_read_string), or up to and including the next line feed
// (file_text_readln). The end is asked of the handle, so a byte 0xFF is a
// byte, not the end.
std::string ReadText(FileHandle* handle, bool wholeLine)
{
    std::string text;
    while (!FileHandleAtEof(handle)) {
        const int c = ReadFileHandleChar(handle);
        // With "ab\ncd", file_text_read_string reads a and b, reads the line feed, steps back one
        // byte and returns "ab". A second call then returns "" because it meets the same line
        // feed. file_text_readln would instead return "ab\n", and for "ab\r\n" it returns
        // "ab\r\n", because a carriage return does not stop it.
        if (!wholeLine && (c == '\r' || c == '\n')) {
            SeekFileHandle(handle, -1, 1);
            break;
        }
        text.push_back(static_cast<char>(c));
        if (c == '\n')
            break;
    }
    return text;
}

} // namespace

void CloseFilesAtGameEnd()
{
    for (int i = 1; i < kFileSlots; ++i) {
        // Slots 1..31 of both tables are closed, and the close saves files opened for writing.
        if (g_Binary[i].inUse)
            CloseBinary(g_Binary[i]);
        if (g_Text[i].state != kTextFree)
            CloseText(g_Text[i]);
    }
}

// ---- binary files -------------------------------------------------------------------------------

void F_FileBinOpen(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // -1 is the result for every failure, both a full table and a file that cannot be opened.
    SetResultReal(result, -1);
    const std::string name = ValueToStdString(args[0]);
    const int32_t mode = ValueToInt32(args[1]);
    const int slot = FreeSlot(g_Binary, [](const BinarySlot& s) { return !s.inUse; });
    if (slot < 0)
        return;
    // Mode 0 maps to "rb" and mode 1 to "wb", which truncates. Any other value maps to "rw", and
    // the slot keeps that value as its mode.
    FileHandle* handle = OpenFileHandleConfined(name.c_str(), mode == 0 ? "rb" : mode == 1 ? "wb" : "rw");
    if (handle == nullptr) {
        g_pConsole->Output("Error opening binary file %s\n", name.c_str());
        return;
    }
    g_Binary[slot] = BinarySlot{MemoryManager_StrDup(name.c_str()), mode, handle, true};
    SetResultReal(result, slot);
}

void F_FileBinRewrite(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    BinarySlot* slot = OpenBinary(args[0], "Trying to rewrite unopened file.");
    if (slot == nullptr)
        return;
    // The old handle is closed and the same name is reopened with "wb+", which empties the file.
    // The mode becomes 1, so reading bytes is refused from now on.
    CloseFileHandle(slot->handle);
    slot->handle = OpenFileHandleConfined(slot->name, "wb+");
    slot->mode = 1;
    if (slot->handle == nullptr) {
        g_pConsole->Output("Error opening binary file %s\n", slot->name);
        // If the reopen fails, the slot is released, so later calls with this handle raise "File
        // is not opened."
        CloseBinary(*slot);
    }
}

void F_FileBinClose(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    BinarySlot* slot = OpenBinary(args[0], "Trying to close unopened file.");
    if (slot != nullptr)
        CloseBinary(*slot);
}

void F_FileBinSeek(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    BinarySlot* slot = OpenBinary(args[0], "File is not opened.");
    if (slot == nullptr)
        return;
    // The position is set from the start of the file (origin 0), so the argument is an absolute
    // byte offset.
    SeekFileHandle(slot->handle, ValueToInt64(args[1]), 0);
}

void F_FileBinSize(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    BinarySlot* slot = OpenBinary(args[0], "File is not opened.");
    if (slot == nullptr)
        return;
    // The position is remembered, the handle is moved to the end and the value returned by that
    // seek is taken as the size, then the position is restored so that reads and writes go on
    // where they were.
    const int64_t position = TellFileHandle(slot->handle);
    const int64_t size = SeekFileHandle(slot->handle, 0, 2);
    SeekFileHandle(slot->handle, position, 0);
    SetResultReal(result, static_cast<double>(size));
}

void F_FileBinPosition(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    BinarySlot* slot = OpenBinary(args[0], "File is not opened.");
    if (slot == nullptr)
        return;
    SetResultReal(result, static_cast<double>(TellFileHandle(slot->handle)));
}

void F_FileBinReadByte(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // 0 is the result left behind when the handle is invalid or the read fails.
    SetResultReal(result, 0);
    BinarySlot* slot = OpenBinary(args[0], "File is not opened.");
    if (slot == nullptr)
        return;
    uint8_t byte = 0;
    // A write-only slot is refused without any read being tried. At the end of the file fewer than
    // one byte comes back, and that raises the same error.
    if (slot->mode == 1 || ReadFileHandleBytes(slot->handle, &byte, 1) != 1) {
        RaiseRuntimeError("Error reading byte.");
        return;
    }
    SetResultReal(result, byte);
}

void F_FileBinWriteByte(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    BinarySlot* slot = OpenBinary(args[0], "File is not opened.");
    if (slot == nullptr)
        return;
    // Writing to a read-only slot is ignored without raising an error.
    if (slot->mode == 0)
        return;
    // Only the low eight bits are written: 300 writes 44 and -1 writes 255.
    const auto byte = static_cast<uint8_t>(ValueToInt64(args[1]) & 0xFF);
    WriteFileHandleBytes(slot->handle, &byte, 1);
}

// ---- text files ---------------------------------------------------------------------------------

void F_FileTextOpenFromString(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1);
    // Only a string value is accepted. Any other type is logged and the result stays -1 without a
    // slot being used.
    if (ValueKind(args[0]) != VALUE_STRING) {
        g_pConsole->Output("ERROR!!! :: wrong type for filename\n");
        return;
    }
    const int slot = FreeSlot(g_Text, [](const TextSlot& s) { return s.state == kTextFree; });
    if (slot < 0)
        return;
    const RefString* text = args[0].pRefString;
    // The handle reads the string's bytes up to its stored length. No file is involved, and the
    // slot always opens in the reading state.
    FileHandle* handle = OpenFileHandleOnBytes(RefString_Text(text), static_cast<int64_t>(RefString_Length(text)));
    if (handle == nullptr)
        return;
    g_Text[slot] = TextSlot{MemoryManager_StrDup("FileFromString"), handle, kTextRead};
    SetResultReal(result, slot);
}

void F_FileTextOpenRead(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1);
    const std::string name = ValueToStdString(args[0]);
    // A file that exists in neither the save area nor the bundle is logged and gives -1 before any
    // slot is taken.
    if (!Confined_FileExists(FileArea::Save, name.c_str()) && !Confined_FileExists(FileArea::Bundle, name.c_str())) {
        FailedText(name.c_str());
        return;
    }
    SetResultReal(result, OpenText(name.c_str(), "rt", kTextRead));
}

void F_FileTextOpenWrite(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1);
    const std::string name = ValueToStdString(args[0]);
    // Opening with "w" empties an existing file in place.
    SetResultReal(result, OpenText(name.c_str(), "w", kTextWrite));
}

void F_FileTextOpenAppend(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1);
    const std::string name = ValueToStdString(args[0]);
    // When the file exists only in the bundle, its bytes are first copied into the save area, so
    // the append continues the bundled content. If reading the bundle fails, nothing is copied.
    if (!Confined_FileExists(FileArea::Save, name.c_str()) && Confined_FileExists(FileArea::Bundle, name.c_str())) {
        int64_t size = 0;
        uint8_t* bytes = Confined_ReadFile(FileArea::Bundle, name.c_str(), &size);
        if (bytes != nullptr)
            Confined_WriteFile(name.c_str(), bytes, size);
        KILN_FREE(bytes);
    }
    SetResultReal(result, OpenText(name.c_str(), "a+", kTextWrite));
}

void F_FileTextClose(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const int file = HandleArg(args[0]);
    // Only a number outside 1..31 raises an error. Closing a slot that is already free does
    // nothing, so closing twice is silent.
    if (!InRange(file)) {
        RaiseRuntimeError("Trying to close text file that has not been opened.");
        return;
    }
    if (g_Text[file].state != kTextFree)
        CloseText(g_Text[file]);
}

void F_FileTextEof(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    TextSlot* slot = TextIn(args[0], kTextRead);
    if (slot == nullptr)
        return;
    SetResultReal(result, FileHandleAtEof(slot->handle) ? 1 : 0);
}

void F_FileTextEoln(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    TextSlot* slot = TextIn(args[0], kTextRead);
    if (slot == nullptr)
        return;
    SetResultReal(result, FileHandleAtEoln(slot->handle) ? 1 : 0);
}

void F_FileTextReadString(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    TextSlot* slot = TextIn(args[0], kTextRead);
    if (slot == nullptr)
        return;
    SetResultText(result, ReadText(slot->handle, false));
}

void F_FileTextReadReal(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    TextSlot* slot = TextIn(args[0], kTextRead);
    if (slot == nullptr)
        return;
    // value starts at 0, and the outcome of the read is not checked.
    double value = 0;
    ReadFileHandleReal(slot->handle, &value);
    SetResultReal(result, value);
}

void F_FileTextReadln(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    TextSlot* slot = TextIn(args[0], kTextRead);
    if (slot == nullptr)
        return;
    SetResultText(result, ReadText(slot->handle, true));
}

void F_FileTextWriteString(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    TextSlot* slot = TextIn(args[0], kTextWrite);
    if (slot == nullptr)
        return;
    const std::string text = ValueToStdString(args[1]);
    WriteFileHandleText(slot->handle, text.c_str());
}

void F_FileTextWriteReal(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    TextSlot* slot = TextIn(args[0], kTextWrite);
    if (slot == nullptr)
        return;
    char text[64];
    // A space follows each number, so 3.5 is written as "3.5 " and 1e20 as "1e+20 ". The %g form
    // is short enough for the 64-byte buffer.
    snprintf(text, sizeof(text), "%g ", ValueToReal(args[1]));
    WriteFileHandleText(slot->handle, text);
}

void F_FileTextWriteln(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    TextSlot* slot = TextIn(args[0], kTextWrite);
    if (slot == nullptr)
        return;
    WriteFileHandleText(slot->handle, "\n");
}
