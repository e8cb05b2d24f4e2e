// The audio built-ins: the scripts' way into the audio engine, registered in
// one fixed order so that every game sees the same numbering. With
// "-noaudio" every built-in but four returns before it sets a result; a call
// with fewer arguments than the row reads is refused.

#include "audio/Function_Audio.h"

#include "audio/Audio_BufferSound.h"
#include "audio/Audio_Debug.h"
#include "audio/Audio_Emitter.h"
#include "audio/Audio_Group.h"
#include "audio/Audio_Main.h"
#include "audio/Audio_Ogg.h"
#include "audio/Audio_Queue.h"
#include "audio/Audio_Record.h"
#include "audio/Audio_Settings.h"
#include "audio/Audio_Sound.h"
#include "audio/Audio_Stream.h"
#include "containers/Async_Events.h"
#include "containers/DS_Slots.h"
#include "script/Code_Builtin.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "foundation/Support_Console.h"
#include "sequence/Asset_Lookup.h"
#include "sequence/Sequence_Playback.h"
#include "vm/Code_Function.h"

namespace {

// False (with the script error raised) when fewer than `wanted` arguments
// were given.
bool Need(int argc, int wanted)
{
    // On too few arguments the runtime error names the built-in being run, and false tells the
    // caller to skip its work and leave the result unset.
    if (argc >= wanted)
        return true;
    RaiseRuntimeError("incorrect number of arguments to %s",
                      g_pCurrentBuiltinName != nullptr ? g_pCurrentBuiltinName : "");
    return false;
}

// Sound is on for a built-in that reads `wanted` arguments.
bool Ready(int argc, int wanted)
{
    // -noaudio is checked first, so with it no argument-count error is raised either.
    return !Audio_NoAudio() && Need(argc, wanted);
}

float ArgFloat(RValue* args, int i)
{
    // Script numbers are doubles, narrowed here to the float the audio core takes.
    return static_cast<float>(GetArgReal(args, i));
}

float NonNegative(double d)
{
    // Clamps after narrowing: -0.5 becomes 0, and 2.0 stays 2.0.
    const auto f = static_cast<float>(d);
    return f < 0.0f ? 0.0f : f;
}

bool Given(int argc, RValue* args, int i)
{
    // An argument past argc or left undefined counts as not given, so the request keeps its
    // default for that option.
    return argc > i && args[i].kind != VALUE_UNDEFINED;
}

// The optional gain, offset, pitch and listener mask after `first`.
void ReadPlayOptions(AudioPlayRequest& r, int argc, RValue* args, int first)
{
    // The four options sit at first, first+1, first+2 and first+3 in this order. Only given ones
    // overwrite the request, and the first three are clamped at zero.
    if (Given(argc, args, first))
        r.gain = NonNegative(GetArgReal(args, first));
    if (Given(argc, args, first + 1))
        r.startOffset = NonNegative(GetArgReal(args, first + 1));
    if (Given(argc, args, first + 2))
        r.pitch = NonNegative(GetArgReal(args, first + 2));
    if (Given(argc, args, first + 3))
        r.listenerMask = static_cast<int32_t>(GetArgUInt32(args, first + 3));
}

void PlaySound(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Audio_NoAudio())
        return;
    if (argc < 3)
        RaiseRuntimeError("audio_play_sound requires at least 3 arguments");
    // Argument 0 is the sound, 2 the loop flag and 1 the priority, which Audio_PlainRequest takes
    // last; the options start at index 3.
    AudioPlayRequest r = Audio_PlainRequest(GetArgInt32(args, 0), GetArgBool(args, 2),
                                            static_cast<float>(GetArgReal(args, 1)));
    ReadPlayOptions(r, argc, args, 3);
    SetResultReal(result, Audio_PlaySound(r));
}

void PlaySoundOn(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Audio_NoAudio())
        return;
    if (argc < 4)
        RaiseRuntimeError("audio_play_sound_on requires at least 4 arguments");
    // Argument 0 is the emitter, 1 the sound, 2 the loop flag and 3 the priority; the options
    // start at index 4.
    AudioPlayRequest r = Audio_EmitterRequest(GetArgInt32(args, 0), GetArgInt32(args, 1), GetArgBool(args, 2),
                                              ArgFloat(args, 3));
    ReadPlayOptions(r, argc, args, 4);
    SetResultReal(result, Audio_PlaySound(r));
}

void PlaySoundAt(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Audio_NoAudio())
        return;
    if (argc < 9)
        RaiseRuntimeError("audio_play_sound_at requires at least 9 arguments");
    float place[6];
    // Arguments 1 to 6 go into place in order, 7 is the loop flag and 8 the priority; the options
    // start at index 9.
    for (int i = 0; i < 6; ++i)
        place[i] = ArgFloat(args, 1 + i);
    AudioPlayRequest r = Audio_PositionRequest(GetArgInt32(args, 0), GetArgBool(args, 7), place, ArgFloat(args, 8));
    ReadPlayOptions(r, argc, args, 9);
    SetResultReal(result, Audio_PlaySound(r));
}

// Wraps a core that takes one id and returns nothing; the script result is left unset.
template <void (*Core)(int32_t)>
void OnId(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 1))
        Core(GetArgInt32(args, 0));
}

// A number from an int query.
template <typename R, R (*Query)(int32_t)>
void NumberOf(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 1))
        SetResultReal(result, double(Query(GetArgInt32(args, 0))));
}

// The real is narrowed to float before it reaches the core.
template <void (*Core)(int32_t, float)>
void IdAndReal(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 2))
        Core(GetArgInt32(args, 0), ArgFloat(args, 1));
}

template <void (*Core)(int32_t, int32_t)>
void IdAndInt(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 2))
        Core(GetArgInt32(args, 0), GetArgInt32(args, 1));
}

// (id, gain, time in ms): sound and group gains.
template <void (*Core)(int32_t, float, int32_t)>
void GainOver(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 3))
        Core(GetArgInt32(args, 0), ArgFloat(args, 1), GetArgInt32(args, 2));
}

// (index, three reals): emitter and listener positions and velocities.
template <void (*Core)(int32_t, float, float, float)>
void IndexAndThree(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 4))
        Core(GetArgInt32(args, 0), ArgFloat(args, 1), ArgFloat(args, 2), ArgFloat(args, 3));
}

// The same for listener 0, given only the three reals.
template <void (*Core)(int32_t, float, float, float)>
void ListenerThree(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    // Reads three arguments instead of four and always passes listener 0 as the index.
    if (Ready(argc, 3))
        Core(0, ArgFloat(args, 0), ArgFloat(args, 1), ArgFloat(args, 2));
}

// Component 0 to 5 matches the x, y, z, vx, vy and vz rows of the table.
template <int Component>
void EmitterComponent(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 1))
        SetResultReal(result, Audio_GetEmitterComponent(GetArgInt32(args, 0), Component));
}

void Exists(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 1))
        SetResultReal(result, Audio_Exists(GetArgInt32(args, 0)) ? 1.0 : 0.0);
}

void IsPlayable(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // Uses Need instead of Ready, so it answers even under -noaudio; it is one of the four
    // exceptions.
    if (Need(argc, 1))
        SetResultReal(result, Audio_Exists(GetArgInt32(args, 0)) ? 1.0 : 0.0);
}

void GetName(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!Ready(argc, 1))
        return;
    const char* name = Audio_GetName(GetArgInt32(args, 0));
    // The old content of result is released before the name string is written over it.
    ReleaseValue(&result);
    SetStringValue(&result, name);
}

void SetTrackPosition(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 2))
        Audio_SetTrackPos(GetArgInt32(args, 0), ArgFloat(args, 1));
}

void SoundPitch(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 2))
        Audio_SoundPitch(GetArgInt32(args, 0), ArgFloat(args, 1));
}

void MasterGain(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    // This older one-argument form always targets listener 0.
    if (Ready(argc, 1))
        Audio_SetMasterGain(0, ArgFloat(args, 0));
}

void CreateBufferSound(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!Ready(argc, 6))
        return;
    int32_t a[6];
    // All six arguments are read as integers and passed in order.
    for (int i = 0; i < 6; ++i)
        a[i] = GetArgInt32(args, i);
    SetResultReal(result, Audio_CreateBufferSound(a[0], a[1], a[2], a[3], a[4], a[5]));
}

void CreatePlayQueue(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 3))
        SetResultReal(result, Audio_CreatePlayQueue(GetArgInt32(args, 0), GetArgInt32(args, 1), GetArgInt32(args, 2)));
}

void QueueSound(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 4))
        SetResultReal(result, Audio_QueueBuffer(GetArgInt32(args, 0), GetArgInt32(args, 1), GetArgInt32(args, 2),
                                                GetArgInt32(args, 3)));
}

void EmitterCreate(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // Reads no argument, so it cannot raise an argument-count error.
    if (!Audio_NoAudio())
        SetResultReal(result, Audio_CreateEmitter());
}

void EmitterExists(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 1))
        SetResultReal(result, Audio_EmitterExists(GetArgInt32(args, 0)) ? 1.0 : 0.0);
}

void EmitterFalloff(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 4))
        Audio_SetEmitterFalloff(GetArgInt32(args, 0), ArgFloat(args, 1), ArgFloat(args, 2), ArgFloat(args, 3));
}

// Reads six reals from args[0..5]; callers shift args to skip any leading index.
void SetOrientation(int32_t listener, RValue* args)
{
    float values[6];
    for (int i = 0; i < 6; ++i)
        values[i] = ArgFloat(args, i);
    Audio_SetListenerOrientation(listener, values);
}

void ListenerOrientation(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 6))
        SetOrientation(0, args);
}

void ListenerSetOrientation(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    // args + 1 skips the listener index, so the six reals are arguments 1 to 6.
    if (Ready(argc, 7))
        SetOrientation(GetArgInt32(args, 0), args + 1);
}

void ListenerData(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!Ready(argc, 1))
        return;
    const AudioListener* l = Audio_GetListener(GetArgInt32(args, 0));
    // A listener the core does not return gives -1 instead of a map.
    if (l == nullptr) {
        SetResultReal(result, -1.0);
        return;
    }
    // Keys and values pair up by position: key i gets values[i].
    static const char* const kKeys[12] = {"x",        "y",        "z",    "vx",   "vy",   "vz",
                                          "lookat_x", "lookat_y", "lookat_z", "up_x", "up_y", "up_z"};
    const double values[12] = {l->x, l->y, l->z, l->vx, l->vy, l->vz,
                               l->lookAt[0], l->lookAt[1], l->lookAt[2], l->up[0], l->up[1], l->up[2]};
    SetResultReal(result, DsMap_CreateFromPairs(12, kKeys, values, nullptr));
}

void ListenerCount(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // Always reports one listener while audio is on.
    if (!Audio_NoAudio())
        SetResultReal(result, 1.0);
}

void ListenerInfo(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!Ready(argc, 1))
        return;
    // Only listener 0 is described; any other index gives -1.
    if (GetArgInt32(args, 0) != 0) {
        SetResultReal(result, -1.0);
        return;
    }
    static const char* const kKeys[3] = {"name", "mask", "index"};
    // Only name has a text here; mask and index come from values, as 1 and 0.
    static const char* const kTexts[3] = {"default", nullptr, nullptr};
    const double values[3] = {0.0, 1.0, 0.0};
    SetResultReal(result, DsMap_CreateFromPairs(3, kKeys, values, kTexts));
}

// Reads no argument, so it cannot raise an argument-count error.
void GetListenerMask(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    if (!Audio_NoAudio())
        SetResultReal(result, Audio_GetDefaultListenerMask());
}

void SetListenerMask(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 1))
        Audio_SetDefaultListenerMask(GetArgInt32(args, 0));
}

// Wraps a core that takes no argument; nothing runs under -noaudio.
template <void (*Core)()>
void OnAll(RValue&, CInstance*, CInstance*, int, RValue*)
{
    if (!Audio_NoAudio())
        Core();
}

// Turns a boolean query on one id into 1 or 0 for the script.
template <bool (*Query)(int32_t)>
void AskId(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 1))
        SetResultReal(result, Query(GetArgInt32(args, 0)) ? 1.0 : 0.0);
}

// Named instances of the templates, so the table rows read by purpose.
constexpr auto StopSound = OnId<Audio_StopSound>;
constexpr auto PauseSound = OnId<Audio_PauseSound>;
constexpr auto ResumeSound = OnId<Audio_ResumeSound>;
constexpr auto ChannelNum = OnId<Audio_SetChannelCount>;
constexpr auto PauseAll = OnAll<Audio_PauseAll>;
constexpr auto ResumeAll = OnAll<Audio_ResumeAll>;
constexpr auto IsPlaying = AskId<Audio_IsPlaying>;
constexpr auto IsPaused = AskId<Audio_IsPaused>;

void StopAll(RValue&, CInstance*, CInstance*, int, RValue*)
{
    // Passes false to Audio_StopAll for a plain script stop.
    if (!Audio_NoAudio())
        Audio_StopAll(false);
}

void System(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // Under -noaudio nothing is set; otherwise the result is 1 or 0 by Audio_Enabled, which is a
    // separate check.
    if (!Audio_NoAudio())
        SetResultReal(result, Audio_Enabled() ? 1.0 : 0.0);
}

void SystemIsAvailable(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // Always true, even under -noaudio; one of the four exceptions.
    SetResultBool(result, true);
}

void Deprecated(const char* name)
{
    g_pConsole->Output("%s :: deprecated function\n", name);
}

// Name is a template argument, so each text must be a named array with static storage, as
// kPlayMusic and the rest below are; the built-in only logs and sets no result.
template <const char* Name>
void DeprecatedNamed(RValue&, CInstance*, CInstance*, int, RValue*)
{
    if (!Audio_NoAudio())
        Deprecated(Name);
}

constexpr char kPlayMusic[] = "audio_play_music";
constexpr char kStopMusic[] = "audio_stop_music";
constexpr char kPauseMusic[] = "audio_pause_music";
constexpr char kResumeMusic[] = "audio_resume_music";
constexpr char kMusicGain[] = "audio_music_gain";

void MusicIsPlaying(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    if (Audio_NoAudio())
        return;
    // Logs like the other music built-ins but, unlike them, also returns 0.
    Deprecated("audio_music_is_playing");
    SetResultReal(result, 0.0);
}

void MciCommand(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // Always returns an empty string and ignores its argument, under -noaudio as well.
    ReleaseValue(&result);
    SetStringValue(&result, "");
}

void CreateSyncGroup(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // Any value above zero passes true to Audio_CreateSyncGroup.
    if (Ready(argc, 1))
        SetResultReal(result, Audio_CreateSyncGroup(GetArgInt32(args, 0) > 0));
}

void PlayInSyncGroup(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 2))
        SetResultReal(result, Audio_PlayInSyncGroup(GetArgInt32(args, 0), GetArgInt32(args, 1)));
}

// The sync-group operations given a group index, with audio on.
template <void (COggAudioPool::*Operation)(int32_t)>
void OnSyncGroup(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (Ready(argc, 1) && Audio_Enabled())
        (OggPool().*Operation)(GetArgInt32(args, 0));
}

void SyncGroupIsPlaying(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // 0 when audio is disabled, without asking the pool.
    if (Ready(argc, 1))
        SetResultReal(result, Audio_Enabled() && OggPool().IsSyncGroupPlaying(GetArgInt32(args, 0)) ? 1.0 : 0.0);
}

void SyncGroupTrackPos(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // -1 when audio is disabled, without asking the pool.
    if (Ready(argc, 1))
        SetResultReal(result, Audio_Enabled() ? OggPool().GetSyncGroupTrackPos(GetArgInt32(args, 0)) : -1.0);
}

void SetOverlayWord(uint32_t word)
{
    // The overlay hook may be unset; then the word goes nowhere.
    if (g_AudioSetOverlayFlags != nullptr)
        g_AudioSetOverlayFlags(word);
}

void SyncGroupDebug(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!Ready(argc, 1))
        return;
    const int32_t group = GetArgInt32(args, 0);
    // -1 sends word 0 and any other group sends 0x20; the group is then given to the pool even
    // when audio is disabled.
    SetOverlayWord(group == -1 ? 0 : 0x20);
    OggPool().SetDebugSyncGroup(group);
}

void Debug(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    // Any value above zero sends 0x10, and anything else sends 0.
    if (Ready(argc, 1))
        SetOverlayWord(GetArgInt32(args, 0) > 0 ? 0x10 : 0);
}

void GroupName(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!Ready(argc, 1))
        return;
    // The result is released before the group's name is written over it.
    const char* name = AudioGroup_GetName(GetArgInt32(args, 0));
    ReleaseValue(&result);
    SetStringValue(&result, name);
}

void CreateStream(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // The name is the one string argument; the id returned is -1 when no area holds the file.
    if (Ready(argc, 1))
        SetResultReal(result, Audio_CreateStream(GetArgString(args, 0)));
}

void RecorderCount(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    if (!Audio_NoAudio())
        SetResultReal(result, Audio_GetRecorderCount());
}

void StopRecording(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // Uses Need instead of Ready, so it runs under -noaudio; one of the four exceptions.
    if (Need(argc, 1))
        SetResultReal(result, Audio_StopRecording(GetArgInt32(args, 0)));
}

// Each row gives the script name, the handler and the declared argument count, with -1 for a
// variable count. A built-in's number is its row position, so a row inserted mid-table renumbers
// every later one; new rows belong at the end.
const BuiltinEntry kAudioBuiltins[] = {
    {"audio_play_sound", PlaySound, -1},
    {"audio_play_sound_on", PlaySoundOn, -1},
    {"audio_play_sound_at", PlaySoundAt, -1},
    {"audio_stop_sound", StopSound, 1},
    {"audio_pause_sound", PauseSound, 1},
    {"audio_resume_sound", ResumeSound, 1},
    {"audio_pause_all", PauseAll, 0},
    {"audio_resume_all", ResumeAll, 0},
    {"audio_stop_all", StopAll, 0},
    {"audio_is_playing", IsPlaying, 1},
    {"audio_is_paused", IsPaused, 1},
    {"audio_exists", Exists, 1},
    {"audio_sound_is_playable", IsPlayable, 1},
    {"audio_get_type", (NumberOf<int32_t, Audio_GetType>), 1},
    {"audio_get_name", GetName, 1},
    {"audio_sound_length", (NumberOf<float, Audio_GetLength>), 1},
    {"audio_sound_gain", GainOver<Audio_SoundGain>, 3},
    {"audio_sound_get_gain", (NumberOf<float, Audio_GetSoundGain>), 1},
    {"audio_sound_pitch", SoundPitch, 2},
    {"audio_sound_get_pitch", (NumberOf<float, Audio_GetSoundPitch>), 1},
    {"audio_sound_set_track_position", SetTrackPosition, 2},
    {"audio_sound_get_track_position", (NumberOf<float, Audio_GetTrackPos>), 1},
    {"audio_sound_get_listener_mask", (NumberOf<int32_t, Audio_GetVoiceListenerMask>), 1},
    {"audio_sound_set_listener_mask", IdAndInt<Audio_SetVoiceListenerMask>, 2},
    {"audio_master_gain", MasterGain, 1},
    {"audio_set_master_gain", IdAndReal<Audio_SetMasterGain>, 2},
    {"audio_get_master_gain", (NumberOf<float, Audio_GetMasterGain>), 1},
    {"audio_falloff_set_model", OnId<Audio_SetFalloffModel>, 1},
    {"audio_channel_num", ChannelNum, 1},
    {"audio_system", System, 0},
    {"audio_system_is_available", SystemIsAvailable, 0},
    {"audio_debug", Debug, 1},
    {"audio_emitter_create", EmitterCreate, 0},
    {"audio_emitter_free", OnId<Audio_FreeEmitter>, 1},
    {"audio_emitter_exists", EmitterExists, 1},
    {"audio_emitter_position", IndexAndThree<Audio_SetEmitterPosition>, 4},
    {"audio_emitter_velocity", IndexAndThree<Audio_SetEmitterVelocity>, 4},
    {"audio_emitter_falloff", EmitterFalloff, 4},
    {"audio_emitter_gain", IdAndReal<Audio_SetEmitterGain>, 2},
    {"audio_emitter_pitch", IdAndReal<Audio_SetEmitterPitch>, 2},
    {"audio_emitter_get_gain", (NumberOf<float, Audio_GetEmitterGain>), 1},
    {"audio_emitter_get_pitch", (NumberOf<float, Audio_GetEmitterPitch>), 1},
    {"audio_emitter_get_x", EmitterComponent<0>, 1},
    {"audio_emitter_get_y", EmitterComponent<1>, 1},
    {"audio_emitter_get_z", EmitterComponent<2>, 1},
    {"audio_emitter_get_vx", EmitterComponent<3>, 1},
    {"audio_emitter_get_vy", EmitterComponent<4>, 1},
    {"audio_emitter_get_vz", EmitterComponent<5>, 1},
    {"audio_emitter_get_listener_mask", (NumberOf<int32_t, Audio_GetEmitterListenerMask>), 1},
    {"audio_emitter_set_listener_mask", IdAndInt<Audio_SetEmitterListenerMask>, 2},
    {"audio_listener_position", ListenerThree<Audio_SetListenerPosition>, 3},
    {"audio_listener_velocity", ListenerThree<Audio_SetListenerVelocity>, 3},
    {"audio_listener_orientation", ListenerOrientation, 6},
    {"audio_listener_set_position", IndexAndThree<Audio_SetListenerPosition>, 4},
    {"audio_listener_set_velocity", IndexAndThree<Audio_SetListenerVelocity>, 4},
    {"audio_listener_set_orientation", ListenerSetOrientation, 7},
    {"audio_listener_get_data", ListenerData, 1},
    {"audio_get_listener_count", ListenerCount, 0},
    {"audio_get_listener_info", ListenerInfo, 0},
    {"audio_get_listener_mask", GetListenerMask, 0},
    {"audio_set_listener_mask", SetListenerMask, 1},
    {"audio_group_load", AskId<AudioGroup_LoadGroup>, 1},
    {"audio_group_unload", AskId<AudioGroup_UnloadGroup>, 1},
    {"audio_group_is_loaded", AskId<AudioGroup_IsLoaded>, 1},
    {"audio_group_load_progress", (NumberOf<int32_t, AudioGroup_GetProgress>), 1},
    {"audio_group_name", GroupName, 1},
    {"audio_group_stop_all", OnId<Audio_GroupStopAll>, 1},
    {"audio_group_set_gain", GainOver<Audio_GroupSetGain>, 3},
    {"audio_create_buffer_sound", CreateBufferSound, 6},
    {"audio_free_buffer_sound", (NumberOf<int32_t, Audio_FreeBufferSound>), 1},
    {"audio_create_play_queue", CreatePlayQueue, 3},
    {"audio_queue_sound", QueueSound, 4},
    {"audio_free_play_queue", (NumberOf<int32_t, Audio_FreePlayQueue>), 0},
    {"audio_create_stream", CreateStream, 1},
    {"audio_destroy_stream", (NumberOf<int32_t, Audio_DestroyStream>), 1},
    {"audio_get_recorder_count", RecorderCount, 0},
    {"audio_get_recorder_info", (NumberOf<int32_t, Audio_GetRecorderInfo>), 1},
    {"audio_start_recording", (NumberOf<int32_t, Audio_StartRecording>), 1},
    {"audio_stop_recording", StopRecording, 1},
    {"audio_create_sync_group", CreateSyncGroup, 1},
    {"audio_destroy_sync_group", OnSyncGroup<&COggAudioPool::DestroySyncGroup>, 1},
    {"audio_play_in_sync_group", PlayInSyncGroup, 4},
    {"audio_start_sync_group", OnSyncGroup<&COggAudioPool::StartSyncGroup>, 1},
    {"audio_stop_sync_group", OnSyncGroup<&COggAudioPool::StopSyncGroup>, 1},
    {"audio_pause_sync_group", OnSyncGroup<&COggAudioPool::PauseSyncGroup>, 1},
    {"audio_resume_sync_group", OnSyncGroup<&COggAudioPool::ResumeSyncGroup>, 1},
    {"audio_sync_group_is_playing", SyncGroupIsPlaying, 1},
    {"audio_sync_group_get_track_pos", SyncGroupTrackPos, 1},
    {"audio_sync_group_debug", SyncGroupDebug, 1},
    {"audio_play_music", DeprecatedNamed<kPlayMusic>, 2},
    {"audio_stop_music", DeprecatedNamed<kStopMusic>, 0},
    {"audio_pause_music", DeprecatedNamed<kPauseMusic>, 0},
    {"audio_resume_music", DeprecatedNamed<kResumeMusic>, 0},
    {"audio_music_is_playing", MusicIsPlaying, 0},
    {"audio_music_gain", DeprecatedNamed<kMusicGain>, 2},
    {"MCI_command", MciCommand, 1},
};
// Catches any added or removed row when it is compiled.
static_assert(sizeof(kAudioBuiltins) / sizeof(kAudioBuiltins[0]) == 96, "96 audio built-ins");

} // namespace

void RegisterAudioBuiltins()
{
    // Registered in array order, which fixes the numbering.
    for (const BuiltinEntry& e : kAudioBuiltins)
        RegisterBuiltin(e.name, e.function, e.argc);
}

void PostAudioSystemStatus()
{
    constexpr int32_t kAudioSystemEvent = 75;
    static const char* const kKeys[2] = {"event_type", "status"};
    static const char* const kTexts[2] = {"audio_system_status", "available"};
    // Both pairs are texts, so no numeric values are given; the map is posted as an async event of
    // kind kAudioSystemEvent.
    PostAsyncEvent(DsMap_CreateFromPairs(2, kKeys, nullptr, kTexts), kAudioSystemEvent);
}

void Audio_InstallHooks()
{
    // Lets asset lookups outside audio find a sound by name and read an asset's name, using the
    // SOND name table.
    AssetLookupHooks.findSound = Audio_FindSoundByName;
    AssetLookupHooks.soundName = Audio_GetSoundNameAt;
    // Audio tracks of sequences play on emitters of their own.
    SequenceAudio.createEmitter = Audio_CreateEmitter;
    SequenceAudio.freeEmitter = Audio_FreeEmitter;
    // A lambda with no capture converts to a plain function pointer; it builds an emitter request
    // and plays it like audio_play_sound_on.
    SequenceAudio.play = [](int32_t emitter, int32_t sound, bool loop, float priority) {
        return Audio_PlaySound(Audio_EmitterRequest(emitter, sound, loop, priority));
    };
    SequenceAudio.stop = Audio_StopSound;
    SequenceAudio.pause = Audio_PauseSound;
    SequenceAudio.resume = Audio_ResumeSound;
    SequenceAudio.isPaused = Audio_IsPaused;
    SequenceAudio.setTrackPosition = Audio_SetTrackPos;
    SequenceAudio.setEmitterGain = Audio_SetEmitterGain;
    SequenceAudio.setEmitterPitch = Audio_SetEmitterPitch;
    SequenceAudio.setEmitterPosition = Audio_SetEmitterPosition;
}
