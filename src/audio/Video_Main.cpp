/*
 * Plays one video at a time for scripts, loading the FFmpeg libraries at run time with dlopen.
 * Video frames are decoded into NV12, and audio into 44100 Hz stereo 16-bit sound fed to a mixer
 * play queue. Video_Open makes the single global player and two surfaces: luma at full size,
 * interleaved chroma at half size. Video_Draw asks GetFrame for the frame due by the clock and
 * uploads both planes. Decoding is pulled by GetFrame and by seeks through DecodeUntil. Volume and
 * looping are kept globally, so they carry over to the next open.
 */
#include "audio/Video_Main.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "audio/Audio_Main.h"
#include "audio/Audio_Queue.h"
#include "audio/Audio_Settings.h"
#include "audio/VXOpenAL/Mixer.h"
#include "containers/Async_Events.h"
#include "containers/Buffer_Main.h"
#include "containers/Buffer_Table.h"
#include "containers/DS_Slots.h"
#include "foundation/LoadSave.h"
#include "foundation/LoadSave_Confined.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/TexturesM.h"
#include "script/Code_Builtin.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Array.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"

// Each hook left null falls back to the engine's own clock, surface creation or plane upload, as
// Now, CreateSurface and UploadPlane show.
VideoHooksT VideoHooks;

namespace {

// ---- the libraries -------------------------------------------------------------------

#define KILN_SONAME(lib, major) "lib" lib ".so." AV_STRINGIFY(major)

// Indexes kLibraryFiles, kLibraryNames and g_libraries alike.
enum Library { kAvcodec, kAvformat, kAvutil, kSwscale, kSwresample, kLibraryCount };
// Opened in this order.
const char* const kLibraryFiles[kLibraryCount] = {
    KILN_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR), KILN_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR),
    KILN_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR), KILN_SONAME("swscale", LIBSWSCALE_VERSION_MAJOR),
    KILN_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR)};
// Short names for messages, in the same order as kLibraryFiles.
const char* const kLibraryNames[kLibraryCount] = {"avcodec", "avformat", "avutil", "swscale", "swresample"};

// Looked up in this order: the entry points the player calls.
#define VIDEO_SYMBOLS(X)                                                                                   \
    X(kAvcodec, av_packet_alloc) X(kAvcodec, av_packet_free) X(kAvcodec, av_packet_unref)                 \
    X(kAvcodec, avcodec_alloc_context3) X(kAvcodec, avcodec_find_decoder) X(kAvcodec, avcodec_flush_buffers) \
    X(kAvcodec, avcodec_free_context) X(kAvcodec, avcodec_open2) X(kAvcodec, avcodec_parameters_to_context) \
    X(kAvcodec, avcodec_receive_frame) X(kAvcodec, avcodec_send_packet)                                     \
    X(kAvformat, av_find_best_stream) X(kAvformat, av_read_frame) X(kAvformat, av_seek_frame)              \
    X(kAvformat, avformat_close_input) X(kAvformat, avformat_open_input)                                    \
    X(kAvutil, av_frame_alloc) X(kAvutil, av_frame_free) X(kAvutil, av_frame_get_buffer)                   \
    X(kAvutil, av_get_media_type_string) X(kAvutil, av_get_pix_fmt_name) X(kAvutil, av_strerror)           \
    X(kAvutil, av_pix_fmt_desc_get) X(kAvutil, av_log_set_level)                                            \
    X(kAvutil, av_channel_layout_compare) X(kAvutil, av_channel_layout_copy)                                \
    X(kAvutil, av_channel_layout_uninit) X(kAvutil, av_channel_layout_default) X(kAvutil, av_dict_set)     \
    X(kAvutil, av_dict_free)                                                                                \
    X(kSwresample, swr_alloc_set_opts2) X(kSwresample, swr_convert) X(kSwresample, swr_free)               \
    X(kSwresample, swr_init)                                                                                \
    X(kSwscale, sws_freeContext) X(kSwscale, sws_getContext) X(kSwscale, sws_scale)

// One function pointer per VIDEO_SYMBOLS entry, typed by decltype from the library's own
// declaration, so a call through g_av checks its arguments as a direct call would.
struct Api {
#define KILN_FIELD(lib, name) decltype(&::name) name = nullptr;
    VIDEO_SYMBOLS(KILN_FIELD)
#undef KILN_FIELD
};
// Filled only when every symbol resolved; g_loaded tells whether its pointers may be called.
Api g_av;
bool g_loaded = false;
// Handles stay open once loaded; a library found on an earlier failed attempt is not opened again.
void* g_libraries[kLibraryCount] = {};

// "" when every library and entry point was found, else why not.
std::string LoadLibraries()
{
    // Success is cached; after a failure the next open tries again.
    if (g_loaded)
        return "";
    for (int i = 0; i < kLibraryCount; ++i) {
        if (g_libraries[i] == nullptr)
            g_libraries[i] = dlopen(kLibraryFiles[i], RTLD_NOW);
        if (g_libraries[i] == nullptr)
            return std::string("Cannot load ") + kLibraryNames[i] + " - video playback not available";
    }
    // Lookups fill a local Api, so g_av stays untouched unless every symbol is found.
    Api api;
#define KILN_LOOKUP(lib, name)                                                                              \
    api.name = reinterpret_cast<decltype(&::name)>(dlsym(g_libraries[lib], #name));                         \
    if (api.name == nullptr)                                                                                \
        return std::string("Cannot find symbol " #name " in ") + kLibraryNames[lib] +                       \
               " - video playback not available";
    VIDEO_SYMBOLS(KILN_LOOKUP)
#undef KILN_LOOKUP
    g_av = api;
    g_loaded = true;
    // The libraries' own diagnostics stay off the console: the player says
    // what went wrong.
    g_av.av_log_set_level(AV_LOG_QUIET);
    return "";
}

// When av_strerror doesn't know the code, it returns negative and the raw number is printed
// instead.
std::string ErrorText(int error)
{
    char text[256] = {};
    if (g_av.av_strerror(error, text, sizeof text) < 0)
        std::snprintf(text, sizeof text, "error %d", error);
    return text;
}

// ---- the player ----------------------------------------------------------------------

constexpr int32_t kVideoEvent = 70;
// Cap on video packets read ahead and held while the decoder refuses them; reading stops at this
// count.
constexpr int kQueuedPacketsMax = 16;
// 4096 bytes is 1024 stereo 16-bit frames, about 23 ms at 44100 Hz, so the 64-buffer ring holds
// about 1.5 s.
constexpr int kRingBuffers = 64;
constexpr int32_t kRingBufferBytes = 4096;
constexpr int32_t kOutputRate = 44100;
// swr_convert is given kOutputBlockBytes / 4 = 88200 frames of output room per call.
constexpr int32_t kOutputBlockBytes = 352800;  // 2 s of 44100 Hz stereo 16-bit
constexpr float kQueuePriority = 10.0f;
// 45 ms: a seek that lands no more than this past its target still counts as reached.
constexpr double kSeekSlack = 0.045;
// Containers that name no other file: a game's file makes FFmpeg read
// nothing but itself.
constexpr const char* kFormats = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,ogg,avi";

int64_t Now()
{
    return VideoHooks.now != nullptr ? VideoHooks.now() : Timing_Time();
}

// Posts a one-entry map with key "type" as an async event of kVideoEvent; used for "video_start"
// and "video_end".
void PostVideoEvent(const char* type)
{
    static const char* const kKeys[1] = {"type"};
    const char* const texts[1] = {type};
    PostAsyncEvent(DsMap_CreateFromPairs(1, kKeys, nullptr, texts), kVideoEvent);
}

// All state of the open video. The descriptor is opened before Open, and Close frees whatever Open
// got to, so Close also follows a failed Open.
struct CVideoPlayer {
    std::string path;
    int fd = -1;
    AVFormatContext* format = nullptr;
    bool endOfInput = false;
    float volume = 1.0f;
    bool loop = false;
    bool paused = false;
    // -1 makes the next GetFrame restart the clock; it is set at construction, after seeks and on
    // resume.
    int64_t nextFrameTime = -1;
    AVFrame* frame = nullptr;     // the frame to show next
    AVFrame* incoming = nullptr;  // receives: a failed receive empties its frame
    SwsContext* scaler = nullptr;
    int scalerWidth = 0, scalerHeight = 0, scalerFormat = -1;  // the source it was made for
    AVFrame* converted = nullptr;
    int width = 0, height = 0;  // at open: every frame is shown at this size
    int videoIndex = -1;
    AVStream* videoStream = nullptr;
    int64_t videoStart = 0;
    // Video packets the decoder would not take yet; they are sent in order before any newer one.
    std::deque<AVPacket*> packets;
    AVCodecContext* videoCodec = nullptr;
    // Set at the video's end when not looping; Video_Draw and the status then report the end.
    bool finished = false;
    // frame already holds a frame found by a seek, which GetFrame shows before decoding more.
    bool frameReady = false;
    int audioIndex = -1;
    AVStream* audioStream = nullptr;
    int64_t audioStart = 0;
    AVCodecContext* audioCodec = nullptr;
    AVFrame* audioFrame = nullptr;
    SwrContext* resampler = nullptr;
    int resampleFormat = -1;
    // The input the resampler was built for; a frame differing in format, layout or rate rebuilds
    // it.
    AVChannelLayout resampleLayout{};
    int resampleRate = 0;
    uint8_t* audioBlock = nullptr;
    int32_t queue = -1;
    // Ring of mixer buffers, made together with the queue at the first audio; nextBuffer is the
    // next one to fill.
    int32_t buffers[kRingBuffers] = {};
    int nextBuffer = 0;
    // -1 while no voice of the queue has been started.
    int32_t voice = -1;
    // Seek targets: reached or given up.
    bool videoTargetDone = true, videoReached = false;
    bool audioTargetDone = true, audioReached = false;
    // Targets in each stream's own time_base units, its start time included.
    int64_t videoTarget = 0, audioTarget = 0;

    std::string Open();
    std::string OpenStream(AVMediaType type, int* index, AVStream** stream, AVCodecContext** codec);
    AVFrame* GetFrame();
    AVFrame* ToNV12(AVFrame* f);
    bool DecodeUntil(double target);
    void ReceiveTargetFrame();
    void DecodeAudio();
    void QueueAudio(const uint8_t* bytes, int32_t size);
    void MakeQueue();
    // Starts the play queue's voice at the video's volume.
    void PlayQueue();
    void Flush();
    bool SeekStream(AVStream* s, int64_t start, double seconds);
    void SeekTo(double seconds);
    void Close();
    double FrameDuration() const;
};

// The one open video, or null.
CVideoPlayer* g_video = nullptr;
float g_volume = 1.0f;
bool g_loop = false;
// Surface ids of the current video's two planes, -1 when none.
int32_t g_luma = -1, g_chroma = -1;

// Finds the best stream of the type and opens a decoder for it. On failure it returns the reason,
// with the out-parameters filled as far as it got, so Close can free the codec context.
std::string CVideoPlayer::OpenStream(AVMediaType type, int* index, AVStream** stream, AVCodecContext** codec)
{
    const char* kind = g_av.av_get_media_type_string(type);
    const std::string name = kind != nullptr ? kind : "?";
    *index = g_av.av_find_best_stream(format, type, -1, -1, nullptr, 0);
    if (*index < 0)
        return "Could not find " + name + " stream in " + path;
    *stream = format->streams[*index];
    const AVCodec* decoder = g_av.avcodec_find_decoder((*stream)->codecpar->codec_id);
    if (decoder == nullptr)
        return "Could not find " + name + " codec for " + path;
    *codec = g_av.avcodec_alloc_context3(decoder);
    if (*codec == nullptr)
        return "Could not allocate " + name + " codec context";
    if (g_av.avcodec_parameters_to_context(*codec, (*stream)->codecpar) < 0)
        return "Could not copy " + name + " codec paramters to decoder context";
    if (type == AVMEDIA_TYPE_VIDEO) {
        (*codec)->opaque = this;
        (*codec)->get_format = [](AVCodecContext* c, const AVPixelFormat* offered) {
            // Formats of hardware decoders need a device the player never
            // sets up: the first format decoded in memory is taken.
            AVPixelFormat chosen = AV_PIX_FMT_NONE;
            // NV12 is returned at once; otherwise the first software format is remembered and the
            // search for NV12 goes on. Offered {a hardware format, YUV420P}, it returns YUV420P
            // with the warning.
            for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
                if (*f == AV_PIX_FMT_NV12)
                    return *f;
                const AVPixFmtDescriptor* d = g_av.av_pix_fmt_desc_get(*f);
                if (chosen == AV_PIX_FMT_NONE && d != nullptr && (d->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0)
                    chosen = *f;
            }
            const char* target = g_av.av_get_pix_fmt_name(AV_PIX_FMT_NV12);
            g_pConsole->Output("Warning: %s cannot decode directly to %s - falling back to converting in software\n",
                               static_cast<CVideoPlayer*>(c->opaque)->path.c_str(),
                               target != nullptr ? target : "(unknown)");
            // With no software format offered, the first offered one is returned anyway.
            return chosen != AV_PIX_FMT_NONE ? chosen : offered[0];
        };
    }
    if (const int error = g_av.avcodec_open2(*codec, decoder, nullptr); error < 0)
        return "Could not initialize " + name + " decoder: " + ErrorText(error);
    return "";
}

// The libraries come first, since every g_av call needs them. Both a video and an audio stream
// must be found, so a file without audio fails to open.
std::string CVideoPlayer::Open()
{
    if (std::string why = LoadLibraries(); !why.empty())
        return why;
    AVDictionary* options = nullptr;
    g_av.av_dict_set(&options, "protocol_whitelist", "file", 0);
    g_av.av_dict_set(&options, "format_whitelist", kFormats, 0);
    // FFmpeg opens the already-open descriptor's /proc path, so it reads the very file
    // OpenGameFile found.
    const std::string descriptor = "file:/proc/self/fd/" + std::to_string(fd);
    const int opened = g_av.avformat_open_input(&format, descriptor.c_str(), nullptr, &options);
    g_av.av_dict_free(&options);
    if (opened < 0)
        return "Cannot open " + path;
    if (std::string why = OpenStream(AVMEDIA_TYPE_VIDEO, &videoIndex, &videoStream, &videoCodec); !why.empty())
        return why;
    if (std::string why = OpenStream(AVMEDIA_TYPE_AUDIO, &audioIndex, &audioStream, &audioCodec); !why.empty())
        return why;
    // Start times in stream units, 0 when unknown; seek targets and the position are measured from
    // them.
    videoStart = videoStream->start_time != AV_NOPTS_VALUE ? videoStream->start_time : 0;
    audioStart = audioStream->start_time != AV_NOPTS_VALUE ? audioStream->start_time : 0;
    width = videoCodec->width;
    height = videoCodec->height;
    // The size is taken from the codec at open; later frames of other sizes are scaled to it in
    // ToNV12.
    if (width <= 0 || height <= 0 || width > GR_MaxTextureSize() || height > GR_MaxTextureSize())
        return "Video frame size " + std::to_string(width) + "x" + std::to_string(height) + " is not supported";
    frame = g_av.av_frame_alloc();
    incoming = g_av.av_frame_alloc();
    audioFrame = g_av.av_frame_alloc();
    if (frame == nullptr || incoming == nullptr || audioFrame == nullptr)
        return "Unable to allocate AVFrame structure";
    return "";
}

// Returns microseconds per frame: a rate of 30000/1001 gives 1000000 * 1001 / 30000 ≈ 33366.7.
double CVideoPlayer::FrameDuration() const
{
    // A stream without a known rate (0/0) is taken at its average rate, else
    // at 30 frames a second.
    AVRational rate = videoStream->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0)
        rate = videoStream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0)
        rate = AVRational{30, 1};
    return 1000000.0 * rate.den / rate.num;
}

// av_packet_free takes a pointer to the pointer; this lets a plain AVPacket* from the deque be
// freed.
void FreePacket(AVPacket* p)
{
    g_av.av_packet_free(&p);
}

// A play queue of 16-bit samples at kOutputRate; Flush remakes it, so audio queued before a seek
// is dropped.
void CVideoPlayer::MakeQueue()
{
    queue = Audio_CreatePlayQueue(BUFFER_S16, kOutputRate, 1);
}

void CVideoPlayer::PlayQueue()
{
    AudioPlayRequest r = Audio_PlainRequest(queue, false, kQueuePriority);
    r.gain = volume;
    voice = Audio_PlaySound(r);
}

// Splits the bytes into kRingBufferBytes pieces, each copied into the next ring buffer and queued.
// E.g. 10000 bytes fill three buffers with 4096, 4096 and 1808 bytes.
void CVideoPlayer::QueueAudio(const uint8_t* bytes, int32_t size)
{
    // With the sound off nothing is queued, and nothing can run dry.
    if (Audio_Off())
        return;
    if (queue < 0) {
        MakeQueue();
        for (int32_t& b : buffers)
            b = CreateBuffer(kRingBufferBytes, BUFFER_FAST, 1);
    }
    int32_t queued = 0;
    // The count of buffers queued on the voice's source bounds how many more may be added; with no
    // voice it stays 0.
    if (CNoise* v = Audio_FindVoiceOfSound(queue))
        vxal::alGetSourcei(Audio_SourceOf(v), vxal::AL_BUFFERS_QUEUED, &queued);
    // Zero queued means the mixer has played all it was given, or nothing has started yet.
    if (queued == 0)
        g_pConsole->Output("Possible audio buffer underflow - did the sound stutter?\n");
    while (size > 0 && queued < kRingBuffers) {
        IBuffer* b = GetBuffer(buffers[nextBuffer]);
        // A buffer still held by a queued sound is never written over.
        if (b == nullptr || b->m_useCount > 0)
            break;
        const int32_t n = size < kRingBufferBytes ? size : kRingBufferBytes;
        std::memcpy(b->m_pData, bytes, size_t(n));
        b->m_usedSize = n;
        Audio_QueueBuffer(queue, buffers[nextBuffer], 0, n);
        nextBuffer = (nextBuffer + 1) % kRingBuffers;
        ++queued;
        bytes += n;
        size -= n;
        // Unless paused, the voice starts, or restarts after running dry, as soon as one buffer is
        // queued.
        if (!paused && (voice < 0 || !Audio_IsPlaying(voice)))
            PlayQueue();
    }
    // size / 4 counts stereo 16-bit frames.
    if (size > 0)
        g_pConsole->Output("Dropped %u audio samples (queue full)!\n", unsigned(size / 4));
}

// Drains every frame the audio decoder has ready. Each frame is checked against a pending seek
// target, resampled to stereo 16-bit at kOutputRate and queued.
void CVideoPlayer::DecodeAudio()
{
    while (g_av.avcodec_receive_frame(audioCodec, audioFrame) >= 0) {
        AVFrame* f = audioFrame;
        double skip = 0.0;
        if (!audioTargetDone) {
            const double base = av_q2d(audioStream->time_base);
            // Frame length in stream units: 1024 samples at 48000 Hz with time base 1/48000 gives
            // 1024.
            const int64_t duration = f->sample_rate > 0 ? int64_t(double(f->nb_samples) / f->sample_rate / base) : 0;
            // A frame ending at or before the target is dropped whole, and the target stays
            // pending.
            if (f->pts != AV_NOPTS_VALUE && f->pts + duration <= audioTarget)
                continue;
            // The target falls inside this frame: the seconds from its start to the target are cut
            // after resampling.
            if (f->pts != AV_NOPTS_VALUE && f->pts <= audioTarget) {
                audioReached = true;
                skip = double(audioTarget - f->pts) * base;
            } else if (f->pts != AV_NOPTS_VALUE && double(f->pts - audioTarget) * base > kSeekSlack) {
                g_pConsole->Output("DEBUG: Tried seeking to audio pts %ld (%fs), but wound up on %ld (%fs)\n",
                                   long(audioTarget), audioTarget * base, long(f->pts), f->pts * base);
            } else {
                audioReached = true;
            }
            audioTargetDone = true;
        }
        if (resampler == nullptr || resampleFormat != f->format || resampleRate != f->sample_rate ||
            g_av.av_channel_layout_compare(&resampleLayout, &f->ch_layout) != 0) {
            g_av.swr_free(&resampler);
            AVChannelLayout in{};
            // A layout of unspecified order is replaced by the default one for its channel count.
            if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                g_av.av_channel_layout_default(&in, f->ch_layout.nb_channels);
            else
                g_av.av_channel_layout_copy(&in, &f->ch_layout);
            AVChannelLayout stereo{};
            g_av.av_channel_layout_default(&stereo, 2);
            const int made = g_av.swr_alloc_set_opts2(&resampler, &stereo, AV_SAMPLE_FMT_S16, kOutputRate, &in,
                                                      AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
            g_av.av_channel_layout_uninit(&in);
            g_av.av_channel_layout_uninit(&stereo);
            if (made < 0 || resampler == nullptr) {
                g_pConsole->Output("Unable to set up m_audio_resample_ctx\n");
            } else if (const int error = g_av.swr_init(resampler); error < 0) {
                g_pConsole->Output("swr_init: %s\n", ErrorText(error).c_str());
                g_av.swr_free(&resampler);
            }
            // Without a resampler the frame is dropped, and the old input isn't overwritten, so
            // the next frame tries again.
            if (resampler == nullptr) {
                g_pConsole->Output("Dropped %d audio samples!\n", f->nb_samples);
                continue;
            }
            resampleFormat = f->format;
            resampleRate = f->sample_rate;
            g_av.av_channel_layout_uninit(&resampleLayout);
            // Stores the frame's own layout, not the defaulted copy, so the comparison above
            // matches the next such frame.
            g_av.av_channel_layout_copy(&resampleLayout, &f->ch_layout);
        }
        // Allocated once on first use and freed in Close.
        if (audioBlock == nullptr)
            audioBlock = static_cast<uint8_t*>(KILN_ALLOC(kOutputBlockBytes, false));
        uint8_t* out[1] = {audioBlock};
        const int frames = g_av.swr_convert(resampler, out, kOutputBlockBytes / 4,
                                            const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        if (frames < 0) {
            g_pConsole->Output("swr_convert: %s\n", ErrorText(frames).c_str());
            g_pConsole->Output("Dropped %d audio samples!\n", f->nb_samples);
            continue;
        }
        // Skip seconds become bytes: 0.01 s gives 441 frames, 1764 bytes, capped at the converted
        // size.
        const int32_t skipBytes = std::min(int32_t(skip * kOutputRate) * 4, frames * 4);
        QueueAudio(audioBlock + skipBytes, frames * 4 - skipBytes);
    }
}

// Frames of the video decoder are dropped until one reaches the seek target.
void CVideoPlayer::ReceiveTargetFrame()
{
    // Receives into frame itself, so the frame that reaches the target is the one GetFrame shows
    // through frameReady. EAGAIN leaves the target pending while DecodeUntil reads on.
    const double base = av_q2d(videoStream->time_base);
    while (!videoTargetDone) {
        const int got = g_av.avcodec_receive_frame(videoCodec, frame);
        if (got == AVERROR(EAGAIN))
            return;
        // The decoder ran dry before the target: the video is marked finished and the target given
        // up.
        if (got == AVERROR_EOF) {
            finished = true;
            videoTargetDone = true;
            PostVideoEvent("video_end");
            return;
        }
        if (got < 0) {
            g_pConsole->Output("avcodec_receive_frame: %s\n", ErrorText(got).c_str());
            return;
        }
        const int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        // Frames before the target are thrown away. The first at or after it ends the search, but
        // counts as reached only within kSeekSlack.
        if (pts < videoTarget)
            continue;
        frameReady = true;
        videoTargetDone = true;
        if (double(pts - videoTarget) * base <= kSeekSlack)
            videoReached = true;
        else
            g_pConsole->Output("DEBUG: Tried seeking to video pts %ld (%fs), but wound up on %ld (%fs)\n",
                               long(videoTarget), videoTarget * base, long(pts), pts * base);
    }
}

// With a negative target, it is a plain feed for GetFrame and returns false. Otherwise it reads
// until both seek targets are settled and returns whether both were reached. Held packets always
// go to the decoder first.
bool CVideoPlayer::DecodeUntil(double target)
{
    while (!packets.empty() && g_av.avcodec_send_packet(videoCodec, packets.front()) >= 0) {
        FreePacket(packets.front());
        packets.pop_front();
    }
    // Once input is over and nothing is held, a null packet sets the decoder draining so its last
    // frames come out.
    if (endOfInput && packets.empty())
        g_av.avcodec_send_packet(videoCodec, nullptr);
    while (!endOfInput && int(packets.size()) < kQueuedPacketsMax) {
        AVPacket* p = g_av.av_packet_alloc();
        if (p == nullptr)
            break;
        const int read = g_av.av_read_frame(format, p);
        if (read < 0) {
            FreePacket(p);
            if (read == AVERROR(EAGAIN))
                break;
            // A read failure other than EAGAIN drains both decoders. The video decoder is drained
            // only when no held packet is still waiting to be sent.
            if (packets.empty())
                g_av.avcodec_send_packet(videoCodec, nullptr);
            g_av.avcodec_send_packet(audioCodec, nullptr);
            DecodeAudio();
            if (read == AVERROR_EOF) {
                endOfInput = true;
                break;
            }
            g_pConsole->Output("av_read_frame: %s\n", ErrorText(read).c_str());
            break;
        }
        if (p->stream_index == videoIndex) {
            // A new packet goes to the decoder only when none is held, which keeps packets in
            // order; a refused one is held for a later call.
            const bool accepted = packets.empty() && g_av.avcodec_send_packet(videoCodec, p) >= 0;
            // During a seek, the decoder's frames are checked against the target after each video
            // packet.
            if (target >= 0.0)
                ReceiveTargetFrame();
            if (accepted)
                FreePacket(p);
            else
                packets.push_back(p);
        } else if (p->stream_index == audioIndex) {
            // Audio is decoded and queued as soon as its packet is read.
            g_av.avcodec_send_packet(audioCodec, p);
            DecodeAudio();
            FreePacket(p);
        } else {
            FreePacket(p);
        }
        // A seek stops reading once both streams are settled, whatever the packet count.
        if (target >= 0.0 && videoTargetDone && audioTargetDone)
            break;
    }
    if (target < 0.0)
        return false;
    g_pConsole->Output("video_sync = %d audio_sync = %d\n", videoReached ? 1 : 0, audioReached ? 1 : 0);
    return videoReached && audioReached;
}

// Resets decoding for a seek. Decoder state, held packets and end flags go, and the play queue is
// replaced, so sound from before the seek isn't heard after it. The ring buffers are kept.
void CVideoPlayer::Flush()
{
    endOfInput = finished = frameReady = false;
    g_av.avcodec_flush_buffers(videoCodec);
    g_av.avcodec_flush_buffers(audioCodec);
    for (AVPacket* p : packets)
        FreePacket(p);
    packets.clear();
    if (voice >= 0 && Audio_IsPlaying(voice))
        Audio_StopSound(voice);
    voice = -1;
    if (queue >= 0) {
        Audio_FreePlayQueue(queue);
        MakeQueue();
    }
}

// Seeks the container, by one stream's clock, to the keyframe at or before the time, clamped to
// the stream's duration, then decodes toward both targets. E.g. 2.5 s with time base 1/90000 and
// start 0 seeks to 225000.
bool CVideoPlayer::SeekStream(AVStream* s, int64_t start, double seconds)
{
    const double base = av_q2d(s->time_base);
    double ts = seconds / base;
    if (ts < 0.0)
        ts = 0.0;
    if (s->duration > 0 && ts > double(s->duration - 1))
        ts = double(s->duration - 1);
    const int64_t target = int64_t(ts) + start;
    if (const int error = g_av.av_seek_frame(format, s->index, target, AVSEEK_FLAG_BACKWARD); error < 0)
        g_pConsole->Output("av_seek_frame: %s\n", ErrorText(error).c_str());
    // Targets are set for both streams, whichever stream the seek used.
    videoTarget = int64_t(seconds / av_q2d(videoStream->time_base)) + videoStart;
    audioTarget = int64_t(seconds / av_q2d(audioStream->time_base)) + audioStart;
    videoTargetDone = audioTargetDone = false;
    videoReached = audioReached = false;
    return DecodeUntil(seconds);
}

// First seeks by the video stream. If either stream misses its target, it flushes and seeks again
// by the audio stream.
void CVideoPlayer::SeekTo(double seconds)
{
    Flush();
    bool done = SeekStream(videoStream, videoStart, seconds);
    if (!done) {
        Flush();
        done = SeekStream(audioStream, audioStart, seconds);
    }
    // The targets are marked done whatever happened, so a failed sync doesn't go on dropping
    // frames.
    videoTargetDone = audioTargetDone = true;
    if (!done)
        g_pConsole->Output("video_seek_to: Unable to sync a/v streams, video may be out of sync!\n");
    // The clock restarts at the next draw, which shows the frame the seek found.
    nextFrameTime = -1;
}

// Returns the frame itself when it is already NV12 at the open size. Otherwise it returns the
// shared converted frame, which the next call overwrites.
AVFrame* CVideoPlayer::ToNV12(AVFrame* f)
{
    // The scaler aborts the process on a format it has no description of.
    if (f->width <= 0 || f->height <= 0 || g_av.av_pix_fmt_desc_get(AVPixelFormat(f->format)) == nullptr) {
        g_pConsole->Output("cannot convert video format (a frame of no known format or size)\n");
        return nullptr;
    }
    if (f->format == AV_PIX_FMT_NV12 && f->width == width && f->height == height)
        return f;
    // Any other format, and a frame whose size changed since the open, is
    // converted to NV12 at the size of the open (the surfaces' size).
    if (converted == nullptr) {
        converted = g_av.av_frame_alloc();
        if (converted == nullptr) {
            g_pConsole->Output("Unable to allocate AVFrame structure\n");
            return nullptr;
        }
        converted->format = AV_PIX_FMT_NV12;
        converted->width = width;
        converted->height = height;
        if (const int error = g_av.av_frame_get_buffer(converted, 0); error < 0) {
            g_pConsole->Output("av_frame_get_buffer: %s\n", ErrorText(error).c_str());
            g_av.av_frame_free(&converted);
            return nullptr;
        }
    }
    // The scaler is rebuilt when the source size or format changes; its output side never changes.
    if (scaler != nullptr && (f->width != scalerWidth || f->height != scalerHeight || f->format != scalerFormat)) {
        g_av.sws_freeContext(scaler);
        scaler = nullptr;
    }
    if (scaler == nullptr) {
        scaler = g_av.sws_getContext(f->width, f->height, AVPixelFormat(f->format), width, height, AV_PIX_FMT_NV12,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (scaler == nullptr) {
            g_pConsole->Output("cannot convert video format (sws_getContext() returned NULL)\n");
            return nullptr;
        }
        scalerWidth = f->width;
        scalerHeight = f->height;
        scalerFormat = f->format;
    }
    g_av.sws_scale(scaler, f->data, f->linesize, 0, f->height, converted->data, converted->linesize);
    return converted;
}

// Returns null until the next frame is due. Then it decodes as many frames as have fallen due and
// returns the newest, so a late caller skips frames rather than falling behind.
AVFrame* CVideoPlayer::GetFrame()
{
    if (paused)
        return nullptr;
    const int64_t now = Now();
    // On the first call after open, seek or resume, the frame is due now.
    if (nextFrameTime < 0)
        nextFrameTime = now;
    if (now < nextFrameTime)
        return nullptr;
    const auto duration = int64_t(FrameDuration());
    // A frame left by a seek is shown first, without decoding.
    if (frameReady) {
        nextFrameTime += duration;
        frameReady = false;
        return ToNV12(frame);
    }
    int decoded = 0;
    // Each frame received moves the due time on by one frame. E.g. a draw 100 ms late at 30 fps
    // receives about three frames and shows the last.
    while (now >= nextFrameTime) {
        DecodeUntil(-1.0);
        if (finished)
            return nullptr;
        // A late draw receives several frames; the last one received is
        // kept apart from the receiving frame, which a receive that finds
        // nothing more leaves empty.
        const int got = g_av.avcodec_receive_frame(videoCodec, incoming);
        if (got >= 0) {
            std::swap(frame, incoming);
            nextFrameTime += duration;
            ++decoded;
            continue;
        }
        if (got == AVERROR(EAGAIN)) {
            // Input is over and every packet sent: DecodeUntil is called again, and the drain ends
            // in EOF.
            if (endOfInput && packets.empty())
                continue;
            break;
        }
        if (got == AVERROR_EOF) {
            if (!loop) {
                finished = true;
                PostVideoEvent("video_end");
                return nullptr;
            }
            // Seeks back to the start, which leaves the first frame in frame with frameReady set.
            SeekTo(0.0);
            if (!frameReady) {
                g_pConsole->Output("Something went wrong - we couldn't loop the video?!\n");
                finished = true;
                PostVideoEvent("video_end");
                return nullptr;
            }
            // That frame is shown now, so the next one is due a frame later.
            nextFrameTime = now + duration;
            frameReady = false;
            decoded = 1;
            break;
        }
        g_pConsole->Output("avcodec_receive_frame: %s\n", ErrorText(got).c_str());
        return nullptr;
    }
    if (decoded > 1)
        g_pConsole->Output("Skipped %d video frames (try calling video_draw() more frequently)\n", decoded - 1);
    // When nothing new arrived in time, nothing is returned and nothing is uploaded.
    return decoded > 0 ? ToNV12(frame) : nullptr;
}

// Only objects made through g_av need freeing through it, and none exist unless the libraries
// loaded; the mixer objects and the descriptor are freed either way.
void CVideoPlayer::Close()
{
    if (voice >= 0 && Audio_IsPlaying(voice))
        Audio_StopSound(voice);
    if (queue >= 0) {
        Audio_FreePlayQueue(queue);
        // The ring buffers are freed only together with the queue, since both are made at once.
        for (int32_t b : buffers)
            FreeBuffer(b);
        queue = -1;
    }
    KILN_FREE(audioBlock);
    audioBlock = nullptr;
    if (g_loaded) {
        g_av.swr_free(&resampler);
        g_av.av_channel_layout_uninit(&resampleLayout);
        g_av.av_frame_free(&audioFrame);
        for (AVPacket* p : packets)
            FreePacket(p);
        packets.clear();
        g_av.av_frame_free(&converted);
        g_av.sws_freeContext(scaler);
        scaler = nullptr;
        g_av.av_frame_free(&frame);
        g_av.av_frame_free(&incoming);
        g_av.avcodec_free_context(&audioCodec);
        g_av.avcodec_free_context(&videoCodec);
        g_av.avformat_close_input(&format);
    }
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// The game file for a script's name: the bundle's, else the save area's.
int OpenGameFile(const std::string& name, std::string* mapped)
{
    // The bundle is tried before the save area. mapped gets the path under the area's root for
    // messages, or the name as given when Confined_Relative fails.
    for (FileArea area : {FileArea::Bundle, FileArea::Save}) {
        const int fd = Confined_OpenFile(area, name.c_str());
        if (fd < 0)
            continue;
        char rel[kMappedPathSize];
        *mapped = Confined_Relative(name.c_str(), rel) ? std::string(Confined_Root(area)) + "/" + rel : name;
        return fd;
    }
    return -1;
}

bool g_hookedSurfaces = false;  // made by VideoHooks.createSurface

// The choice between hook and engine surfaces is made once per open, so FreeSurfaces knows which
// ones it owns.
int32_t CreateSurface(int32_t width, int32_t height, int32_t format)
{
    if (g_hookedSurfaces)
        return VideoHooks.createSurface(width, height, format);
    return GR_Surface_CreateExt(width, height, -1, format);
}

void FreeSurfaces()
{
    // Surfaces made by the hook are only forgotten here, never freed.
    if (!g_hookedSurfaces) {
        if (g_luma >= 0)
            GR_Surface_Free(g_luma, true);
        if (g_chroma >= 0)
            GR_Surface_Free(g_chroma, true);
    }
    g_luma = g_chroma = -1;
}

void CloseCurrent()
{
    if (g_video == nullptr)
        return;
    g_video->Close();
    delete g_video;
    g_video = nullptr;
    FreeSurfaces();
}

// bytesPerTexel is 1 for the luma plane and 2 for NV12's interleaved chroma pairs.
void UploadPlane(int32_t surface, const uint8_t* plane, int32_t width, int32_t height, int32_t lineSize,
                 int32_t bytesPerTexel)
{
    if (VideoHooks.uploadPlane != nullptr) {
        VideoHooks.uploadPlane(surface, plane, width, height, lineSize, bytesPerTexel);
        return;
    }
    const CTexture* t = GR_Texture_GetRecord(GR_Surface_GetTexture(surface));
    if (t != nullptr)
        PlatformTexture_UploadPlane(t->platform, plane, width, height, lineSize, bytesPerTexel);
}

} // namespace

// Returns 0, or 99 when an open video was closed first, or -1 on failure. The player becomes
// current only after a successful Open; a failed one is closed and deleted here.
int32_t Video_Open(const char* name)
{
    int32_t result = 0;
    if (g_video != nullptr) {
        g_pConsole->Output("video_open: Video already open, closing\n");
        result = 99;
        CloseCurrent();
    }
    auto* player = new CVideoPlayer();
    player->volume = g_volume;
    player->loop = g_loop;
    // Used only in the message when no area has the file.
    const std::string asked = std::string("assets/") + "/" + name;
    player->fd = OpenGameFile(name, &player->path);
    std::string why = player->fd < 0 ? "Cannot open " + asked : player->Open();
    if (!why.empty()) {
        g_pConsole->Output("video_open: %s\n", why.c_str());
        player->Close();
        delete player;
        return -1;
    }
    g_video = player;
    g_hookedSurfaces = VideoHooks.createSurface != nullptr;
    g_luma = CreateSurface(player->width, player->height, 1);
    // Chroma is half size, rounded up: a 101x51 video gets 51x26 chroma.
    g_chroma = CreateSurface((player->width + 1) / 2, (player->height + 1) / 2, 2);
    PostVideoEvent("video_start");
    return result;
}

int32_t Video_Close()
{
    if (g_video == nullptr)
        g_pConsole->Output("video_close: No video open\n");
    CloseCurrent();
    return 99;
}

// out[0] is -1 with no video, -2 after the end, -3 without a luma surface, else 0. out[1] and
// out[2] are the surfaces. The planes are uploaded only when GetFrame returns a frame.
void Video_Draw(int32_t out[3])
{
    out[1] = g_luma;
    out[2] = g_chroma;
    if (g_video == nullptr) {
        out[0] = -1;
        return;
    }
    if (g_video->finished) {
        out[0] = -2;
        return;
    }
    if (g_luma < 0) {
        out[0] = -3;
        out[1] = -1;
        return;
    }
    out[0] = 0;
    const AVFrame* f = g_video->GetFrame();
    if (f == nullptr)
        return;
    const int w = g_video->width, h = g_video->height;
    UploadPlane(g_luma, f->data[0], w, h, f->linesize[0], 1);
    UploadPlane(g_chroma, f->data[1], (w + 1) / 2, (h + 1) / 2, f->linesize[1], 2);
}

// Negative times seek to 0.
void Video_SeekTo(int32_t milliseconds)
{
    if (g_video != nullptr)
        g_video->SeekTo(double(milliseconds > 0 ? milliseconds : 0) / 1000.0);
}

// 0 with no video or after the end, 3 while paused, 2 otherwise.
int32_t Video_GetStatus()
{
    if (g_video == nullptr || g_video->finished)
        return 0;
    return g_video->paused ? 3 : 2;
}

// Stops the voice but keeps the queued buffers; Resume starts a voice on the queue again.
void Video_Pause()
{
    if (g_video == nullptr)
        return;
    if (g_video->voice >= 0 && Audio_IsPlaying(g_video->voice))
        Audio_StopSound(g_video->voice);
    g_video->paused = true;
}

void Video_Resume()
{
    if (g_video == nullptr || !g_video->paused)
        return;
    // The clock restarts, so the pause isn't counted as lateness that would skip frames.
    g_video->nextFrameTime = -1;
    g_video->paused = false;
    if (g_video->queue >= 0 && (g_video->voice < 0 || !Audio_IsPlaying(g_video->voice)))
        g_video->PlayQueue();
}

void Video_EnableLoop(bool loop)
{
    g_loop = loop;
    if (g_video != nullptr)
        g_video->loop = g_loop;
}

// Time of the frame in frame, from the stream start, in milliseconds; 0 when unknown and never
// negative.
double Video_GetPosition()
{
    double ms = 0.0;
    if (g_video != nullptr && g_video->frame != nullptr && g_video->frame->pts != AV_NOPTS_VALUE)
        ms = double(g_video->frame->pts - g_video->videoStart) * av_q2d(g_video->videoStream->time_base) * 1000.0;
    return ms > 0.0 ? ms : 0.0;
}

void Video_Shutdown()
{
    // The surfaces went with the texture table before this.
    g_luma = g_chroma = -1;
    CloseCurrent();
}

namespace {

void F_Open(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, Video_Open(GetArgString(args, 0)));
}

void F_Close(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, Video_Close());
}

// Hands the three values of Video_Draw to the script as a new array.
void F_Draw(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    int32_t values[3];
    Video_Draw(values);
    RefDynamicArrayOfRValue* array = SetResultNewArray(result);
    if (Array_SetLength(array, 3))
        for (int i = 0; i < 3; ++i)
            SetReal(&array->m_items[i], values[i]);
}

void F_SetVolume(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // Kept globally so later opens use it; a started voice takes the new gain at once.
    g_volume = static_cast<float>(GetArgReal(args, 0));
    if (g_video == nullptr)
        return;
    g_video->volume = g_volume;
    if (g_video->voice >= 0)
        Audio_SoundGain(g_video->voice, g_volume, 1);
}

void F_Pause(RValue&, CInstance*, CInstance*, int, RValue*)
{
    Video_Pause();
}

void F_Resume(RValue&, CInstance*, CInstance*, int, RValue*)
{
    Video_Resume();
}

void F_EnableLoop(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    Video_EnableLoop(GetArgBool(args, 0));
}

void F_SeekTo(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    Video_SeekTo(GetArgInt32(args, 0));
}

void F_GetDuration(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    double ms = 0.0;
    // Stream duration in milliseconds; an unknown duration is negative in FFmpeg and gives 0.
    if (g_video != nullptr && g_video->videoStream != nullptr)
        ms = double(g_video->videoStream->duration) * av_q2d(g_video->videoStream->time_base) * 1000.0;
    SetResultReal(result, ms > 0.0 ? ms : 0.0);
}

void F_GetPosition(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, Video_GetPosition());
}

void F_GetStatus(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, Video_GetStatus());
}

void F_GetFormat(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, 1.0);
}

void F_IsLooping(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultBool(result, g_loop);
}

void F_GetVolume(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, g_volume);
}

// Name, function and argument count of each script builtin, registered in this order by
// RegisterVideoBuiltins.
const BuiltinEntry kVideoBuiltins[] = {
    {"video_open", F_Open, 1},
    {"video_close", F_Close, 0},
    {"video_draw", F_Draw, 0},
    {"video_set_volume", F_SetVolume, 1},
    {"video_pause", F_Pause, 0},
    {"video_resume", F_Resume, 0},
    {"video_enable_loop", F_EnableLoop, 1},
    {"video_seek_to", F_SeekTo, 1},
    {"video_get_duration", F_GetDuration, 0},
    {"video_get_position", F_GetPosition, 0},
    {"video_get_status", F_GetStatus, 0},
    {"video_get_format", F_GetFormat, 0},
    {"video_is_looping", F_IsLooping, 0},
    {"video_get_volume", F_GetVolume, 0},
};

} // namespace

void RegisterVideoBuiltins()
{
    for (const BuiltinEntry& e : kVideoBuiltins)
        RegisterBuiltin(e.name, e.function, e.argc);
}
