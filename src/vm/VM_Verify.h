// The bytecode verifier: a code entry is checked once, at load, before any of
// it runs, so that damaged or hostile code ends with a clear error instead of
// making the interpreter read, write or free memory the bytecode chooses.
//
// Two passes over the entry's bytes:
// - the instruction walk: every instruction whole (its operand inside the
//   code), every opcode and type pair one the handlers know, every operand
//   a handler reads present, branch and with-block targets at instruction
//   starts (or the end of the code), break sub-operations known;
// - an abstract run over the control flow from the start offset, with a
//   stack of typed items (d, f, i, l, b, v, s and the with-record): each
//   instruction's operands must be on the stack with the types its t1/t2
//   declare, nothing pops below the frame, call argument counts fit the
//   stack, and paths that join agree on the stack's shape. A try's catch and
//   finally code (offsets handed to "@@try_hook@@" as constants of any number
//   type, through any conversions) start with the stack of the try plus the
//   thrown value. A struct with-block (pushenv's struct form) never jumps; a
//   plain one with no instance jumps past its block with a record only when
//   it lands on the block's own popenv.
//
// What stays dynamic is checked where it happens: a pushenv instance -9
// taken from the stack is the value form only right after push.e -9, a
// variable instance taken from the stack is never -9 or -10, callv targets,
// try offsets this run cannot work out ("@@try_hook@@" holds each to an
// instruction reached here with the try's stack plus the thrown value),
// catch positions and the saved program counter of a frame.
#pragma once

#include <cstdint>
#include <vector>

struct VMVerifyResult {
    int32_t offset = 0;       // the instruction at fault
    char message[200] = {};   // what is wrong there
};

// True when the code (size bytes, run from start) passes; else fills out.
bool VM_VerifyCode(const uint8_t* code, int32_t size, int32_t start, VMVerifyResult* out);

// The typed stack each reachable instruction starts with, as the abstract
// run has it: what an unwinding reads to release the items a frame still
// holds (the packed stack itself does not say which items hold references).
// Item types are VMT_DOUBLE .. VMT_BOOL, VMT_VAR, VMT_STRING, and 7 for a
// with-record.
struct VMStackShape {
    int32_t first;  // index of the bottom item in items; -1: no state here
    int32_t count;  // items on the stack, bottom first
    int32_t kept;   // the bottom items the instruction leaves untouched
};
struct VMStackShapes {
    std::vector<VMStackShape> at;  // by code word (offset / 4)
    std::vector<uint8_t> items;
};
constexpr uint8_t VM_ITEM_WITH_RECORD = 7;
// False (out empty) when the code does not pass VM_VerifyCode.
bool VM_StackShapes(const uint8_t* code, int32_t size, int32_t start, VMStackShapes* out);

// Whether a plain pushenv at pushenvAt that runs its block for no instance
// leaves a record where its jump lands (target, holding targetWord): only
// when that is the block's own popenv, the one going back to the
// instruction after the pushenv, which ends the record. A block whose end
// is the instruction after its popenv (which may be an enclosing block's
// popenv, or a break-out of it) is skipped with no record. The verifier and
// DoPushEnv use the same rule.
bool VM_SkipLeavesRecord(int32_t pushenvAt, int32_t target, uint32_t targetWord);

// Whether the instruction just before the one at offset is "push.e -9" or
// "push.i -9" (the with-block value form); the verifier and DoPushEnv use
// the same rule. instructionStartsBefore: an instruction starts at offset-4.
bool VM_PrecededByStackInstance(const uint8_t* code, int32_t offset, bool instructionStartsBefore);

// The item type (VMT_*) a two-operand instruction (add ... shr) and neg or
// not leave, as the abstract run has it; -1 when the typed rules always
// raise for the pair. A handler whose error raiser returns leaves an item of
// this type, so the stack keeps the shape the verifier checked.
int32_t VM_BinaryResultType(uint32_t word);
int32_t VM_UnaryResultType(uint32_t word);
