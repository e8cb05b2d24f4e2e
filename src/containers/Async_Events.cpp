#include "containers/Async_Events.h"

// Stand-in until the asynchronous request list is built: nothing is queued,
// so nothing is delivered.
void PostAsyncEvent(int32_t, int32_t) {}
void PostAsyncEventWithBuffer(int32_t, int32_t, int32_t) {}
