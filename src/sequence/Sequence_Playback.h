// Sequence playback: the playing copies of sequences on room layers
// (sequence instances), their per-step update, the evaluation of their track
// trees into evaluation nodes, parameter-track values, the message and moment
// events they raise, and the drawing of sequence elements.
//
// Invariants:
// - the track path stack is empty between updates and draws: every walk pops
//   what it pushed on every way out, exceptions included (TrackPathScope);
// - a sequence instance lives in one slot of the manager's instance array
//   from NewInstance to FreeInstance and is a collector root meanwhile;
// - evaluation nodes are reused by position: the n-th evaluated track of a
//   list always uses the n-th node of that list;
// - the two per-instance maps own their key copies;
// - event_data names a live map only while a broadcast runs, else -1.
//
// Main thread only.
#pragma once

#include <cmath>
#include <cstdint>

#include "foundation/Hash.h"
#include "sequence/Sequence_Object.h"

class CInstance;
class CRoom;
class CSequence;
class CSprite;
class CSequenceBaseTrack;
class CInstanceTrackKey;
class IKeyframe;
struct CLayer;
struct CLayerElement;
struct CLayerSequenceElement;

// Instances a sequence drives (set by instance-track evaluation).
constexpr uint32_t IF_SEQUENCE_DRIVEN = 0x800000;
// Script changes of an element since its last update (refreshFlags).
constexpr uint32_t SEQ_REFRESH_ANGLE = 0x100;
constexpr uint32_t SEQ_REFRESH_POSITION = 0x4000;
constexpr uint32_t SEQ_REFRESH_SCALE = 0x8000;

// ---- the track path ---------------------------------------------------------------------------

// An owned copy of the path stack: the key of the per-instance maps.
struct TrackPath {
    int32_t count;
    const void** items;
};
struct TrackPathTraits {
    static uint32_t Hash(const TrackPath& p);
    static bool Equal(const TrackPath& a, const TrackPath& b);
};

// The stack itself (read through the functions below; inline because every
// step of a walk pushes and pops).
struct TrackPathStack {
    const void** items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};
extern TrackPathStack g_TrackPathStack;
// Makes room for one more item.
void TrackPath_Grow();

inline void TrackPath_Push(const void* item)
{
    if (g_TrackPathStack.count == g_TrackPathStack.capacity)
        TrackPath_Grow();
    g_TrackPathStack.items[g_TrackPathStack.count++] = item;
}
void TrackPath_Pop();
inline int32_t TrackPath_Depth()
{
    return g_TrackPathStack.count;
}
bool TrackPath_Contains(const void* item);
// The stack back to a depth (exception exits of the walks).
inline void TrackPath_PopTo(int32_t depth)
{
    if (depth >= 0 && depth < g_TrackPathStack.count)
        g_TrackPathStack.count = depth;
}

// Pushes on construction, pops on every exit.
class TrackPathScope {
public:
    explicit TrackPathScope(const void* item) : m_depth(TrackPath_Depth()) { TrackPath_Push(item); }
    ~TrackPathScope() { TrackPath_PopTo(m_depth); }
    TrackPathScope(const TrackPathScope&) = delete;
    TrackPathScope& operator=(const TrackPathScope&) = delete;

private:
    int32_t m_depth;
};

struct TrackAudioEntry {
    int32_t voice = -1;
    int32_t startDirection = 1;
    int32_t emitter = -1;
};
struct TrackInstanceEntry {
    CInstanceTrackKey* key = nullptr;
    int32_t objectOverride = -1;
    int32_t instanceId = -1;
    bool owned = false;
};
using TrackAudioMap = Hash<TrackPath, TrackAudioEntry, TrackPathTraits>;
using TrackInstanceMap = Hash<TrackPath, TrackInstanceEntry, TrackPathTraits>;

// ---- audio --------------------------------------------------------------------------------------

// The audio engine's calls playback uses. Unset members answer "no emitter"
// and do nothing, so audio keys play nothing until an engine installs them.
struct SequenceAudioT {
    int32_t (*createEmitter)() = nullptr;
    void (*freeEmitter)(int32_t emitter) = nullptr;
    int32_t (*play)(int32_t emitter, int32_t sound, bool loop, float priority) = nullptr;
    void (*stop)(int32_t voice) = nullptr;
    void (*pause)(int32_t voice) = nullptr;
    void (*resume)(int32_t voice) = nullptr;
    bool (*isPaused)(int32_t voice) = nullptr;
    void (*setTrackPosition)(int32_t voice, float seconds) = nullptr;
    void (*setEmitterGain)(int32_t emitter, float gain) = nullptr;
    void (*setEmitterPitch)(int32_t emitter, float pitch) = nullptr;
    void (*setEmitterPosition)(int32_t emitter, float x, float y, float z) = nullptr;
};
extern SequenceAudioT SequenceAudio;

// ---- evaluation nodes ---------------------------------------------------------------------------

class TrackEvalNode : public CSequenceBaseClass {
public:
    TrackEvalNode();
    ~TrackEvalNode() override;
    bool Mark(uint32_t* visited, int32_t visitedBits) override;
    // matrix = T(-origin) x S(scale) x Rz(rotation) x T(pos).
    void BuildMatrix();

    CSequenceBaseTrack* track = nullptr;
    float matrix[16] = {};
    float lastHead = -1.0f;
    uint32_t overrideFlags = 0;
    uint32_t heldParameters = 0;
    uint32_t presentParameters = 0;
    float posx = 0, posy = 0, rotation = 0;
    float scalex = 1, scaley = 1;
    float colourMultiply[4] = {1, 1, 1, 1};
    float colourAdd[4] = {0, 0, 0, 0};
    float xorigin = 0, yorigin = 0;
    float gain = 1, pitch = 1, falloff = 0;
    float imageIndex = 0, imageSpeed = 1;
    float imageTime = 0;
    // Kind values.
    int32_t spriteIndex = -1;
    int32_t emitterIndex = -1, voiceHandle = -1;
    int32_t instanceId = -1;
    CSequence* nestedSequence = nullptr;
    int32_t nestedIndex = -1;
    float frameSize[2] = {0, 0};
    float characterSpacing = 0, lineSpacing = 0, paragraphSpacing = 0;
    // The local frame a graphic node's sequence-backed sprite stood at in
    // the last update and the start of the key that showed it (not a
    // number while none did): the sprite's message keys are crossed from
    // there, in the sprite sequence's own frames.
    float previousLocalFrame = NAN;
    float spriteKeyStart = NAN;
    // The point each of the track's first parameter sub-tracks found last
    // (a guess the lookup confirms before using).
    static constexpr int32_t kPointHints = 8;
    uint16_t pointHints[kPointHints] = {};
    TrackEvalNode* next = nullptr;
    TrackEvalNode* parent = nullptr;
    TrackEvalNode* firstChild = nullptr;
};

// ---- sequence instances -------------------------------------------------------------------------

class CSequenceInstance : public CSequenceBaseClass {
public:
    CSequenceInstance();
    ~CSequenceInstance() override;
    bool Mark(uint32_t* visited, int32_t visitedBits) override;
    // Stops every voice, frees every emitter and the audio map's keys.
    void ClearWeakRefs() override;

    void Pause();
    void Resume();
    void LinkInstances(bool link);
    void ReleaseInstances();
    void FreeAudio();
    void StopAudio();
    // The first-step walks; replacement R < 10000 is an object index, an
    // instance id otherwise (ids begin at 100000).
    void CreateTrackInstances(CSequenceBaseTrack* first, int32_t objectIndex, int32_t replacement, int32_t layerId);
    void CreateAudioEmitters(CSequenceBaseTrack* first);

    int32_t slotIndex = -1;
    TrackEvalNode* evalRoot = nullptr;
    int32_t sequenceIndex = -1;
    float headPosition = 0;
    float previousHeadPosition = 0;
    float headDirection = 1.0f;
    float speedScale = 1.0f;
    float volume = 1.0f;
    bool paused = false;
    bool finished = false;
    bool started = false;
    bool wrapped = false;
    int32_t elementId = -1;
    TrackAudioMap* audioMap;
    TrackInstanceMap* instanceMap;
};

// The entries of the path now on the stack (null when none).
TrackInstanceEntry* SequenceInstance_FindInstanceEntry(CSequenceInstance* instance);
TrackAudioEntry* SequenceInstance_FindAudioEntry(CSequenceInstance* instance);

// ---- loop modes, update, evaluation -------------------------------------------------------------

// finished is cleared on entry; wrapped is only ever set. A sequence of
// length 0 or less plays as a one-shot standing at 0.
void Sequence_ApplyLoopMode(const CSequence* sequence, float* head, float* direction, bool* finished, bool* wrapped);
// The same rules for a bare loop mode and length.
void ApplyLoopModeRule(int32_t loopMode, float length, float* head, float* direction, bool* finished,
                       bool* wrapped);

// Advances, evaluates and queues every sequence element of the room, then
// dispatches the message and moment events.
void UpdateSequenceElements(CRoom* room);

void EvaluateTrackTree(CLayerSequenceElement* element, CSequence* sequence, CSequenceInstance* instance,
                       TrackEvalNode** slot, VXObjectBase* parentObject, float head, float previousHead,
                       float direction, float* worldMatrix, CSequenceBaseTrack* parentTrack,
                       CSequenceBaseTrack* first, bool force);

// ---- parameter tracks ---------------------------------------------------------------------------

bool ParameterTrack_GetChannelValue(CSequenceBaseTrack* track, int32_t channel, float* out, float head,
                                    float length);
// Through the track's link chain; colour tracks answer the colour word in
// *colour (channel ignored), real tracks the value in *value.
bool ParameterTrack_GetValueLinked(CSequenceBaseTrack* track, int32_t channel, float* value, uint32_t* colour,
                                   float head, float length);
bool ParameterTrack_IntegrateChannel(CSequenceBaseTrack* track, int32_t channel, float* out, float from, float to);
void ApplyParameterTracks(CSequenceBaseTrack* track, TrackEvalNode* node, uint32_t mask, float head, float length);
float SpriteFramesTrack_GetImageIndexAt(CSequenceBaseTrack* track, float head);
int32_t Track_GetLinkedKeyframeCount(CSequenceBaseTrack* track);

// ---- events -------------------------------------------------------------------------------------

// The handle of the map a running broadcast shows as event_data, else -1.
int32_t SequenceEvents_EventData();
void SequenceEvents_ClearPending();
void QueueMessageEvents(CSequenceInstance* instance, CSequence* sequence, int32_t elementId, double fps);
void QueueMomentEvents(CSequenceInstance* instance, CSequence* sequence, double fps);
void QueueSpriteMessageEvents(CSequence* sequence, int32_t id, double fps, float speedScale, float direction,
                              float previous, float position);
void DispatchSequenceMessageEvents(CRoom* room);
void DispatchSequenceMomentEvents();
void DispatchSpriteMessageEvents(CRoom* room);
int32_t SequenceEvents_PendingMessages();
int32_t SequenceEvents_PendingMoments();
int32_t SequenceEvents_PendingSprites();
// (7, 76) broadcast, (7, 75) async system, (3, 0/1/2) step, begin, end.
void SequenceManager_CallEventOnElements(CRoom* room, int32_t type, int32_t subtype);
// Types 0 create, 1 destroy, 12 clean up, 3 with subtypes 0 to 2.
void CallSequenceObjectEvent(CSequenceInstance* instance, int32_t type, int32_t subtype);

// ---- drawing --------------------------------------------------------------------------------------

void Layer_DrawSequenceElement(CLayer* layer, CLayerSequenceElement* element);
// The frame a graphic key starting at keyStart (span frames long) shows of
// the sprite at head h of the playing sequence s, through the node's image
// speed and image index overrides; negative when nothing is shown.
float SequenceGraphicFrame(CSprite* sprite, float keyStart, float span, const CSequence* s, const TrackEvalNode* n,
                           float h);

// ---- sprites with a sequence of their own -------------------------------------------------------

class CSprite;
struct CLayerSpriteElement;
// One step of an instance's animation when its sprite carries a sequence:
// an image index set by script moves the head first (no message keys);
// the head advances by direction x image_speed x the sequence's speed,
// follows the loop mode, shows the frames track's image there and queues
// the message keys it crossed; a wrap or a one-shot end raises animation
// end. False (nothing done) for any other sprite.
bool SpriteSequence_AnimateInstance(CInstance* instance);
// The same step of a layer sprite element (by the sprite's own playback
// speed, fps the game speed); false for a sprite without a sequence.
bool SpriteSequence_StepElement(CLayerSpriteElement* element, float fps);
// The sprite's own sequence, null for a plain sprite.
CSequence* SpriteSequence_Of(const CSprite* sprite);
// Frames of a sprite's own sequence q a key of the playing sequence shows
// per frame of the playing sequence: q's frames per game frame over the
// playing sequence's (each speed per second divided by the game speed).
float SpriteSequence_RateIn(const CSequence* q, const CSequence* playing, double gameFps);
// A local frame of q folded by q's loop mode.
float SpriteSequence_Fold(const CSequence* q, float frame);
// The image q's frames track shows at the frame: the covering key's
// image, -1 when none covers it, 0 when q has no frames track.
float SpriteSequence_ImageAt(const CSequence* q, float frame);
// The playback of a sprite's sequence, which the speed getters answer in
// place of the sprite's own; false (nothing written) without one.
bool SpriteSequence_GetSpeed(const CSprite* sprite, float* speed, int32_t* type);
// sprite_set_speed on a sprite that carries a sequence sets its speed too.
void SpriteSequence_SetSpeed(CSprite* sprite, float speed, int32_t type);
// Lets go of every sprite's sequence (the sprites then step as plain
// sprites): before the collector frees what its roots held at a game's end.
void SpriteSequence_ReleaseAll();
// The sprite table's sequence reader and release, and the layer step's
// sprite elements.
void SpriteSequence_InstallHooks();

// ---- wiring -------------------------------------------------------------------------------------

// The game frame rate the update divides speeds by (frames per second).
extern double (*SequencePlayback_GameFps)();
// Fills the layer system's sequence-instance calls, the room's sequence
// list, the asynchronous events' sequence half, event_data and the room
// drawing's sequence elements (other element kinds go to the drawer there
// before).
void SequencePlayback_InstallHooks();
