// The audio built-ins: the scripts' way into the audio engine, registered in
// one fixed order so that every game sees the same numbering. Rows whose core
// is not built yet (emitters, the listener, settings and queries, groups,
// run-time sounds, recording) are registered with a stand-in
// that leaves the interpreter's preset result.

#include "audio/Function_Audio.h"

#include "audio/Audio_Debug.h"
#include "audio/Audio_Main.h"
#include "audio/Audio_Ogg.h"
#include "audio/Audio_Sound.h"
#include "script/Code_Builtin.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "foundation/Support_Console.h"
#include "sequence/Asset_Lookup.h"
#include "vm/Code_Function.h"

namespace {

float NonNegative(double d)
{
    const auto f = static_cast<float>(d);
    return f < 0.0f ? 0.0f : f;
}

bool Given(int argc, RValue* args, int i)
{
    return argc > i && args[i].kind != VALUE_UNDEFINED;
}

// The optional gain, offset, pitch and listener mask after `first`.
void ReadPlayOptions(AudioPlayRequest& r, int argc, RValue* args, int first)
{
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
    AudioPlayRequest r = Audio_PlainRequest(GetArgInt32(args, 0), GetArgBool(args, 2),
                                            static_cast<float>(GetArgReal(args, 1)));
    ReadPlayOptions(r, argc, args, 3);
    SetResultReal(result, Audio_PlaySound(r));
}

template <void (*Core)(int32_t)>
void OnId(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (!Audio_NoAudio())
        Core(GetArgInt32(args, 0));
}

template <void (*Core)()>
void OnAll(RValue&, CInstance*, CInstance*, int, RValue*)
{
    if (!Audio_NoAudio())
        Core();
}

template <bool (*Query)(int32_t)>
void AskId(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (!Audio_NoAudio())
        SetResultReal(result, Query(GetArgInt32(args, 0)) ? 1.0 : 0.0);
}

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
    if (!Audio_NoAudio())
        Audio_StopAll(false);
}

void System(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    if (!Audio_NoAudio())
        SetResultReal(result, Audio_Enabled() ? 1.0 : 0.0);
}

void SystemIsAvailable(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultBool(result, true);
}

void Deprecated(const char* name)
{
    g_pConsole->Output("%s :: deprecated function\n", name);
}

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
    Deprecated("audio_music_is_playing");
    SetResultReal(result, 0.0);
}

void MciCommand(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    ReleaseValue(&result);
    SetStringValue(&result, "");
}

void CreateSyncGroup(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (!Audio_NoAudio())
        SetResultReal(result, Audio_CreateSyncGroup(GetArgInt32(args, 0) > 0));
}

void PlayInSyncGroup(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (!Audio_NoAudio())
        SetResultReal(result, Audio_PlayInSyncGroup(GetArgInt32(args, 0), GetArgInt32(args, 1)));
}

// The sync-group operations given a group index, with audio on.
template <void (COggAudioPool::*Operation)(int32_t)>
void OnSyncGroup(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (!Audio_NoAudio() && Audio_Enabled())
        (OggPool().*Operation)(GetArgInt32(args, 0));
}

void SyncGroupIsPlaying(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (!Audio_NoAudio())
        SetResultReal(result, Audio_Enabled() && OggPool().IsSyncGroupPlaying(GetArgInt32(args, 0)) ? 1.0 : 0.0);
}

void SyncGroupTrackPos(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    if (!Audio_NoAudio())
        SetResultReal(result, Audio_Enabled() ? OggPool().GetSyncGroupTrackPos(GetArgInt32(args, 0)) : -1.0);
}

void SetOverlayWord(uint32_t word)
{
    if (g_AudioSetOverlayFlags != nullptr)
        g_AudioSetOverlayFlags(word);
}

void SyncGroupDebug(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (Audio_NoAudio())
        return;
    const int32_t group = GetArgInt32(args, 0);
    SetOverlayWord(group == -1 ? 0 : 0x20);
    OggPool().SetDebugSyncGroup(group);
}

void Debug(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    if (!Audio_NoAudio())
        SetOverlayWord(GetArgInt32(args, 0) > 0 ? 0x10 : 0);
}

// A row whose core comes later: the preset result stays.
void Later(RValue&, CInstance*, CInstance*, int, RValue*) {}

const BuiltinEntry kAudioBuiltins[] = {
    {"audio_play_sound", PlaySound, -1},
    {"audio_play_sound_on", Later, -1},
    {"audio_play_sound_at", Later, -1},
    {"audio_stop_sound", StopSound, 1},
    {"audio_pause_sound", PauseSound, 1},
    {"audio_resume_sound", ResumeSound, 1},
    {"audio_pause_all", PauseAll, 0},
    {"audio_resume_all", ResumeAll, 0},
    {"audio_stop_all", StopAll, 0},
    {"audio_is_playing", IsPlaying, 1},
    {"audio_is_paused", IsPaused, 1},
    {"audio_exists", Later, 1},
    {"audio_sound_is_playable", Later, 1},
    {"audio_get_type", Later, 1},
    {"audio_get_name", Later, 1},
    {"audio_sound_length", Later, 1},
    {"audio_sound_gain", Later, 3},
    {"audio_sound_get_gain", Later, 1},
    {"audio_sound_pitch", Later, 2},
    {"audio_sound_get_pitch", Later, 1},
    {"audio_sound_set_track_position", Later, 2},
    {"audio_sound_get_track_position", Later, 1},
    {"audio_sound_get_listener_mask", Later, 1},
    {"audio_sound_set_listener_mask", Later, 2},
    {"audio_master_gain", Later, 1},
    {"audio_set_master_gain", Later, 2},
    {"audio_get_master_gain", Later, 1},
    {"audio_falloff_set_model", Later, 1},
    {"audio_channel_num", ChannelNum, 1},
    {"audio_system", System, 0},
    {"audio_system_is_available", SystemIsAvailable, 0},
    {"audio_debug", Debug, 1},
    {"audio_emitter_create", Later, 0},
    {"audio_emitter_free", Later, 1},
    {"audio_emitter_exists", Later, 1},
    {"audio_emitter_position", Later, 4},
    {"audio_emitter_velocity", Later, 4},
    {"audio_emitter_falloff", Later, 4},
    {"audio_emitter_gain", Later, 2},
    {"audio_emitter_pitch", Later, 2},
    {"audio_emitter_get_gain", Later, 1},
    {"audio_emitter_get_pitch", Later, 1},
    {"audio_emitter_get_x", Later, 1},
    {"audio_emitter_get_y", Later, 1},
    {"audio_emitter_get_z", Later, 1},
    {"audio_emitter_get_vx", Later, 1},
    {"audio_emitter_get_vy", Later, 1},
    {"audio_emitter_get_vz", Later, 1},
    {"audio_emitter_get_listener_mask", Later, 1},
    {"audio_emitter_set_listener_mask", Later, 2},
    {"audio_listener_position", Later, 3},
    {"audio_listener_velocity", Later, 3},
    {"audio_listener_orientation", Later, 6},
    {"audio_listener_set_position", Later, 4},
    {"audio_listener_set_velocity", Later, 4},
    {"audio_listener_set_orientation", Later, 7},
    {"audio_listener_get_data", Later, 1},
    {"audio_get_listener_count", Later, 0},
    {"audio_get_listener_info", Later, 0},
    {"audio_get_listener_mask", Later, 0},
    {"audio_set_listener_mask", Later, 1},
    {"audio_group_load", Later, 1},
    {"audio_group_unload", Later, 1},
    {"audio_group_is_loaded", Later, 1},
    {"audio_group_load_progress", Later, 1},
    {"audio_group_name", Later, 1},
    {"audio_group_stop_all", Later, 1},
    {"audio_group_set_gain", Later, 3},
    {"audio_create_buffer_sound", Later, 6},
    {"audio_free_buffer_sound", Later, 1},
    {"audio_create_play_queue", Later, 3},
    {"audio_queue_sound", Later, 4},
    {"audio_free_play_queue", Later, 0},
    {"audio_create_stream", Later, 1},
    {"audio_destroy_stream", Later, 1},
    {"audio_get_recorder_count", Later, 0},
    {"audio_get_recorder_info", Later, 1},
    {"audio_start_recording", Later, 1},
    {"audio_stop_recording", Later, 1},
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
static_assert(sizeof(kAudioBuiltins) / sizeof(kAudioBuiltins[0]) == 96, "96 audio built-ins");

} // namespace

void RegisterAudioBuiltins()
{
    for (const BuiltinEntry& e : kAudioBuiltins)
        RegisterBuiltin(e.name, e.function, e.argc);
}

void Audio_InstallHooks()
{
    AssetLookupHooks.findSound = Audio_FindSoundByName;
    AssetLookupHooks.soundName = Audio_GetSoundNameAt;
}
