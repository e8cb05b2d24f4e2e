/*
 * Draws the two audio overlay pages through the function pointers of an AudioDebugPen. The sources
 * page walks the current mixer context's source list under its mutex. It draws one row for each
 * source that is playing, paused or stopped, with its queued buffers as 100-pixel boxes and a
 * marker at the current frame. The sync-group page reads the pool's selected group: its source's
 * queue through mixer queries, then one line per added channel showing name, size, format and loop
 * position.
 */
#include "audio/Audio_Debug.h"

#include <cstdarg>
#include <cstdio>

#include "audio/Audio_Main.h"
#include "audio/Audio_Ogg.h"
#include "audio/Audio_OggSync.h"
#include "audio/Audio_Sound.h"
#include "audio/VXOpenAL/Mixer.h"

using namespace vxal;

void (*g_AudioSetOverlayFlags)(uint32_t word) = nullptr;

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFF;

// The attribute lets the compiler check the variadic arguments from the seventh on against the
// format string in the sixth.
void Text(const AudioDebugPen& pen, uint32_t outline, uint32_t colour, float x, float y, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

void Text(const AudioDebugPen& pen, uint32_t outline, uint32_t colour, float x, float y, const char* format, ...)
{
    // Text longer than 2047 characters is cut off by vsnprintf rather than overflowing.
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    pen.text(outline, colour, x, y, text);
}

// A return of 0 marks any state other than playing, paused or stopped, and the caller skips that
// source.
uint32_t RowColour(int32_t state)
{
    switch (state) {
    case AL_PLAYING:
        return kWhite;
    case AL_PAUSED:
        return 0xFF00FFFF;
    case AL_STOPPED:
        return 0xFF0000FF;
    default:
        return 0;
    }
}

} // namespace

void Audio_DrawDebugPage(const AudioDebugPen& pen)
{
    // Columns are built from text widths so they follow the pen's font: three M's for each of the
    // first four numbers, five for gain, sixteen for the name, eight for the frame, then the queue
    // boxes.
    const float w3 = float(pen.width("MMM")), w5 = float(pen.width("MMMMM")), w8 = float(pen.width("MMMMMMMM"));
    const float x0 = 10, x1 = x0 + w3, x2 = x1 + w3, x3 = x2 + w3, x4 = x3 + w3, x5 = x4 + w5, x6 = x5 + 2 * w8,
                x7 = x6 + w8;
    MixerContext* context = Mixer_CurrentContext();
    // With no mixer context nothing is drawn, not even the title.
    if (context == nullptr)
        return;
    // The lock is held for the whole walk so the source list and queues cannot change
    // mid-traversal.
    MutexLock hold(&context->mutex);
    const float L = pen.lineHeight;
    const uint32_t outline = 0x0FF00000;
    Text(pen, outline, kWhite, 10, 100, "Audio Debug!");
    Text(pen, outline, kWhite, 10, 100 + L, "Active Sources");
    float y = 100 + 2 * L;
    for (MixerSource* s = context->sourceHead; s != nullptr; s = s->next) {
        const uint32_t colour = RowColour(s->state);
        if (colour == 0)
            continue;
        // The voice is looked up at index id - 1; the current buffer is shown only while that
        // voice is active, otherwise -1 and "none".
        const CNoise* voice = Audio_VoiceAt(static_cast<int32_t>(s->id) - 1);
        const bool live = voice != nullptr && voice->active;
        const MixerBuffer* current = live ? s->currentBuffer : nullptr;
        Text(pen, outline, colour, x0, y, "%d", static_cast<int>(s->id));
        Text(pen, outline, colour, x1, y, "%d", current != nullptr ? static_cast<int>(current->id) : -1);
        Text(pen, outline, colour, x2, y, "%d", s->buffersProcessed);
        Text(pen, outline, colour, x3, y, "%d", s->buffersQueued);
        // Gain shown in 16.16 fixed point, e.g. 0.5 prints 32768.
        Text(pen, outline, colour, x4, y, "%d", static_cast<int>(s->appliedGain * 65536.0f));
        Text(pen, outline, colour, x5, y, "%-10s", current != nullptr && current->name != nullptr ? current->name : "none");
        Text(pen, outline, colour, x6, y, "%08x", s->frame);
        float x = x7;
        for (const MixerBuffer* b = s->queueHead; b != nullptr; b = b->queueNext) {
            pen.rect(colour, x, y, 100, L);
            Text(pen, 0, 0xFFFF0000, x + 40, y, "%d", static_cast<int>(b->id));
            // The marker sits at the frame's share of the box: frame 2205 of 4410 lands 50 pixels
            // in; a zero frameCount draws no marker, avoiding a division by zero.
            if (b == s->currentBuffer && b->frameCount > 0)
                pen.rect(0xFFFF0000, x + float(s->frame) * 100.0f / float(b->frameCount), y, 1, L);
            x += 105;
        }
        y += L;
    }
}

void Audio_DebugDrawSyncGroup(const AudioDebugPen& pen)
{
    COggAudioPool& pool = OggPool();
    const int32_t g = pool.debugSyncGroup;
    // -1 means no group is selected, and the page draws nothing.
    if (g == -1)
        return;
    const uint32_t outline = 0xFF000000;
    const float L = pen.lineHeight;
    COggSyncGroup* group = pool.Group(g);
    // A selected index with no group behind it shows only the slot count.
    if (group == nullptr) {
        Text(pen, outline, kWhite, 10, 100, "Audio Sync Count %d", pool.slotCount);
        return;
    }
    Text(pen, outline, kWhite, 10, 100, "Audio Sync Count %d Debug %d, %d channels, %d fails", pool.slotCount, g,
         group->added, group->fails);
    float y = 100 + 2 * L;
    int32_t queued = 0, offset = 0, state = AL_INITIAL;
    // If a query does not write its value, the zero and AL_INITIAL starting values are what is
    // drawn.
    alGetSourcei(group->source, AL_BUFFERS_QUEUED, &queued);
    alGetSourcei(group->source, AL_SAMPLE_OFFSET, &offset);
    alGetSourcei(group->source, AL_SOURCE_STATE, &state);
    const cAudio_Sound* first = group->added > 0 ? group->channels[0].pendingSound : nullptr;
    // The first channel's sound sets the channel count used by the offset marker; 1 when there is
    // none.
    const int32_t c = first != nullptr ? first->channels : 1;
    for (int32_t i = 0; i < queued; ++i) {
        pen.rect(kWhite, 10 + 105.0f * float(i), y, 100, L);
        if (i == 0)
            pen.rect(0xFF0000FF, 10 + float(c) * float(offset) * 100.0f * 2.0f / 16384.0f, y, 1, L);
    }
    Text(pen, outline, kWhite, 10, y, "%d buffers queued", queued);
    // With no channels added only the queue line is drawn.
    if (group->added == 0)
        return;
    y += 2 * L;
    int64_t position;
    {
        MutexLock hold(group->messages.lock);
        position = group->position;
    }
    for (int32_t i = 0; i < group->added; ++i) {
        const SOggChannel& ch = group->channels[size_t(i)];
        cAudio_Sound* s = ch.pendingSound;
        // A sound whose rate is not known yet is probed so the line shows a real rate; a missing
        // sound shows 44100 Hz mono.
        if (s != nullptr && s->sampleRate < 1)
            OggSound_Probe(s);
        const int32_t rate = s != nullptr ? s->sampleRate : 44100;
        const int32_t channels = s != nullptr ? s->channels : 1;
        uint32_t colour = 0xFF00FFFF;
        // The stream's total as read when it opened (the decoder itself
        // belongs to the group's thread).
        long long size = ch.loopLength;
        // Colour follows the source state; while playing, a sound with gain above 0.01 is drawn
        // green and a quieter one red. Any other state shows size 0.
        switch (state) {
        case AL_PAUSED:
            colour = 0xFFFF0000;
            break;
        case AL_STOPPED:
            colour = 0xFFFF00FF;
            break;
        case AL_PLAYING:
            colour = s != nullptr && s->gain > 0.01f ? 0xFF00FF00 : 0xFF0000FF;
            break;
        default:
            size = 0;
        }
        const long long loopLength = ch.loopLength;
        Text(pen, outline, colour, 10, y, "Channel %d : %s : %lld bytes %d channels %d hz synclen %lld (%lld)", i,
             s != nullptr && s->name != nullptr ? s->name : "NULL", size, channels, rate, loopLength,
             loopLength != 0 ? static_cast<long long>(position % loopLength) : 0LL);
        y += L;
    }
}
