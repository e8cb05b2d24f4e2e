// Fills the value built-ins' hooks (script/Function_Value.h) from the
// variable-id tables and the variable access of this layer, so that the
// variable built-ins read and write by name exactly as compiled code does by
// id. The with-iteration over instance targets goes through the world
// layer's instance hooks (Code_VariableAccess.h); instance flags stay with
// the world layer, which fills that one hook itself.
#pragma once

// Called once at start-up, after the variable tables exist.
void Variable_InstallValueBuiltinHooks();
