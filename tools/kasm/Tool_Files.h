// Whole-file reads and writes for the command-line tools. Failures are
// reported on stderr prefixed with the tool's name; a short write or a failed
// close is a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

bool Tool_ReadAll(const char* tool, const char* path, std::vector<uint8_t>& data);
bool Tool_WriteAll(const char* tool, const char* path, const void* data, size_t size);
