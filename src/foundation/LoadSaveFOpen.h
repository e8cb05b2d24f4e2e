// File handles of the text- and binary-file built-ins.
//
// A handle holds the whole file in a byte buffer from open to close: reads
// and writes work on the buffer, and a handle opened for writing saves the
// buffer's used bytes into the save area when it is closed. Handles opened
// with "r" or "a" read the bundle first and the save area after it (the
// other readers of the system try the save area first).
//
// Mode letters, each looked for anywhere in the mode text: "t" text, "r"
// read, "w" write, "a" append, "+" update. In text mode a leading UTF-8
// byte-order mark is skipped on open; texts are written with CR LF line ends.
//
// The byte buffer belongs to the data-structure subsystem (its grow buffer);
// it reaches this module through IFileBuffer and the factory it installs at
// start-up. Main thread only.
#pragma once

#include <cstdint>

class IFileBuffer {
public:
    virtual ~IFileBuffer() = default;
    virtual const uint8_t* Data() = 0;
    // Bytes the buffer holds; reads stop there.
    virtual int64_t Size() = 0;
    // Bytes written so far (what a save writes out).
    virtual int64_t UsedSize() = 0;
    virtual void SetUsedSize(int64_t used) = 0;
    virtual int64_t Position() = 0;
    virtual void SetPosition(int64_t position) = 0;
    // Copy n bytes out of / into the buffer at the position and move it on;
    // a write grows the buffer. Return the bytes copied.
    virtual int64_t ReadBlock(void* memory, int64_t n) = 0;
    virtual int64_t WriteBlock(const void* memory, int64_t n) = 0;
    // Writes bytes [offset, offset + size) into the save area under name
    // (SaveArea_WriteFile); false when they did not all reach the file.
    virtual bool Save(const char* name, int64_t offset, int64_t size) = 0;
};

// Makes a grow buffer (alignment 1) holding a copy of size bytes (none for a
// null pointer), position 0, used size = size.
using FileBufferFactory = IFileBuffer* (*)(const void* bytes, int64_t size);
void FileHandle_SetBufferFactory(FileBufferFactory factory);

struct FileHandle {
    IFileBuffer* buffer = nullptr;  // owned
    uint8_t textMode = 0;
    char* saveName = nullptr;       // owned; write, append and update modes only
    uint8_t write = 0;
    uint8_t confined = 0;           // reads and the save go through LoadSave_Confined
};

// Null when nothing was opened (a read of a file no area has) or no buffer
// factory is installed.
FileHandle* OpenFileHandle(const char* name, const char* mode);
// The same for a name a script gave: read from the save area first, then the
// bundle, and saved, through the confined access of LoadSave_Confined.h.
// A refused name (LoadSave_Confined.h) opens nothing.
FileHandle* OpenFileHandleConfined(const char* name, const char* mode);
// A read handle over a copy of the bytes, saved nowhere.
FileHandle* OpenFileHandleOnBytes(const void* bytes, int64_t size);
// Saves a write-mode handle's bytes, then releases the handle. False when the
// save failed (the handle is released all the same).
bool CloseFileHandle(FileHandle* handle);

int64_t TellFileHandle(FileHandle* handle);
// whence 0 start, 1 current, 2 end (another whence leaves the position); the
// new position is kept within 0..size. Returns it.
int64_t SeekFileHandle(FileHandle* handle, int64_t offset, int whence);
bool FileHandleAtEof(FileHandle* handle);
// At the end, or at a carriage return or line feed.
bool FileHandleAtEoln(FileHandle* handle);
// The byte at the position as a signed char, -1 at the end; the position
// moves on by one either way.
int ReadFileHandleChar(FileHandle* handle);
// Skips white space, then reads a number with "." as the decimal point,
// never past the handle's bytes; 0 when there is none. Returns the characters
// consumed, white space included.
int64_t ReadFileHandleReal(FileHandle* handle, double* value);
int64_t ReadFileHandleBytes(FileHandle* handle, void* memory, int64_t n);
int64_t WriteFileHandleBytes(FileHandle* handle, const void* memory, int64_t n);
// Writes the text with every line feed not preceded by a carriage return
// written as CR LF; returns the bytes written (0 for an empty text).
int64_t WriteFileHandleText(FileHandle* handle, const char* text);
