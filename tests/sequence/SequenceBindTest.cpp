// Binding a game's sequence event entries and moment keyframes to method
// values once its code is loaded (the runner's game preparation does it; a
// real run is in the shell tests).
#include <gmock/gmock.h>

#include "sequence/SequenceTestSupport.h"
#include "sequence/Sequence_Load.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Track.h"

namespace {

using namespace sequence_test;

// One function main, an empty sequence, and sequence s at index 1 with event entries at slots 0,
// 6, 3 and -1, one of them naming a missing function, and moments at 2, 4 and 6 naming main, a
// missing function and nothing.
const char* const kSequenceBindGame =
    "code main\n push.d 1\n conv.d.v\n ret.v\nend\n"
    "script main main\n"
    "sequence-empty\n"
    "sequence s\n length 10\n"
    " event 0 main\n event 6 main\n event 3 nosuch\n event -1 main\n"
    " moment 2 0 ch 0 main\n moment 4 0 ch 0 nosuch\n moment 6 0 ch 0\n"
    "end\n";

class SequenceBindTest : public SequenceTest {
protected:
    // True only when the member holds a non-null object of script-reference kind, the form binding
    // leaves.
    static bool HoldsMethod(VXObjectBase* object, const char* member)
    {
        const RValue* v = object->FindMember(member);
        return v != nullptr && ValueKind(*v) == VALUE_OBJECT && v->pObj != nullptr &&
               v->pObj->m_kind == OBJECT_KIND_SCRIPTREF;
    }
};

TEST_F(SequenceBindTest, EventEntriesAndMomentsBecomeMethods)
{
    ASSERT_TRUE(Load(kSequenceBindGame));
    CSequence* s = g_SequenceManager.GetSequence(1);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(HoldsMethod(s, "event_create"));
    // Before binding s holds no method; afterwards the entries naming main have become methods,
    // while the one naming an unknown function leaves its member unset.
    ASSERT_TRUE(BindSequenceEventScripts());
    EXPECT_TRUE(HoldsMethod(s, "event_create"));
    EXPECT_TRUE(HoldsMethod(s, "event_async_system"));
    EXPECT_FALSE(HoldsMethod(s, "event_step")) << "an unknown function binds nothing";

    IKeyframeStore* moments = s->m_momentKeyframes;
    ASSERT_EQ(moments->GetKeyframeCount(), 3);
    // The moment datum on channel 0 of key k.
    auto datum = [&](int32_t k) { return static_cast<CMomentEventKey*>(*moments->KeyAt(k)->m_channels->Find(0)); };
    EXPECT_TRUE(HoldsMethod(datum(0), "event"));
    EXPECT_FALSE(HoldsMethod(datum(1), "event"));
    // Binding clears m_functionName on every moment, bound or not.
    for (int32_t k = 0; k < 3; ++k)
        EXPECT_EQ(datum(k)->m_functionName, nullptr) << "names are dropped, found or not: " << k;
}

} // namespace
