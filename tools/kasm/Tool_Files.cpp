/*
 * Reads a whole file into a byte vector or writes a buffer out whole, reporting failures on stderr
 * with the tool name and path.
 */
#include "Tool_Files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool Tool_ReadAll(const char* tool, const char* path, std::vector<uint8_t>& data)
{
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "%s: cannot read '%s': %s\n", tool, path, strerror(errno));
        return false;
    }
    uint8_t buffer[65536];
    size_t n;
    // Appends in 64 KiB chunks after whatever data already holds; the vector is not cleared.
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    // A zero fread means end of file or an error, and only ferror tells them apart.
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed)
        fprintf(stderr, "%s: cannot read '%s'\n", tool, path);
    return !failed;
}

bool Tool_WriteAll(const char* tool, const char* path, const void* data, size_t size)
{
    FILE* f = fopen(path, "wb");
    if (!f) {
        fprintf(stderr, "%s: cannot write '%s': %s\n", tool, path, strerror(errno));
        return false;
    }
    bool ok = fwrite(data, 1, size, f) == size;
    // fclose runs even after a short write, and a failed close (its flush) also counts as failure.
    ok = fclose(f) == 0 && ok;
    if (!ok)
        fprintf(stderr, "%s: cannot write '%s'\n", tool, path);
    return ok;
}
