// The hook tables of every subsystem, member by member: what the start-up
// filled and what it left empty. A member left empty waits for a module that
// is not built (a seam of the start-up lists, Kiln_PrintSeams); one the
// product never fills while its module exists is a fault the report shows.
//
// Kiln_ReportEmptyHooks runs once the game has started (before the event
// loop) when the environment names a file in KILN_HOOK_REPORT: it writes one
// line per empty member, "table.member", in the tables' order.
//
// Main thread only.
#pragma once

// Visits every member of every hook table with whether it is empty now.
void Kiln_ForEachHook(void (*visit)(const char* name, bool empty, void* context), void* context);
// Writes the empty members to the file KILN_HOOK_REPORT names; nothing when
// the variable is not set.
void Kiln_ReportEmptyHooks();
