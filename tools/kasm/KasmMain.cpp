// kasm: assembles kasm text into a program file and disassembles it back.
//
//   kasm assemble [--raw] <input.kasm> <output>
//   kasm disassemble [--raw] <input> [<output.kasm>]
//
// The program file holds the code with its string tables and references;
// --raw writes or reads the bare code words instead. Errors name the file and
// line; the exit status is 0 on success, 1 on bad input, 2 on bad usage.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Kasm.h"
#include "Tool_Files.h"
#include "foundation/MemoryManager.h"

namespace {

int Usage()
{
    fprintf(stderr,
            "usage: kasm assemble [--raw] <input.kasm> <output>\n"
            "       kasm disassemble [--raw] <input> [<output.kasm>]\n");
    return 2;
}

bool ReadAll(const char* path, std::vector<uint8_t>& data) { return Tool_ReadAll("kasm", path, data); }

bool WriteAll(const char* path, const void* data, size_t size) { return Tool_WriteAll("kasm", path, data, size); }

}  // namespace

int main(int argc, char** argv)
{
    MemoryManager_Init();
    std::vector<const char*> args(argv + 1, argv + argc);
    bool raw = false;
    if (args.size() >= 2 && strcmp(args[1], "--raw") == 0) {
        raw = true;
        args.erase(args.begin() + 1);
    }
    if (args.empty())
        return Usage();
    std::string command = args[0];

    if (command == "assemble" && args.size() == 3) {
        std::vector<uint8_t> source;
        if (!ReadAll(args[1], source))
            return 1;
        KasmProgram program;
        std::vector<KasmError> errors;
        if (!Kasm_Assemble(std::string(source.begin(), source.end()), program, errors)) {
            for (const KasmError& e : errors)
                fprintf(stderr, "%s:%d: %s\n", args[1], e.line, e.message.c_str());
            return 1;
        }
        if (raw)
            return WriteAll(args[2], program.code.data(), program.code.size()) ? 0 : 1;
        std::vector<uint8_t> file = Kasm_WriteFile(program);
        return WriteAll(args[2], file.data(), file.size()) ? 0 : 1;
    }

    if (command == "disassemble" && (args.size() == 2 || args.size() == 3)) {
        std::vector<uint8_t> data;
        if (!ReadAll(args[1], data))
            return 1;
        KasmProgram program;
        std::string error;
        if (raw)
            program.code = data;
        else if (!Kasm_ReadFile(data.data(), data.size(), program, error)) {
            fprintf(stderr, "%s: %s\n", args[1], error.c_str());
            return 1;
        }
        std::string text;
        if (!Kasm_Disassemble(program, text, error)) {
            fprintf(stderr, "%s: %s\n", args[1], error.c_str());
            return 1;
        }
        if (args.size() == 3)
            return WriteAll(args[2], text.data(), text.size()) ? 0 : 1;
        fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    return Usage();
}
