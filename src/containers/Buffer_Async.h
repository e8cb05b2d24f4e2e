// Asynchronous buffer saves and loads (buffer_save_async, buffer_load_async)
// and their groups: each request rides on the request list and completes in
// the asynchronous phase of a step with an event of subtype 72 whose map
// holds "id", "status" (1 when every file was saved or loaded) and "error".
//
// A single request writes "default/<name>" in the save area. Between
// buffer_async_group_begin and buffer_async_group_end the saves (or the
// loads: a group holds one kind) are collected and run as one request whose
// files live in the group's directory. A save copies its bytes when it is
// requested; a load raises its buffer's use count until its event, so the
// buffer cannot be deleted meanwhile.
//
// Main thread only.
#pragma once

#include "script/Code_Value.h"

class CInstance;

void buffer_save_async(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void buffer_load_async(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void buffer_async_group_begin(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void buffer_async_group_end(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void buffer_async_group_option(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);

// Game end: the open group and the collected records go (their loads give
// back the use counts they raised).
void BufferAsync_Reset();
