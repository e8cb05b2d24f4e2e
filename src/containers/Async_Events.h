// Posting ready-made asynchronous events: any subsystem (and the script
// built-in event_perform_async) hands a ds_map of results and an "other"
// event subtype; the next step's asynchronous phase delivers it to every
// instance as async_load and frees the map (and the buffer, when one is
// given) afterwards.
#pragma once

#include <cstdint>

// Queues a ready event. Callable from any thread.
void PostAsyncEvent(int32_t map, int32_t subtype);
// The same with a buffer that is freed with the map after delivery.
void PostAsyncEventWithBuffer(int32_t map, int32_t buffer, int32_t subtype);
