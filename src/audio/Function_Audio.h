// The audio built-ins and the audio engine's hooks into the layers below.
#pragma once

// Registers the 96 audio built-ins in their fixed order.
void RegisterAudioBuiltins();
// Sounds answer the asset lookup by name and by type (type 2).
void Audio_InstallHooks();
// Once the game has started: the asynchronous audio-system event (75) with
// {"event_type": "audio_system_status", "status": "available"}.
void PostAudioSystemStatus();
