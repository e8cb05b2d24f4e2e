// Names for the instruction listing. The listing itself (ListInstruction,
// ListCode, OpcodeName, TypeSuffix, OperandSize) lives with the instruction
// word in VM_Instruction, where the assembler can use it without the rest of
// the interpreter; it prints numbers and empty texts until its name hooks are
// filled. This unit fills them from the interpreter's own tables: call
// operands below 100,000 by the built-in registry, variable operands by
// Variable_GetName, string operands by the string chunk (through the same
// hook push.s reads). The debugger's string table has no source yet and
// stays unnamed.
//
// Called at start-up after the registry and the hooks it reads exist; main
// thread only.
#pragma once

void VM_InstallListingHooks();
