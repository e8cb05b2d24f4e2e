/*
 * Pumps every non-null poll sink in order and reports whether any answered false.
 */
#include "rollback/lib/Backend.h"

bool PollSinkList::Pump()
{
    bool anyFalse = false;
    for (IPollSink* sink : sinks_) {
        // A false answer does not stop the loop, so later sinks still get polled.
        if (sink != nullptr && !sink->OnPoll())
            anyFalse = true;
    }
    return anyFalse;
}
