/*
 * Streams Ogg Vorbis sounds to mixer sources and decodes whole sounds into mixer buffers. The pool
 * has one streamer (COggAudio) per thread; streamer t owns the channels (SOggChannel) for sources
 * t, t + threads, t + 2·threads and so on. The main thread posts play, stop, seek, pause and loop
 * commands into a channel under its streamer's message lock. The streamer's thread, or the main
 * thread's Tick when threads could not start, takes a snapshot of them in Service, opens the data
 * and feeds two alternating mixer buffers through a read-ahead ring, requeueing each buffer the
 * source finishes. Tick also prints queued messages, frees voices whose channel went inactive, and
 * reaps streams and sync groups.
 */
#include "audio/Audio_Ogg.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/Audio_Main.h"
#include "audio/Audio_OggSync.h"
#include "audio/Audio_Sound.h"
#include "audio/Audio_Stream.h"
#include "audio/VXOpenAL/Mixer.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"

using namespace vxal;

namespace {

// The function that starts streamer threads. Ogg_SetThreadStarter replaces it, and a null starter
// restores Thread_Start; a starter that fails sends each streamer to main-thread polling.
OggThreadStarter g_starter = Thread_Start;

// A file sound is read from its resolved path on disk; any other sound is decoded from its
// compressed bytes held in memory.
bool IsFileSound(const cAudio_Sound* s)
{
    return s->streamedFromFile != 0;
}


// Sources take the context's mask when they play; the mask is the context's,
// so setting and playing happen under the context's lock, and a stream that
// begins paused is paused before the mix can see it.
void PlayWithMask(uint32_t source, int32_t mask, bool paused)
{
    // Without a current mixer context the source is neither played nor paused.
    MixerContext* context = Mixer_CurrentContext();
    if (context == nullptr)
        return;
    MutexLock hold(&context->mutex);
    alSetContextMask(mask);
    alSourcePlay(source);
    if (paused)
        alSourcePause(source);
}


int32_t FormatOf(int32_t channels)
{
    // Any count other than 1 maps to stereo; callers reach this only after ChannelCountPlays has
    // passed, or with an info that did.
    return channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16;
}

// Opens the data of a sound (its file, or its bytes through `memory`) into
// vf; 0 on success, else the decoder's code (or 1 for a file that would not
// open, with its message).
int OpenSoundData(const cAudio_Sound* s, OggVorbis_File* vf, OggMemory* memory, OggMessages* log)
{
    if (IsFileSound(s)) {
        // An unresolved path is passed to fopen and to the message as the empty string rather than
        // null.
        const char* path = s->resolvedPath != nullptr ? s->resolvedPath : "";
        FILE* f = fopen(path, "rb");
        if (f == nullptr) {
            if (log != nullptr)
                log->Add("Could not open Ogg file %s\n", path);
            return 1;
        }
        const int r = ov_open(f, vf, nullptr, 0);
        // On failure the FILE is closed here; on success vf holds it, and the later ov_clear
        // closes it, as vorbisfile's ov_open works.
        if (r != 0) {
            fclose(f);
            if (log != nullptr)
                log->Add("ov_open error %d\n", r);
        }
        return r;
    }
    memory->data = s->compressed;
    // A null block or a length of zero or less gives an empty stream, so the open below fails
    // instead of reading nothing.
    memory->length = s->compressed != nullptr && s->compressedLength > 0 ? size_t(s->compressedLength) : 0;
    memory->position = 0;
    const int r = ov_open_callbacks(memory, vf, nullptr, 0, OggMemoryCallbacks());
    if (r != 0 && log != nullptr)
        log->Add("ov_open_callbacks error %d\n", r);
    return r;
}

// Only these counts are decoded, since every buffer is filled as MONO16 or STEREO16.
bool ChannelCountPlays(int32_t channels)
{
    return channels == 1 || channels == 2;
}

#if defined(__SSE2__)
// One decoder sample as the decoder's own 16-bit output gives it: scaled by
// 32768, rounded to nearest even and clamped. A value past the 32-bit range
// (or not a number) converts to the lowest integer and so clamps to −32768,
// as it does there.
inline int16_t PcmSample(float x)
{
    // Worked values: 0.5f gives 16384; 1.0f gives 32768, which clamps to 32767; -1.0f gives -32768
    // exactly.
    const int32_t v = _mm_cvtsd_si32(_mm_set_sd(double(x * 32768.0f)));
    return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// Eight samples of one channel: the same rounding, and the pack saturates
// as the clamp does (the lowest integer of an overflow too).
inline __m128i PcmEight(const float* x)
{
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128i lo = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(x), scale));
    const __m128i hi = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(x + 4), scale));
    // The saturating pack gives the same clamp as PcmSample: a lane holding 32768 becomes 32767.
    return _mm_packs_epi32(lo, hi);
}

// Interleaves `frames` frames of one or two float channels as 16-bit PCM.
void PackPcm(float* const* pcm, int32_t channels, long frames, int16_t* out)
{
    // Mono case: blocks of eight samples, then a scalar tail. For 19 frames that is two blocks
    // (samples 0 to 15) and then samples 16, 17 and 18 one at a time.
    long i = 0;
    if (channels == 1) {
        for (; i + 8 <= frames; i += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), PcmEight(pcm[0] + i));
        for (; i < frames; ++i)
            out[i] = PcmSample(pcm[0][i]);
        return;
    }
    // Stereo case: unpacklo interleaves left and right samples 0 to 3 into eight int16 values and
    // unpackhi does samples 4 to 7. Each block of eight frames fills out[2i] through out[2i+15].
    for (; i + 8 <= frames; i += 8) {
        const __m128i l = PcmEight(pcm[0] + i), r = PcmEight(pcm[1] + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi16(l, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 8), _mm_unpackhi_epi16(l, r));
    }
    for (; i < frames; ++i) {
        out[2 * i] = PcmSample(pcm[0][i]);
        out[2 * i + 1] = PcmSample(pcm[1][i]);
    }
}
#endif

} // namespace

// The decoder's own 16-bit output converts one sample at a time with a
// stride; for the common stream (one link, one or two channels) the float
// samples are taken and converted eight at a time instead, to the same
// bytes. Other streams, whose channel count may change between links, and a
// room too small for one frame go through ov_read.
long OggReadPcm(OggVorbis_File* vf, char* out, int room)
{
    int section = 0;
#if defined(__SSE2__)
    const vorbis_info* info = ov_info(vf, -1);
    const int32_t channels = info != nullptr ? info->channels : 0;
    // room >= 2·channels guarantees space for at least one whole frame: 2 bytes for mono, 4 for
    // stereo.
    if (ov_streams(vf) == 1 && ChannelCountPlays(channels) && room >= 2 * channels) {
        float** pcm = nullptr;
        // At most room / (2·channels) frames are asked for. With room 4096 and stereo that is 1024
        // frames, returned as 1024·2·2 = 4096 bytes, the same count ov_read reports.
        const long frames = ov_read_float(vf, &pcm, room / (2 * channels), &section);
        if (frames <= 0)
            return frames;
        // One link cannot change its channel count; were it to, nothing is
        // written rather than too much.
        const vorbis_info* now = ov_info(vf, -1);
        if (now == nullptr || now->channels != channels)
            return OV_EBADLINK;
        PackPcm(pcm, channels, frames, reinterpret_cast<int16_t*>(out));
        return frames * 2 * channels;
    }
#endif
    // The arguments ask for little-endian, 2-byte, signed samples, the layout the fast path
    // writes.
    return ov_read(vf, out, room, 0, 2, 1, &section);
}

void OggMessages::Add(const char* format, ...)
{
    char line[255];
    va_list args;
    va_start(args, format);
    // vsnprintf truncates a single message to 254 characters plus the terminator.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    MutexLock hold(lock);
    const size_t have = strlen(text);
    // Text is appended up to the buffer's last byte and the rest is dropped, so the buffer always
    // stays terminated however many messages arrive before a Flush.
    const size_t room = sizeof text - 1 - have;
    const size_t n = std::min(room, strlen(line));
    memcpy(text + have, line, n);
    text[have + n] = '\0';
    // Marks the text for the next Flush, which the pool's Tick calls on the main thread.
    pending = 1;
}

void OggMessages::Flush(int32_t index)
{
    MutexLock hold(lock);
    if (!pending)
        return;
    // All text gathered since the last flush is printed at once, prefixed by the streamer's index,
    // and then emptied.
    g_pConsole->Output("ThreadIndex:(%d): %s", index, text);
    text[0] = '\0';
    pending = 0;
}

size_t OggMemoryRead(void* dest, size_t size, size_t count, void* memory)
{
    auto* m = static_cast<OggMemory*>(memory);
    // Returning 0 at or past the end is how the decoder learns the data has ended.
    if (m->position >= m->length)
        return 0;
    const size_t left = m->length - m->position;
    // size × count cannot wrap: the decoder asks for small blocks, and a
    // wrapped product would only ask for less.
    const size_t n = std::min(left, size * count);
    memcpy(dest, m->data + m->position, n);
    m->position += n;
    return n;
}

int OggMemorySeek(void* memory, ogg_int64_t offset, int whence)
{
    auto* m = static_cast<OggMemory*>(memory);
    const auto length = static_cast<ogg_int64_t>(m->length);
    ogg_int64_t at;
    switch (whence) {
    case SEEK_SET:
        at = offset;
        break;
    case SEEK_CUR:
        at = static_cast<ogg_int64_t>(m->position) + offset;
        break;
    case SEEK_END:
        at = length + offset;
        break;
    default:
        return -1;
    }
    // A seek outside [0, length] fails and parks the position at the end. For example, with length
    // 1000 and position 980, SEEK_CUR +50 reaches 1030, so -1 is returned and position becomes
    // 1000.
    if (at < 0 || at > length) {
        m->position = m->length;
        return -1;
    }
    m->position = static_cast<size_t>(at);
    return 0;
}

// Nothing is released: the bytes belong to the sound record, not to the decoder.
int OggMemoryClose(void*) { return 0; }

long OggMemoryTell(void* memory) { return static_cast<long>(static_cast<OggMemory*>(memory)->position); }

ov_callbacks OggMemoryCallbacks()
{
    ov_callbacks c;
    c.read_func = OggMemoryRead;
    c.seek_func = OggMemorySeek;
    c.close_func = OggMemoryClose;
    c.tell_func = OggMemoryTell;
    return c;
}

int32_t Ogg_SourceState(uint32_t source)
{
    // AL_INITIAL is returned when the query leaves the value untouched.
    int32_t state = AL_INITIAL;
    alGetSourcei(source, AL_SOURCE_STATE, &state);
    return state;
}

void Ogg_UnqueueAll(uint32_t source)
{
    // The queued count is read once and the buffers are unqueued one at a time. Every caller shown
    // stops the source first.
    int32_t queued = 0;
    alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
    for (int32_t i = 0; i < queued; ++i) {
        uint32_t id = 0;
        alSourceUnqueueBuffers(source, 1, &id);
    }
}

// ---------------------------------------------------------------- channels

void SOggChannel::Init(uint32_t mixerSource, int32_t voiceSlot, OggMessages* messages)
{
    source = mixerSource;
    voiceIndex = voiceSlot;
    log = messages;
    // Clears any stale error so the check below reports only the buffer generation's.
    alGetError();
    alGenBuffers(2, buffers);
    if (const int32_t error = alGetError(); error != AL_NO_ERROR)
        g_pConsole->Output("OpenAL error: %d (%s)\n", error, "SOggChannel alGenBuffers");
    buffersMade = 1;
    // One block holds both halves. If allocation fails, both halves are null and Fill and
    // TakeAhead then yield 0, ending any play on this channel.
    block = static_cast<uint8_t*>(KILN_ALLOC(2 * kOggHalfBytes, true));
    half[0] = block;
    half[1] = block != nullptr ? block + kOggHalfBytes : nullptr;
}

// Frees the two mixer buffers, the halves and the ring, and closes the decoder; Init must run
// again before the channel is used.
void SOggChannel::Release()
{
    if (buffersMade)
        alDeleteBuffers(2, buffers);
    buffersMade = 0;
    MemoryManager_Free(block);
    block = half[0] = half[1] = nullptr;
    MemoryManager_Free(ring);
    ring = nullptr;
    Clear();
}

bool SOggChannel::Open()
{
    // Closes whatever stream the channel had before, so reusing the channel never leaks a decoder.
    Clear();
    if (sound == nullptr)
        return false;
    if (OpenSoundData(sound, &vf, &memory, log) != 0)
        return false;
    open = true;
    info = ov_info(&vf, -1);
    // A stream that is neither mono nor stereo is logged and closed, and the play fails.
    if (info == nullptr || !ChannelCountPlays(info->channels)) {
        log->Add("Ogg stream %s has %d channels: only mono and stereo play\n", sound->name ? sound->name : "",
                 info != nullptr ? info->channels : 0);
        Clear();
        return false;
    }
    return true;
}

void SOggChannel::Clear()
{
    // ov_clear runs only on a vf that was opened successfully; open tracks that.
    if (open)
        ov_clear(&vf);
    open = false;
    info = nullptr;
    // Emptying the ring keeps halves decoded from the old stream from being played after a new
    // open.
    ResetAhead();
}

// Without stream info the channel reports mono at 44100 Hz.
int32_t SOggChannel::Channels() const { return info != nullptr ? info->channels : 1; }
int32_t SOggChannel::Rate() const { return info != nullptr ? static_cast<int32_t>(info->rate) : 44100; }

int32_t SOggChannel::Fill(bool looping, bool pcmLoop)
{
    if (!open || block == nullptr)
        return 0;
    // Decodes straight into the half nextHalf selects; a read error counts as 0 bytes.
    const int32_t count = Read(half[nextHalf], kOggHalfBytes, looping, pcmLoop);
    return count > 0 ? count : 0;
}

int32_t SOggChannel::Read(uint8_t* bytes, int32_t room, bool looping, bool pcmLoop)
{
    char* out = reinterpret_cast<char*>(bytes);
    int32_t count = 0;
    // Without looping the read stops when room is full or the stream ends, so the last half of a
    // sound may come back short.
    if (!looping) {
        while (count < room) {
            const long r = OggReadPcm(&vf, out + count, room - count);
            if (r < 0) {
                log->Add("ov_read error: %d\n", static_cast<int>(r));
                return -1;
            }
            if (r == 0)
                break;
            count += static_cast<int32_t>(r);
        }
        return count;
    }
    // Looping: fill the whole room, going back to the start at the end of
    // the data; a pass from the start that yields nothing ends the fill.
    bool fromStart = false;
    // Example: reading hits the end, so the stream is seeked back to its start and fromStart is
    // set. Further bytes clear the flag and the fill goes on. If a read straight after that seek
    // gives 0 again, as an empty stream would, the loop stops instead of spinning forever.
    while (count < room) {
        const long r = OggReadPcm(&vf, out + count, room - count);
        if (r < 0) {
            log->Add("ov_read error: %d\n", static_cast<int>(r));
            return -1;
        }
        if (r > 0) {
            count += static_cast<int32_t>(r);
            fromStart = false;
            continue;
        }
        if (fromStart)
            break;
        if (pcmLoop) {
            // The seek goes to the current PCM position modulo loopLength; a loopLength of zero or
            // less becomes 1, so the seek is to sample 0. For example, tell 10000 with loopLength
            // 4410 seeks to 1180.
            const ogg_int64_t length = loopLength > 0 ? loopLength : 1;
            if (const int e = ov_pcm_seek(&vf, ov_pcm_tell(&vf) % length); e != 0) {
                log->Add("ov_pcm_seek error %d\n", e);
                break;
            }
        } else if (const int e = ov_raw_seek(&vf, 0); e != 0) {
            log->Add("ov_raw_seek error %d\n", e);
            break;
        }
        fromStart = true;
    }
    return count;
}

void SOggChannel::ResetAhead()
{
    // Empties the ring and unprimes it, so the next TakeAhead decodes only two halves before
    // handing one out.
    ringHead = ringReady = 0;
    ringDone = ringPrimed = false;
}

int32_t SOggChannel::TakeAhead(bool looping, const uint8_t** bytes)
{
    *bytes = half[nextHalf];
    if (!open || block == nullptr)
        return 0;
    if (ring == nullptr) {
        // The ring is allocated on the first take. If that fails, the channel decodes each half
        // directly with Fill and has no read-ahead.
        ring = static_cast<uint8_t*>(KILN_ALLOC(size_t(kOggRingSlots) * kOggHalfBytes, false));
        if (ring == nullptr)
            return Fill(looping, false);
        ResetAhead();
    }
    if (ringReady == 0 && !ringDone) {
        // The slots from the head on are free: the queued buffers hold at
        // most the two before it. The first visit after a start or a seek
        // decodes only the two halves that begin the play, so the sound
        // starts no later.
        const int32_t slots = ringPrimed ? kOggAheadSlots : 2;
        ringPrimed = true;
        // Fills consecutive slots starting at the head and wrapping around the ring.
        for (int32_t k = 0; k < slots && !ringDone; ++k) {
            const int32_t at = (ringHead + k) % kOggRingSlots;
            const int32_t got = Read(ring + size_t(at) * kOggHalfBytes, kOggHalfBytes, looping, false);
            // A read error loses the half it fell in.
            ringDone = got < kOggHalfBytes;
            // A read that gave nothing leaves its slot uncounted.
            if (got <= 0)
                break;
            ringCount[at] = got;
            ++ringReady;
        }
    }
    if (ringReady == 0)
        return 0;
    *bytes = ring + size_t(ringHead) * kOggHalfBytes;
    const int32_t count = ringCount[ringHead];
    ringHead = (ringHead + 1) % kOggRingSlots;
    --ringReady;
    return count;
}

// Loads the next decoded half into mixer buffer b with the stream's format and rate. nextHalf
// flips even when nothing was decoded.
int32_t SOggChannel::Decode(int32_t b, bool looping)
{
    const uint8_t* bytes = nullptr;
    const int32_t count = TakeAhead(looping, &bytes);
    if (count > 0)
        alBufferData(buffers[b], FormatOf(Channels()), bytes, count, Rate());
    nextHalf ^= 1;
    return count;
}

void SOggChannel::Refill(bool looping)
{
    // Each processed buffer is unqueued and matched to one of the two buffers by id, then refilled
    // and requeued. When no data is left it is not requeued and the state becomes 5 (draining), so
    // the source stops after the buffers still queued have played.
    int32_t processed = 0;
    alGetSourcei(source, AL_BUFFERS_PROCESSED, &processed);
    for (int32_t i = 0; i < processed; ++i) {
        uint32_t id = 0;
        alSourceUnqueueBuffers(source, 1, &id);
        ++buffersPlayed;
        const int32_t b = id == buffers[1] ? 1 : 0;
        nextHalf = b;
        if (Decode(b, looping) <= 0)
            state = 5;
        else
            alSourceQueueBuffers(source, 1, &id);
    }
}

// Stops the source, empties its queue, closes the decoder and returns the channel to state 0
// (idle).
void SOggChannel::EndStream()
{
    if (source != 0) {
        alSourceStop(source);
        Ogg_UnqueueAll(source);
    }
    Clear();
    state = 0;
    buffersPlayed = 0;
}

void SOggChannel::Start()
{
    // State 3 plays once and state 4 loops. Looping is done by the decoder going back to the
    // start, never by the source.
    state = loop ? 4 : 3;
    info = ov_info(&vf, -1);
    buffersPlayed = 0;
    alGetError();
    // Detaching any buffer leaves the source with an empty queue for the new stream's buffers.
    alSourcei(source, AL_BUFFER, 0);
    if (const int32_t e = alGetError(); e != AL_NO_ERROR)
        log->Add("AL Error %x detaching buffer", e);
    alSourcei(source, AL_LOOPING, 0);
    if (const int32_t e = alGetError(); e != AL_NO_ERROR)
        log->Add("AL Error %x set looping to false", e);
    // startOffset is in milliseconds, so 1500 seeks to 1.5 s.
    if (startOffset > 0)
        ov_time_seek(&vf, startOffset / 1000.0);
    ResetAhead();
    nextHalf = 0;
    // A sound shorter than one half yields only the first buffer, so just one is queued. If the
    // first decode yields nothing, the play fails and the channel ends below.
    if (Decode(0, state == 4) > 0) {
        const int32_t n = Decode(1, state == 4) > 0 ? 2 : 1;
        alSourceQueueBuffers(source, n, buffers);
        PlayWithMask(source, listenerMask, beginPaused != 0);
        return;
    }
    EndStream();
    // active is cleared under the lock because the main thread's Tick reads it to free the voice.
    MutexLock hold(log->lock);
    active = 0;
}

// ---------------------------------------------------------------- streamers

namespace {

void StreamerThreadMain(CThread* thread)
{
    auto* streamer = static_cast<COggAudio*>(thread->argument);
    for (;;) {
        // Runs Service about every 16 units after the division by 1000. A pass that took 5 sleeps
        // 11, and a pass of 16 or more starts the next one at once. The loop ends when Service
        // reports a stop request.
        const int64_t began = Timing_Time();
        if (streamer->Service())
            return;
        const int64_t elapsed = (Timing_Time() - began) / 1000;
        if (elapsed < 16)
            Thread_Sleep(static_cast<uint32_t>(16 - elapsed));
    }
}

} // namespace

bool COggAudio::StartThread(int32_t t, int32_t threads, int32_t perStreamer)
{
    // Channel j serves source t + j·threads, and the last of those must exist. For example, t=1,
    // threads=4, perStreamer=8 gives a last source of 29, so at least 30 sources are needed.
    if (perStreamer <= 0 || t + (perStreamer - 1) * threads >= Audio_SourceCount())
        return false;
    messages.lock = Mutex_Create("OggMutex");
    channelCount = perStreamer;
    channels = std::make_unique<SOggChannel[]>(size_t(perStreamer));
    for (int32_t j = 0; j < perStreamer; ++j)
        channels[size_t(j)].Init(Audio_SourceAt(t + j * threads), t + j * threads, &messages);
    messages.text[0] = '\0';
    messages.pending = 0;
    stopRequest = 0;
    suspended = 0;
    threadIndex = t;
    snapshot.assign(size_t(perStreamer), 0);
    threadRunning = Ogg_StartThread(&thread, StreamerThreadMain, this, "OggThread");
    if (!threadRunning) {
        // The streamer still counts as started; the pool's Tick calls its Service on the main
        // thread from now on.
        g_pConsole->Output("Error %d creating ogg thread, swapping to main thread polling\n", thread.creationResult);
        OggPool().polling = true;
    }
    started = 1;
    return true;
}

void COggAudio::QueuePlay(SOggChannel* c, cAudio_Sound* sound, CNoise* voice)
{
    // Replaces any pending command. The streamer acts on it only at its next Service, which takes
    // a snapshot of it.
    MutexLock hold(messages.lock);
    c->command = kOggPlay;
    c->listenerMask = voice->listenerMask;
    // A voice offset of -1 takes the sound's own start offset; an offset above 0 also asks for a
    // seek.
    c->seekPosition = voice->startOffset != -1.0f ? voice->startOffset : sound->startOffset;
    if (c->seekPosition > 0.0f)
        c->command |= kOggSeek;
    if (voice->loop)
        c->command |= kOggLoop;
    c->pendingSound = sound;
    c->pendingVoice = voice;
    c->active = 1;
    alBufferSetName(c->buffers[0], sound->name);
    alBufferSetName(c->buffers[1], sound->name);
}

bool COggAudio::Service()
{
    // While the pool is suspended nothing is taken, so posted commands wait.
    suspended = OggPool().suspend ? 1 : 0;
    if (suspended)
        return false;
    bool stop;
    {
        // The commands and pending sound and voice are copied under the lock and then cleared, so
        // the decoding below runs without holding the lock. Seek seconds become milliseconds here,
        // so 2.5 becomes 2500.
        MutexLock hold(messages.lock);
        stop = stopRequest != 0;
        for (int32_t j = 0; j < channelCount; ++j) {
            SOggChannel& c = channels[size_t(j)];
            snapshot[size_t(j)] = c.command;
            c.sound = c.pendingSound;
            c.voice = c.pendingVoice;
            c.seekTarget = static_cast<int32_t>(c.seekPosition * 1000.0);
            c.command = 0;
        }
    }
    // A stop request ends every stream and marks every channel inactive; returning true ends the
    // thread's loop.
    if (stop) {
        MutexLock hold(messages.lock);
        for (int32_t j = 0; j < channelCount; ++j) {
            SOggChannel& c = channels[size_t(j)];
            if (c.state != 0)
                c.EndStream();
            c.active = 0;
        }
        return true;
    }
    for (int32_t j = 0; j < channelCount; ++j) {
        SOggChannel& c = channels[size_t(j)];
        const uint8_t cmd = snapshot[size_t(j)];
        if (c.state == 1)
            continue;
        if (c.state == 2) {
            c.Start();
            continue;
        }
        if (c.state == 0 && cmd == 0)
            continue;
        // A new play, or a plain stop, first ends whatever the channel is streaming.
        if (c.state != 0 && ((cmd & kOggPlay) || cmd == kOggStop))
            c.EndStream();
        if (cmd == kOggStop) {
            MutexLock hold(messages.lock);
            c.active = 0;
        }
        // A play takes its loop, begin-paused and seek settings from the command bits. If the open
        // fails, the channel is left idle.
        if (cmd & kOggPlay) {
            c.state = 1;
            c.loop = (cmd & kOggLoop) ? 1 : 0;
            c.beginPaused = (cmd & kOggPaused) ? 1 : 0;
            c.startOffset = (cmd & kOggSeek) ? c.seekTarget : 0;
            if (!c.Open()) {
                c.state = 0;
                continue;
            }
            c.state = 2;
            c.Start();
        } else if ((cmd & kOggSeek) && c.state != 0) {
            // A seek while streaming stops the source, empties its queue and repositions the
            // decoder. It then discards the ring, queues one or two fresh halves and resumes,
            // paused if the source was paused before.
            const int32_t was = Ogg_SourceState(c.source);
            alSourceStop(c.source);
            Ogg_UnqueueAll(c.source);
            c.buffersPlayed = 0;
            ov_time_seek(&c.vf, c.seekTarget / 1000.0);
            c.ResetAhead();
            c.nextHalf = 0;
            // No data at the new position ends the stream and frees the channel.
            if (c.Decode(0, c.state == 4) <= 0) {
                c.EndStream();
                MutexLock hold(messages.lock);
                c.active = 0;
            } else {
                const int32_t n = c.Decode(1, c.state == 4) > 0 ? 2 : 1;
                alSourceQueueBuffers(c.source, n, c.buffers);
                PlayWithMask(c.source, c.listenerMask, was == AL_PAUSED);
                alSourcef(c.source, AL_SAMPLE_OFFSET, 0.0f);
            }
        }
        if (c.state == 0)
            continue;
        // Refill what the source has played.
        const bool looping = c.state == 4;
        c.Refill(looping);
        // A stopped source in state 5 has played its last buffer, so the stream ends and the
        // channel goes inactive, which lets Tick free the voice.
        if (Ogg_SourceState(c.source) == AL_STOPPED) {
            if (c.state == 5) {
                c.EndStream();
                MutexLock hold(messages.lock);
                c.active = 0;
            } else {
                // The source ran dry, perhaps after the count was read: a
                // buffer it finished since then is refilled first, or the
                // play would start over from it.
                c.Refill(looping);
                PlayWithMask(c.source, c.listenerMask, false);
            }
        }
    }
    return false;
}

void COggAudio::Destroy()
{
    // A streamer that never started has no mutex or channels to free.
    if (!started)
        return;
    {
        MutexLock hold(messages.lock);
        stopRequest = 1;
    }
    // A threaded streamer is joined; a polled one runs one Service here, which sees the stop
    // request and ends every stream. Either way the lock and channels are freed only after that.
    if (threadRunning)
        Thread_Join(&thread);
    else
        Service();
    threadRunning = false;
    for (int32_t j = 0; j < channelCount; ++j)
        channels[size_t(j)].Release();
    channels.reset();
    channelCount = 0;
    snapshot.clear();
    Mutex_Free(messages.lock);
    messages.lock = nullptr;
    started = 0;
}

// ---------------------------------------------------------------- the pool

COggAudioPool& OggPool()
{
    // One pool for the whole process, built on first use.
    static COggAudioPool pool;
    return pool;
}

void Ogg_SetThreadStarter(OggThreadStarter starter) { g_starter = starter != nullptr ? starter : Thread_Start; }

bool Ogg_StartThread(CThread* thread, ThreadEntry entry, void* argument, const char* name)
{
    return g_starter(thread, entry, argument, name, 0);
}

void COggAudioPool::Init(int32_t threads, int32_t sources)
{
    // threadCount is at least 1, and channelTotal is rounded down to a multiple of it. For
    // example, 30 sources with 4 threads gives 28, so sources 28 and 29 get no channel.
    threadCount = threads > 0 ? threads : 1;
    channelTotal = sources - sources % threadCount;
    streamers = std::make_unique<COggAudio[]>(size_t(threadCount));
    polling = false;
}

// Source v maps to streamer v % threadCount and to its channel v / threadCount. For example, v=9
// with 4 threads gives streamer 1, channel 2, which serves source 1 + 2·4 = 9.
COggAudio* COggAudioPool::StreamerOf(int32_t v, SOggChannel** channel)
{
    if (v < 0 || v >= channelTotal || streamers == nullptr)
        return nullptr;
    COggAudio& s = streamers[size_t(v % threadCount)];
    // A streamer is started by the first play, stop or seek that maps to it.
    if (!s.started && !s.StartThread(v % threadCount, threadCount, channelTotal / threadCount))
        return nullptr;
    *channel = &s.channels[size_t(v / threadCount)];
    return &s;
}

int32_t COggAudioPool::PlaySound(cAudio_Sound* sound, CNoise* voice, int32_t group)
{
    // A file sound must resolve to a path before it is queued; otherwise -1 is returned.
    if (IsFileSound(sound)) {
        OggSound_Resolve(sound);
        if (sound->resolvedPath == nullptr) {
            g_pConsole->Output("COggAudio::PlaySound- could not find audio file for sound %s\n",
                               sound->name != nullptr ? sound->name : "");
            return -1;
        }
    }
    // A sync-group play bypasses the voice's source and goes to the group.
    if (group != -1)
        return AddToSyncGroup(group, sound);
    SOggChannel* c = nullptr;
    COggAudio* s = StreamerOf(voice->sourceIndex, &c);
    if (s == nullptr)
        return -1;
    s->QueuePlay(c, sound, voice);
    // Returns the channel's index within its streamer.
    return voice->sourceIndex / threadCount;
}

void COggAudioPool::StopVoice(int32_t v)
{
    SOggChannel* c = nullptr;
    if (COggAudio* s = StreamerOf(v, &c)) {
        MutexLock hold(s->messages.lock);
        // Overwrites any pending command, so a play not yet taken is dropped.
        c->command = kOggStop;
    }
}

void COggAudioPool::SeekVoice(int32_t v, float seconds)
{
    SOggChannel* c = nullptr;
    if (COggAudio* s = StreamerOf(v, &c)) {
        MutexLock hold(s->messages.lock);
        c->command |= kOggSeek;
        c->seekPosition = seconds;
    }
}

void COggAudioPool::PauseVoice(int32_t v)
{
    // A playing source is paused at the mixer. A source that has not started yet only has its
    // pending play marked to begin paused.
    if (v < 0 || v >= channelTotal)
        return;
    const uint32_t source = Audio_SourceAt(v);
    const int32_t state = Ogg_SourceState(source);
    if (state == AL_PAUSED)
        return;
    if (state == AL_PLAYING) {
        alSourcePause(source);
        return;
    }
    SOggChannel* c = nullptr;
    if (COggAudio* s = StreamerOf(v, &c)) {
        MutexLock hold(s->messages.lock);
        if (c->command & kOggPlay)
            c->command |= kOggPaused;
    }
}

void COggAudioPool::ResumeVoice(int32_t v, CNoise* voice)
{
    if (v < 0 || v >= channelTotal)
        return;
    const uint32_t source = Audio_SourceAt(v);
    const int32_t state = Ogg_SourceState(source);
    // A paused source resumes with the voice's listener mask. A pending play that has not started
    // loses its paused bit.
    if (state == AL_PLAYING)
        return;
    if (state == AL_PAUSED) {
        PlayWithMask(source, voice->listenerMask, false);
        return;
    }
    SOggChannel* c = nullptr;
    if (COggAudio* s = StreamerOf(v, &c)) {
        MutexLock hold(s->messages.lock);
        if (c->command & kOggPlay)
            c->command &= uint8_t(~kOggPaused);
    }
}

// Unlike StreamerOf, this never starts a streamer; it gives null when the streamer has not
// started.
SOggChannel* COggAudioPool::FindChannel(int32_t v, int32_t group)
{
    if (group != -1) {
        COggSyncGroup* g = Group(group);
        return g != nullptr ? g->FindChannel(v) : nullptr;
    }
    if (v < 0 || v >= channelTotal || streamers == nullptr)
        return nullptr;
    COggAudio& s = streamers[size_t(v % threadCount)];
    return s.started ? &s.channels[size_t(v / threadCount)] : nullptr;
}

namespace {

// A channel of a started streamer, or of a sync group, is still active on
// the sound (playing it, or about to begin it).
bool StreamInUse(const cAudio_Sound* sound)
{
    // Counts every channel bound to the sound or pending for it: by its active flag for streamers,
    // and by the first `added` channels of each sync group.
    COggAudioPool& pool = OggPool();
    int32_t active = 0;
    for (int32_t t = 0; pool.streamers != nullptr && t < pool.threadCount; ++t) {
        COggAudio& s = pool.streamers[size_t(t)];
        if (!s.started)
            continue;
        MutexLock hold(s.messages.lock);
        for (int32_t j = 0; j < s.channelCount; ++j) {
            const SOggChannel& c = s.channels[size_t(j)];
            if (c.sound == sound || c.pendingSound == sound)
                active += c.active;
        }
    }
    for (COggSyncGroup* g : pool.groups) {
        if (g == nullptr || g->channels == nullptr)
            continue;
        MutexLock hold(g->messages.lock);
        for (int32_t j = 0; j < g->added; ++j)
            if (g->channels[size_t(j)].sound == sound || g->channels[size_t(j)].pendingSound == sound)
                ++active;
    }
    return active > 0;
}

} // namespace

void COggAudioPool::Tick()
{
    // The voice count bounds which channels are checked below.
    const int32_t voiceCount = Audio_VoiceCount();
    for (int32_t t = 0; streamers != nullptr && t < threadCount; ++t) {
        COggAudio& s = streamers[size_t(t)];
        if (!s.started)
            continue;
        s.messages.Flush(s.threadIndex);
        // Only a streamer without a thread of its own is served here.
        if (polling && !s.threadRunning) {
            const int64_t now = Timing_Time();
            // A polled streamer is served at most once every 15000 units of Timing_Time.
            if (now - s.lastPollTime > 15000) {
                s.lastPollTime = now;
                s.Service();
            }
        }
        for (int32_t j = 0; j < s.channelCount; ++j) {
            SOggChannel& c = s.channels[size_t(j)];
            // voiceIndex grows with j (t + j·threads), so once one channel is past the voice
            // table, every later one is too.
            if (c.voiceIndex >= voiceCount)
                break;
            CNoise* v = Audio_VoiceAt(c.voiceIndex);
            bool ended;
            {
                MutexLock hold(s.messages.lock);
                ended = c.active == 0;
            }
            // Only a voice that is still active and streamed is freed, once its channel has gone
            // inactive.
            if (v != nullptr && v->active && v->streamed && ended)
                Audio_ReleaseVoice(v);
        }
    }
    // Streams that no channel uses any more are reaped through StreamInUse.
    Audio_ReapStreams(StreamInUse);
    // A group whose CheckMessages returns true is destroyed here, at its slot.
    for (int32_t slot = 0; slot < static_cast<int32_t>(groups.size()); ++slot)
        if (groups[size_t(slot)] != nullptr && groups[size_t(slot)]->CheckMessages(slot))
            DestroySyncGroup(slot);
}

void COggAudioPool::Shutdown()
{
    // Streamers are destroyed, and their threads joined, before any sync group is.
    for (int32_t t = 0; streamers != nullptr && t < threadCount; ++t)
        streamers[size_t(t)].Destroy();
    streamers.reset();
    threadCount = 0;
    channelTotal = 0;
    for (int32_t slot = 0; slot < static_cast<int32_t>(groups.size()); ++slot)
        if (groups[size_t(slot)] != nullptr)
            DestroySyncGroup(slot);
    groups.clear();
    slotCount = 0;
    debugSyncGroup = 0;
}

// ---------------------------------------------------------------- whole sounds

void OggSound_Resolve(cAudio_Sound* s)
{
    // Only a file sound without a path is resolved, and the path is kept only when it maps and the
    // bundle file exists.
    if (!IsFileSound(s) || s->resolvedPath != nullptr || s->name == nullptr)
        return;
    char mapped[kMappedPathSize];
    if (MapBundlePath(mapped, s->name) >= 0 && Bundle_FileExists(s->name))
        s->resolvedPath = MemoryManager_StrDup(mapped);
}

void OggSound_Probe(cAudio_Sound* s)
{
    OggSound_Resolve(s);
    OggSound_ReadInfo(s);
}

void OggSound_ReadInfo(cAudio_Sound* s)
{
    // Like Resolve, but a missing file is logged and no info is read.
    if (IsFileSound(s) && s->resolvedPath == nullptr) {
        char mapped[kMappedPathSize] = "";
        if (s->name != nullptr)
            MapBundlePath(mapped, s->name);
        if (s->name == nullptr || !Bundle_FileExists(s->name)) {
            g_pConsole->Output("can't find file for %s at %s\n", s->name != nullptr ? s->name : "", mapped);
            return;
        }
        s->resolvedPath = MemoryManager_StrDup(mapped);
    }
    OggVorbis_File vf{};
    OggMemory memory;
    if (OpenSoundData(s, &vf, &memory, nullptr) != 0)
        return;
    if (const vorbis_info* info = ov_info(&vf, -1)) {
        const ogg_int64_t total = ov_pcm_total(&vf, -1);
        s->sampleRate = static_cast<int32_t>(info->rate);
        s->channels = info->channels;
        s->lengthSamples = total;
        // Length in seconds: 88200 samples at 44100 Hz give 2.0. A total of OV_EINVAL, or a rate
        // of zero or less, gives 0.
        s->length = total == OV_EINVAL || info->rate <= 0 ? 0.0f : static_cast<float>(double(total) / double(info->rate));
    }
    ov_clear(&vf);
}

uint32_t DecompressOgg(cAudio_Sound* s)
{
    // Works only from compressed bytes in memory; without them it returns 0.
    if (s->compressed == nullptr || s->compressedLength <= 0)
        return 0;
    const char* name = s->name != nullptr ? s->name : "";
    g_pConsole->Output("Decoding ogg %s ...\n", name);
    OggVorbis_File vf{};
    OggMemory memory;
    if (const int r = OpenSoundData(s, &vf, &memory, nullptr); r != 0) {
        g_pConsole->Output("Error %d opening ogg stream for %s\n", r, name);
        return 0;
    }
    const vorbis_info* info = ov_info(&vf, -1);
    const ogg_int64_t total = ov_pcm_total(&vf, -1);
    if (info == nullptr || total < 0) {
        g_pConsole->Output("Error %d opening ogg stream for %s\n", static_cast<int>(total < 0 ? total : OV_EINVAL), name);
        ov_clear(&vf);
        return 0;
    }
    if (!ChannelCountPlays(info->channels)) {
        g_pConsole->Output("Ogg stream %s has %d channels: only mono and stereo play\n", name, info->channels);
        ov_clear(&vf);
        return 0;
    }
    // Bytes needed: channels · 2 · samples. For example, 60 s of stereo at 44100 Hz is 2 · 2 ·
    // 2,646,000 = 10,584,000.
    const int64_t expected = int64_t(info->channels) * 2 * total;
    // Sizes past INT32_MAX are refused, since alBufferData takes an int32 byte count.
    if (expected > INT32_MAX) {
        g_pConsole->Output("ERROR: failed to allocate buffer of %lld bytes for sound %s\n", (long long)expected, name);
        ov_clear(&vf);
        return 0;
    }
    // The total comes from the last page and may lie: the block grows with
    // what is decoded, never past the total.
    std::vector<uint8_t> pcm(size_t(std::min<int64_t>(expected, 1 << 20)));
    size_t read = 0;
    while (int64_t(read) < expected) {
        if (read == pcm.size())
            pcm.resize(size_t(std::min<int64_t>(expected, int64_t(pcm.size()) * 2)));
        const long r = OggReadPcm(&vf, reinterpret_cast<char*>(pcm.data() + read), static_cast<int>(pcm.size() - read));
        if (r < 0)
            g_pConsole->Output("ov_read error: %d\n", static_cast<int>(r));
        if (r <= 0)
            break;
        read += size_t(r);
    }
    // A short decode is logged, and what was decoded is still used.
    if (int64_t(read) != expected)
        g_pConsole->Output("Ogg unexpected decompressed size: %d (expected: %d)\n", static_cast<int>(read),
                           static_cast<int>(expected));
    const int32_t format = FormatOf(info->channels);
    const auto rate = static_cast<int32_t>(info->rate);
    ov_clear(&vf);
    // Allocates at least 1 byte, so an empty decode still gets a block.
    auto* block = static_cast<uint8_t*>(KILN_ALLOC(read > 0 ? read : 1, false));
    if (block == nullptr) {
        g_pConsole->Output("ERROR: failed to allocate buffer of %d bytes for sound %s\n", static_cast<int>(read), name);
        return 0;
    }
    if (read > 0)
        memcpy(block, pcm.data(), read);
    uint32_t id = 0;
    alGetError();
    alGenBuffers(1, &id);
    alBufferData(id, format, block, static_cast<int32_t>(read), rate);
    // On an error the buffer and block are both freed here; on success the block is not freed
    // here.
    if (const int32_t error = alGetError(); error != AL_NO_ERROR) {
        g_pConsole->Output("OpenAL error: %d (%s)\n", error, "DecompressOgg: alBufferData");
        if (id != 0)
            alDeleteBuffers(1, &id);
        MemoryManager_Free(block);
        return 0;
    }
    alBufferSetOwnsData(id);
    return id;
}
