// gamebuilder: a game data file from a readable text, and the text back from
// a file. Tests build their fixtures with it; the command line does the same.
//
// The file is the runner's container: "FORM", u32 (file size - 8), then
// chunks {char tag[4], u32 payload size, payload}, written in the order GEN8,
// STRG, CODE, VARI, FUNC, SCPT, GLOB. Every name field is the file offset of
// a text inside STRG (the byte after the record's length word); every
// reference chain is laid out in code order, the way the loaders walk it.
//
// The text is line based; ";" starts a comment; names may be bare or quoted.
// Each chunk has its own statements, so later chunks add new keywords:
//
//   header                      the GEN8 fields (all optional)
//     version 15                format version byte: above 14 the newer code layout
//     debug_off 1               nonzero: no debug server
//     config "Default"          texts: left out means offset 0
//     name "demo"
//     display "Demo"            version 10 and above
//     major 2                   above 1: the layered format (version 8 and above)
//     game_id 7
//     last_instance 100000
//     last_tile 10000000
//     window 800 480 2          width height flags (version 8 and above)
//     features 0xFF             u64 feature word (version 12 and above)
//     port 6502                 debugger port (version 14 and above)
//     rooms 0 1 2               the room order
//     speed 60                  game speed (version 14 and above, layered)
//   end
//   strings                     texts put first in STRG, in this order
//     "hello"
//   end
//   vari 0 0 4                  newer VARI header: globals, instance variables,
//                               most locals (default: 0 0 and the largest locals)
//   variable x -1 5             a VARI entry: name [instance type, compiler id]
//   function show_debug_message a FUNC entry (called functions are added anyway)
//   code main locals 1 args 2 flags 0
//     .local 0 i                a code-locals record entry (newer format)
//     push.i.i 5                kasm text to the line "end"
//   end
//   code inner in main at 8 args 1   a function sharing main's bytecode from byte 8
//   script main main [constructor]   SCPT entry: name, code entry
//   script-empty                     an SCPT slot of 0
//   global main                      GLOB entry: a code entry run at start
//
// Variables and functions referenced by the code are added to VARI and FUNC
// after the declared ones, in order of first use. A chain's distance takes the
// operand's low 28 bits (29 in the older layout), so a linked reference cannot
// also carry bit27 (nor, in the older layout, array). Older-layout code is
// written in the older opcode numbering the loader rewrites; instructions that
// numbering lacks (push.i.i and the other short pushes, popz, comparison kinds
// above 6) are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct GameBuilderError {
    int line;             // 1-based line of the text
    std::string message;  // without the line number
};

// Builds the file; false with every error found when the text is bad.
bool GameBuilder_Build(const std::string& text, std::vector<uint8_t>& file, std::vector<GameBuilderError>& errors);

// Dumps a file back to text. False, with one clear error, for a truncated or
// malformed file, or one that holds data the text does not keep (the text is
// checked by building it again and comparing the bytes).
bool GameBuilder_Dump(const uint8_t* data, size_t size, std::string& text, std::string& error);
