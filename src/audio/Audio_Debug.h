// The two audio pages of the on-screen overlay: the sources page lists every
// mixer source that has been started (its buffers, gain, current buffer's
// name and position, and its queue as rectangles), the sync-group page one
// sync group's queue and channels. Audio draws through a pen the overlay
// hands over, so it never reaches into the shell; colours are 0xAABBGGRR.
//
// Main thread only; the sources page holds the mixer context's lock while it
// reads the sources.
#pragma once

#include <cstdint>

struct AudioDebugPen {
    void (*rect)(uint32_t colour, float x, float y, float width, float height) = nullptr;
    // Outlined text: four copies one pixel off diagonally in the outline
    // colour, then the text.
    void (*text)(uint32_t outline, uint32_t colour, float x, float y, const char* text) = nullptr;
    int (*width)(const char* text) = nullptr;
    float lineHeight = 15.0f;
};

void Audio_DrawDebugPage(const AudioDebugPen& pen);
void Audio_DebugDrawSyncGroup(const AudioDebugPen& pen);

// The overlay's flag word as the audio built-ins set it (the whole word:
// 0x10 the sources page, 0x20 the sync-group page, 0 neither); installed by
// the overlay, null until then.
extern void (*g_AudioSetOverlayFlags)(uint32_t word);
