/*
 * Feeds the game the inputs that one UdpProtocol endpoint receives from the host. The constructor
 * opens the socket and starts the handshake. PollSession and EndFrame pump the shared poll list
 * and turn endpoint events into session events, and each kInput event is acknowledged and stored
 * by its frame number. GetFrameInputs works only after the first kSynchronized event, and it hands
 * out one frame per call in strict order by advancing nextInput_.
 */
#include "rollback/lib/backends/SpectatorBackend.h"

#include <algorithm>
#include <cstring>

#include "rollback/lib/Rollback_Log.h"
#include "rollback/lib/SessionListener.h"

SpectatorBackend::SpectatorBackend(SessionListener* listener, const char* gameName, uint16_t localPort,
                                   int32_t numPlayers, int32_t inputSize, const char* hostAddress, uint16_t hostPort)
    : listener_(listener), inputSize_(inputSize), numPlayers_(numPlayers)
{
    // Incoming datagrams come back through OnMsg on this object, which lets only the host
    // endpoint's messages through.
    udp_.Start(localPort, &poll_, this);
    uint32_t address = 0;
    // A missing or unparsable host leaves address 0, and the endpoint's SendNow drops every send
    // to address 0, so no handshake request ever goes out.
    if (hostAddress == nullptr || !Udp_ParseHost(hostAddress, &address)) {
        RollbackLog("Failed to parse host address %s\n", hostAddress != nullptr ? hostAddress : "");
        address = 0;
    }
    // One frame carries every player's input, so an input message whose per-frame size is not
    // numPlayers * inputSize is dropped as malformed.
    host_.SetExpectedInputSize(numPlayers * inputSize);
    // Queue 0, no local player status and relay header 0: the sender check then needs only the
    // address and the port.
    host_.Start(&udp_, &poll_, 0, address, hostPort, nullptr, 0);
    host_.Synchronize();
}

void SpectatorBackend::Raise(const SessionEvent& event)
{
    if (listener_ != nullptr)
        listener_->OnEvent(event);
}

BackendResult SpectatorBackend::PollSession()
{
    poll_.Pump();
    DrainHostEvents();
    return kOk;
}

void SpectatorBackend::OnInputArrived(const GameInput& input)
{
    // A negative frame number has no ring slot, so it is not stored.
    if (input.frame < 0)
        return;
    // The slot is the frame mod 64: frame 70 lands in slot 6 and overwrites frame 6.
    inputs_[input.frame % kSpectatorRing] = input;
}

void SpectatorBackend::DrainHostEvents()
{
    UdpEvent event;
    while (host_.GetEvent(&event)) {
        switch (event.type) {
        case UdpEvent::kConnected: {
            SessionEvent out(kPeerConnected);
            Raise(out);
            break;
        }
        case UdpEvent::kSynchronizing: {
            SessionEvent out(kPeerSynchronizing);
            out.synchronizing.count = event.count;
            out.synchronizing.total = event.total;
            Raise(out);
            break;
        }
        case UdpEvent::kSynchronized:
            // Only the first kSynchronized raises the two events; any later one is ignored.
            if (synchronizing_) {
                Raise(SessionEvent(kPeerSynchronized));
                Raise(SessionEvent(kSessionRunning));
                synchronizing_ = 0;
            }
            break;
        case UdpEvent::kInput:
            // Each input is acknowledged as it arrives, so the host can drop it from its pending
            // output.
            host_.SendInputAck();
            OnInputArrived(event.input);
            break;
        case UdpEvent::kDisconnected: Raise(SessionEvent(kPeerDisconnected)); break;
        case UdpEvent::kNetworkInterrupted: {
            SessionEvent out(kPeerInterrupted);
            out.interrupted.msLeft = event.msLeft;
            Raise(out);
            break;
        }
        case UdpEvent::kNetworkResumed: Raise(SessionEvent(kPeerResumed)); break;
        default: break;
        }
    }
}

BackendResult SpectatorBackend::GetFrameInputs(void* out, int32_t size, int32_t* disconnectFlags)
{
    // No frame is handed out before the handshake ends.
    if (synchronizing_)
        return kNotRunning;
    const GameInput& input = inputs_[nextInput_ % kSpectatorRing];
    // The frame stored in the slot settles the case. With nextInput_ 70 (slot 6), a stored frame 6
    // means frame 70 has not arrived yet, so the caller retries. A stored frame 134 means frame 70
    // was overwritten before it was read, so it is lost. A stored frame 70 is handed out.
    if (input.frame < nextInput_)
        return kPredictionBarrier;
    if (input.frame > nextInput_)
        return kFailed;
    const int32_t needed = inputSize_ * numPlayers_;
    // The caller's buffer must hold every player's input; the copy stops at kGameInputMaxBytes,
    // the size of the stored bits.
    ROLLBACK_ASSERT(size >= needed);
    std::memcpy(out, input.bits, static_cast<size_t>(std::min(needed, kGameInputMaxBytes)));
    if (disconnectFlags != nullptr)
        *disconnectFlags = 0;
    // Only a successful read moves on, so after a barrier or a failure the next call asks for the
    // same frame again.
    ++nextInput_;
    return kOk;
}

BackendResult SpectatorBackend::EndFrame()
{
    // nextInput_ - 1 is the frame that was just handed out.
    RollbackLog("End of frame (%d)...\n", nextInput_ - 1);
    PollSession();
    DrainHostEvents();
    return kOk;
}

void SpectatorBackend::OnMsg(const sockaddr_in& from, const uint8_t* message, int32_t length)
{
    // Datagrams from anyone but the host endpoint are dropped here.
    if (host_.AcceptsSender(from, message, length))
        host_.OnMsg(message, length);
}
