/*
 * Serves a single local player with no network: each submitted input is ORed into one buffer,
 * GetFrameInputs reads that buffer back as the frame input, and EndFrame advances the frame
 * counter and clears the buffer.
 */
#include "rollback/lib/backends/SinglePlayerBackend.h"

#include <algorithm>
#include <cstring>

BackendResult SinglePlayerBackend::RegisterPlayer(const PlayerRecord& player, int32_t* handle)
{
    // Only player number 1 is accepted, and it always gets handle 0; SubmitLocalInput never looks
    // at the handle.
    if (player.player != 1)
        return kPlayerOutOfRange;
    *handle = 0;
    return kOk;
}

BackendResult SinglePlayerBackend::SubmitLocalInput(int32_t handle, const void* bytes, int32_t length)
{
    if (!Running())
        return kNotRunning;
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    // A null pointer submits nothing, and a longer input is cut to kGameInputMaxBytes; several
    // submissions in one frame OR together bit by bit.
    const int32_t n = in != nullptr ? std::clamp(length, 0, kGameInputMaxBytes) : 0;
    for (int32_t i = 0; i < n; ++i)
        input_[i] |= in[i];
    return kOk;
}

BackendResult SinglePlayerBackend::GetFrameInputs(void* out, int32_t size, int32_t* disconnectFlags)
{
    // The input holds kGameInputMaxBytes; a larger buffer gets zeros past it.
    const int32_t n = std::clamp(size, 0, kGameInputMaxBytes);
    std::memcpy(out, input_, static_cast<size_t>(n));
    if (size > n)
        std::memset(static_cast<uint8_t*>(out) + n, 0, static_cast<size_t>(size - n));
    if (disconnectFlags != nullptr)
        *disconnectFlags = 0;
    return kOk;
}

BackendResult SinglePlayerBackend::EndFrame()
{
    // frame_ starts at -1, so the first EndFrame makes the confirmed frame 0; clearing input_
    // makes the next frame's ORing start from zero.
    ++frame_;
    std::memset(input_, 0, sizeof input_);
    return kOk;
}
