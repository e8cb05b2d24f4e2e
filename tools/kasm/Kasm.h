// kasm: the bytecode assembler and disassembler that tests write their
// programs with (the editor's compiler is not available here).
//
// The text mirrors the runner's own instruction listing: one instruction a
// line, the mnemonic with its type suffixes, then operands. Where the listing
// leaves a field of the word unprinted (a variable's instance, a call's
// argument count, a comparison kind), the text names it, so that every word
// the interpreter runs has one text and the disassembler gives back the text
// it was assembled from.
//
//   ; comment to the end of the line
//   loop:                         label: the byte offset of what follows
//   push.i.i 5                    push.i: 16-bit immediate as an int32
//   push.d 2.5 / push.f 1.5 / push.i 70000 / push.l -3 / push.b true
//   push.s "text"                 string-table index (the table is collected)
//   push.ds "text"                index into the debugger's string table
//   push.e -5                     immediate form of push
//   push.i catch / push.d catch   a label in place of the number: its byte
//                                 offset (push.d/f/i/l/e and push.i.i)
//   push.v self $x$               variable: instance, then $name$
//   push.v stack $a$[] array      instance popped; [] an index popped; array
//                                 sets the array flag; bit27 sets bit 27
//   push.v 100003 $x$             instances 67232-132767 use the +100000 bit
//   push.l.v local $i$ / push.g.v global $g$ / push.b.v builtin $room$
//   $#123$                        a variable id written as it is (no reference)
//   pushv.v -9 / popv.v.v -10     instance immediate of the stack forms
//   pop.v.i self $x$ / pop.e.v 4 0   (reorder form: two signed bytes n, m)
//   dup.v 0 / dup.i swap 1 2      copy n + 1 items / swap a units below b
//   add.v.v 2                     arithmetic and conv: optional mode 1-15
//   set.i.d eq                    comparison: lt le eq ne ge gt jslt jsgt jsle
//                                 jsge in looseeq loosene stricteq strictne, or 0-15
//   b loop / bt end / bf -2       label, or a signed word offset
//   pushenv end / pushenv end struct / popenv top / popenv breakout
//   call.i show_debug_message 1   function name or index, argument count
//   call.v 2                      call the value on the stack
//   ret.v / exit.i / popz.v
//   break 0 / chkindex / pushaf / ... (the named break sub-operations)
//   .word 0xC0000000 ...          raw words (anything the forms do not cover)
//
// Instance names: self other all noone global builtin local (-1 to -7), any
// other selector as a number, or stack for one popped from the stack.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A name the code refers to and the byte offsets of the instructions that
// refer to it, in code order. A game builder turns these into the reference
// chains of the VARI and FUNC chunks.
struct KasmSymbol {
    std::string name;
    std::vector<int32_t> offsets;
};

struct KasmProgram {
    std::vector<uint8_t> code;  // little-endian instruction words
    // Kept across assemblies and appended to (a text already there keeps its
    // index), so several code entries can share one string chunk.
    std::vector<std::string> strings;       // push.s
    std::vector<std::string> debugStrings;  // push.ds
    // Remade by each assembly. A variable operand holds the variable's index
    // in this table (or the id the hook gives) until a loader patches it; a
    // call operand likewise.
    std::vector<KasmSymbol> variables;
    std::vector<KasmSymbol> functions;
    std::vector<std::pair<std::string, int32_t>> labels;  // in definition order
};

struct KasmError {
    int line;             // 1-based
    std::string message;  // "line %d: " not included
};

// Optional name services (the built-in registry and the variable tables once
// they exist). Each may be null or answer -1 / null.
struct KasmHooks {
    int32_t (*variableId)(const char* name) = nullptr;     // id to write for $name$
    int32_t (*functionIndex)(const char* name) = nullptr;  // index to write for call.i name
    const char* (*variableName)(int32_t id) = nullptr;     // for words without a reference
    const char* (*functionName)(int32_t index) = nullptr;
};

// Assembles text into program (see KasmProgram for what is kept). Returns
// false, with every error found, when the text has errors; the program's code
// is then incomplete.
bool Kasm_Assemble(const std::string& text, KasmProgram& program, std::vector<KasmError>& errors,
                   const KasmHooks* hooks = nullptr);

// Turns a program back into text. The program's labels keep their names;
// other branch targets get "L<offset>"; a word that no text form reproduces
// exactly becomes a ".word" line, so assembling the text always gives back the
// same code. Fails only when the code is not a whole number of words.
bool Kasm_Disassemble(const KasmProgram& program, std::string& text, std::string& error,
                      const KasmHooks* hooks = nullptr);

// The program file the command-line tool writes: "KASM", version 1, then the
// code and the tables (little-endian, u32 lengths and counts).
std::vector<uint8_t> Kasm_WriteFile(const KasmProgram& program);
bool Kasm_ReadFile(const uint8_t* data, size_t size, KasmProgram& program, std::string& error);
