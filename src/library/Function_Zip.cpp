// zip_unzip and load_csv. The archive is read whole through the confined
// access and opened from memory with libzip; each entry is opened by its
// index (a lookup by name could land on a case twin), read in chunks up to
// the limits, and written through the confined writer under the
// destination, so no entry name can place a file outside it.
#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/LoadSave.h"
#include "foundation/LoadSave_Confined.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Various.h"
#include "library/Function_File.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"

namespace {

// The limits every extraction checks, shared by ReadEntry and Unzip_FromBytes and replaced whole
// by Unzip_SetLimits.
UnzipLimits g_Limits;

// Bytes asked of libzip per read, so an entry's buffer grows by at most 64 KiB before the limit is
// checked again.
constexpr int64_t kChunk = 64 * 1024;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// An entry name that stays under the destination: relative, no ".." part.
bool SafeEntryName(const char* name)
{
    // An empty name or a name that starts with a slash or backslash is refused before any part is
    // looked at.
    if (name == nullptr || name[0] == '\0' || IsSeparator(name[0]))
        return false;
    const char* part = name;
    // Walks to each separator or the end and tests the part since the last one, so "a/../b" fails
    // at "..", while "a..b" and "..x" pass because their parts are not exactly two dots.
    for (const char* p = name;; ++p) {
        if (*p == '\0' || IsSeparator(*p)) {
            if (p - part == 2 && part[0] == '.' && part[1] == '.')
                return false;
            part = p + 1;
        }
        if (*p == '\0')
            return true;
    }
}

bool IsLinkEntry(zip_t* archive, zip_uint64_t index)
{
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return false;
    // On Unix-made entries the high 16 bits of the external attributes hold the file mode, so a
    // symbolic link shows as S_IFLNK there; attributes that cannot be read count as no link.
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

enum class EntryRead { Ok, Failed, TooLarge };

// Reads the entry whole, never more than the per-entry limit or what the
// archive's total allows; the declared size is not trusted.
EntryRead ReadEntry(zip_t* archive, zip_uint64_t index, int64_t totalLeft, std::vector<uint8_t>& out)
{
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (file == nullptr)
        return EntryRead::Failed;
    // The smaller of the per-entry limit and the archive's remaining budget applies, e.g. limits
    // of 100 and 40 bytes left give 40.
    const int64_t limit = g_Limits.entryBytes < totalLeft ? g_Limits.entryBytes : totalLeft;
    EntryRead state = EntryRead::Ok;
    for (;;) {
        const size_t at = out.size();
        out.resize(at + kChunk);
        const zip_int64_t n = zip_fread(file, out.data() + at, kChunk);
        // The vector is trimmed back to the bytes actually read, so a short or failed read leaves
        // no padding behind.
        out.resize(at + static_cast<size_t>(n > 0 ? n : 0));
        if (n < 0) {
            state = EntryRead::Failed;
            break;
        }
        // Checked after every chunk and before the end test, so an entry exactly at the limit
        // passes, while one byte more is caught on the read that brings it.
        if (static_cast<int64_t>(out.size()) > limit) {
            state = EntryRead::TooLarge;
            break;
        }
        if (n == 0)
            break;
    }
    zip_fclose(file);
    if (state != EntryRead::Ok)
        out.clear();
    return state;
}

} // namespace

// Takes effect for the next extraction; one already running reads g_Limits as it goes.
void Unzip_SetLimits(const UnzipLimits& limits)
{
    g_Limits = limits;
}

UnzipLimits Unzip_Limits()
{
    return g_Limits;
}

int64_t Unzip_FromBytes(const uint8_t* bytes, int64_t size, const char* archiveName, const char* destination)
{
    zip_error_t error;
    zip_error_init(&error);
    // The buffer is not handed to libzip to free (last flag 0), so the caller keeps and frees the
    // bytes.
    zip_source_t* source = zip_source_buffer_create(bytes, static_cast<zip_uint64_t>(size), 0, &error);
    zip_t* archive = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (archive == nullptr) {
        // When opening fails the source still belongs to this code and is freed here; on success
        // it belongs to the archive.
        if (source != nullptr)
            zip_source_free(source);
        g_pConsole->Output("Unable to open %s for decompression\n", archiveName);
        return 0;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    // A negative count is libzip's error; too many entries refuses the archive before anything is
    // written.
    if (count < 0 || count > g_Limits.entries) {
        g_pConsole->Output("UNZIP: %s holds more entries than allowed\n", archiveName);
        zip_discard(archive);
        return 0;
    }
    int64_t totalLeft = g_Limits.totalBytes;
    std::vector<uint8_t> data;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(archive, index, 0);
        if (!SafeEntryName(name) || IsLinkEntry(archive, index)) {
            g_pConsole->Output("UNZIP: refusing entry %s\n", name != nullptr ? name : "(no name)");
            continue;
        }
        // With an empty destination the entry name is used as it stands, e.g. "a/b.txt"; otherwise
        // it is joined as "dest/a/b.txt".
        const std::string path = destination[0] != '\0' ? std::string(destination) + "/" + name : std::string(name);
        // A name ending in a separator is a directory entry, created and never read.
        if (IsSeparator(path.back())) {
            if (!Confined_CreateDirectory(path.c_str()))
                g_pConsole->Output("UNZIP: Failed to write compressed file entry :o\n");
            continue;
        }
        data.clear();
        const EntryRead read = ReadEntry(archive, index, totalLeft, data);
        if (read == EntryRead::Failed) {
            g_pConsole->Output("UNZIP: Failed to read compressed file entry %s\n", name);
            continue;
        }
        if (read == EntryRead::TooLarge) {
            // Tells which limit stopped the read: when the per-entry limit was the smaller, only
            // this entry is skipped; otherwise the total budget ran out and later entries are not
            // tried.
            if (g_Limits.entryBytes < totalLeft) {
                g_pConsole->Output("UNZIP: entry %s is larger than allowed\n", name);
                continue;
            }
            g_pConsole->Output("UNZIP: %s unpacks to more bytes than allowed; extraction stops\n", archiveName);
            break;
        }
        // Only entries read whole count against the total; refused and skipped entries cost
        // nothing.
        totalLeft -= static_cast<int64_t>(data.size());
        if (!Confined_WriteFile(path.c_str(), data.data(), static_cast<int64_t>(data.size())))
            g_pConsole->Output("UNZIP: Failed to write compressed file entry :o\n");
    }
    zip_discard(archive);
    // The archive's entry count is returned even when some entries were refused or failed.
    return count;
}

void F_ZipUnzip(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Stays 0 when the archive cannot be read.
    SetResultReal(result, 0);
    const std::string archive = ValueToStdString(args[0]);
    const std::string destination = ValueToStdString(args[1]);
    int64_t size = 0;
    uint8_t* bytes = Confined_ReadGameFile(archive.c_str(), &size);
    if (bytes == nullptr) {
        g_pConsole->Output("Unable to open %s for decompression\n", archive.c_str());
        return;
    }
    SetResultReal(result, static_cast<double>(Unzip_FromBytes(bytes, size, archive.c_str(), destination.c_str())));
    KILN_FREE(bytes);
}

void F_LoadCsv(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Stays -1 when the argument is not a string or the file cannot be read.
    SetResultReal(result, -1);
    if (ValueKind(args[0]) != VALUE_STRING) {
        RaiseRuntimeError("load_csv - parameter should be a filename");
        return;
    }
    const std::string name = ValueToStdString(args[0]);
    int64_t size = 0;
    uint8_t* bytes = Confined_ReadGameFile(name.c_str(), &size);
    if (bytes == nullptr)
        return;
    SetResultReal(result, CSV_LoadBytes(bytes, size));
    KILN_FREE(bytes);
}
