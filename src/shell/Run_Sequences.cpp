// The sequence player's places in the step: the sequence objects' step
// methods, the elements' update after the layer effects' step, the sprite
// events before motion, the animation of sprites that carry a sequence,
// event_data, and the game frame rate it plays by.
#include <cstring>

#include "assets/Effect_Manager.h"
#include "assets/Skeleton_Sprite.h"
#include "foundation/Support_Timing.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "sequence/Sequence_Playback.h"
#include "shell/IO_Gestures.h"
#include "shell/Run_Frame.h"
#include "shell/Run_Room.h"
#include "world/Room_Class.h"

void Run_InstallSequenceHooks()
{
    SequencePlayback_InstallHooks();
    SequencePlayback_GameFps = [] { return GameSpeed_GetFPS(&g_RunGameSpeed); };
    g_RunPhaseHooks.sequenceObjects = [](const char* method) {
        const int32_t subtype = std::strcmp(method, "step_begin") == 0 ? 1 : std::strcmp(method, "step_end") == 0 ? 2 : 0;
        SequenceManager_CallEventOnElements(Room_Current(), 3, subtype);
    };
    // The layer effects' step comes first.
    g_RunPhaseHooks.layerEffectsAndSequences = [] {
        Effects_Step(Room_Current());
        UpdateSequenceElements(Room_Current());
    };
    g_RunPhaseHooks.sequenceQueuedEvents = [] { DispatchSpriteMessageEvents(Room_Current()); };
    // Instances whose sprite carries its own sequence animate by it.
    g_RunPhaseHooks.sequenceAnimation = SpriteSequence_AnimateInstance;
    // A gesture event's map while one is dispatched, else a skeleton
    // animation event's, else the sequences'.
    g_BuiltinRowHooks.eventDataMap = [] {
        const int32_t gesture = Gestures_EventData();
        const int32_t skeleton = gesture >= 0 ? gesture : Skeleton_EventData();
        return skeleton >= 0 ? skeleton : SequenceEvents_EventData();
    };
}
