// Fixture of the sequence data-model tests: a game's collector state as the
// loader leaves it (the root container ready), empty registries and track
// ids from 0, and the registries emptied again before the collector's own
// teardown frees what is left.
#pragma once

#include <initializer_list>

#include "script/Code_Array.h"
#include "script/GCTestSupport.h"
#include "sequence/Sequence_Keyframe.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Track.h"

namespace sequence_test {

class SequenceModelTest : public script_test::GCTest {
protected:
    void SetUp() override
    {
        GCTest::SetUp();
        SequenceManager_Shutdown();
    }
    void TearDown() override
    {
        GC_SetEnabled(true);
        SequenceManager_Shutdown();
        GCTest::TearDown();
    }

    // A new array value holding the items (taken over).
    static RValue Array(std::initializer_list<RValue> items)
    {
        RValue a;
        a.pArray = CreateArray();
        a.flags = 0;
        a.kind = VALUE_ARRAY;
        Array_SetLength(a.pArray, int64_t(items.size()));
        size_t i = 0;
        for (const RValue& item : items)
            a.pArray->m_items[i++] = item;
        return a;
    }

    // A keyframe map of one datum on channel 0.
    static KeyChannelMap* OneChannel(SequenceKeyKind kind)
    {
        auto* map = new KeyChannelMap(1);
        CTrackKeyBase* datum = TrackKey_New(kind);
        datum->m_channel = 0;
        map->Insert(0, datum);
        return map;
    }
};

} // namespace sequence_test
