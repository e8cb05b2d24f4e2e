// Watches and breakpoint conditions: expressions the editor compiled into
// interpreter bytecode and sent with the names they refer to. The runner
// fixes the code up (variable ids, function indices, string pushes), checks
// it (every fix-up inside the code, the verifier passed) and runs it in
// quiet mode under a run budget with the paused frame's self, other and
// locals (a scratch instance when no code runs). Code that is refused,
// raises an error or runs too long gives the string "Unable to evaluate".
//
// Main thread, or the debugger thread while a dialog blocks it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/Debug_Request.h"

class IBuffer;
class VMBuffer;
struct RValue;

struct DebugExpression {
    std::vector<uint8_t> code;
    std::vector<std::string> strings;   // the expression's string table
    bool fixupsInside = true;            // every fix-up lay inside the code
};

// How many calls, backward branches and handlers an expression may run.
constexpr int64_t DEBUG_EXPRESSION_BUDGET = 1000000;

// Reads one compiled expression and applies its fix-ups; false when the
// request ends inside it (the reader is then failed).
bool Debug_ReadExpression(debug_request::Reader& in, DebugExpression* out);
// Runs the expression; the result (released by the caller) is its value, or
// the string "Unable to evaluate" when it failed (then false).
bool Debug_RunExpression(const DebugExpression& expression, RValue* result);
// Command 10's payload: u32 n, then per watch its id and its value.
void Debug_WriteWatches(IBuffer* reply, debug_request::Reader& in);
// A breakpoint's condition (the interpreter's break handler): the value as
// a number; a failed evaluation leaves the error flag set.
double Debug_EvaluateCondition(VMBuffer* condition);
// The scratch instance goes (the server's end).
void Debug_FreeWatchInstance();
