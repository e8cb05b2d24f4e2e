// Play queues: chains of buffer sounds played one after the other on one
// voice (ids from 200000). Each buffer queued becomes a buffer sound made at
// the queue's own rate; once it has played, the tick takes it off the voice's
// source, frees the buffer sound and tells the scripts through asynchronous
// event 74 {"queue_id", "buffer_id", "queue_shutdown"}. Stopping or freeing
// the queue releases what is still queued with "queue_shutdown" 1.
//
// A queue's voice is taken when its first buffer is queued and is kept while
// its source holds buffers (the voice search passes such a voice over); the
// queue plays it with the ordinary play built-ins.
//
// Main thread only.
#pragma once

#include <cstdint>

struct cAudio_Sound;
struct CNoise;

// Format 1 (unsigned 8-bit) or 4 (signed 16-bit), the rate kept within
// 1000..48000, channels 0 mono, 1 stereo, 2 "3d". The queue id, or -1 after a
// script error for a bad format or channel count.
int32_t Audio_CreatePlayQueue(int32_t format, int32_t rate, int32_t channels);
// Queues `length` bytes (0: to the end) of the script buffer from `offset`:
// the queue voice's handle, or -1 with the reason on the console.
int32_t Audio_QueueBuffer(int32_t queue, int32_t buffer, int32_t offset, int32_t length);
// 1 when a queue was freed (its buffers released with shutdown set, its
// voice stopped), else 0.
int32_t Audio_FreePlayQueue(int32_t queue);
// Takes the finished buffers off the voice's source and frees their buffer
// sounds; for a voice of a play queue each one posts event 74 with the queue
// id and the shutdown flag. Nothing for a null voice.
void Audio_ReleaseProcessedBuffers(CNoise* voice, int32_t queue, int32_t shutdown);
// The first voice in table order with no stop running whose sound id is the
// id, or null.
CNoise* Audio_FindVoiceOfSound(int32_t soundId);
// The record of a play-queue id, or null.
cAudio_Sound* Audio_GetPlayQueue(int32_t id);
// The size of the queue table (slots may be empty).
int32_t Audio_PlayQueueSlots();
// The tick's part: every queue's finished buffers are released.
void Audio_TickPlayQueues();
// Every queue of a game: at its end.
void Audio_FreePlayQueues();
