// Networking: the socket table that scripts address by socket id, the
// networking tick of the step's phase 3, and the events of subtype 68 that
// carry connects and received data to scripts.
//
// The table has 64 slots, each holding a socket (vxSocket) or a listening
// server (vxServer), never both; a slot's index is the script's handle. It
// lives for the whole run: RegisterNetworkBuiltins clears it at start-up,
// Network_FreeAllSockets frees every slot at shutdown.
//
// Locks: "SocketMutex" (recursive) guards the table, every socket and
// server; it is taken before "DsMutex" when an event map is filled, never
// the other way round. "WsMutex" exists for the WebSocket state but nothing
// takes it. Everything runs on the main thread except a debugger thread
// that may service the debugger's server while the main thread is blocked.
//
// Called by: the shell (registration row, the step's networking phase, the
// shutdown list); the sockets and servers post their events here.
#pragma once

#include <cstdint>

#include "foundation/Thread_Mutex.h"

class vxSocket;
class vxServer;

constexpr int32_t NET_MAX_SOCKETS = 64;

struct SSocketEntry {
    bool inUse = false;
    bool acceptedClient = false;   // read by its server's pass, never by the tick
    vxSocket* socket = nullptr;
    vxServer* server = nullptr;
};
extern SSocketEntry g_SocketTable[NET_MAX_SOCKETS];

struct NetworkSettings {
    int32_t connectTimeout = 50000;   // milliseconds
    bool asyncConnect = false;        // g_network_async_connect
    bool debug = false;               // "-networkdebug": hex dumps of sent and received packets
    bool started = false;             // the platform's one-time start-up has run
};
extern NetworkSettings g_NetworkSettings;

// Runs the platform start-up once.
void Network_EnsureStarted();

CMutex* Network_SocketMutex();
CMutex* Network_WsMutex();
void Network_LockSockets();
void Network_UnlockSockets();

// The first free slot (marked in use, cleared), or -1.
int32_t Network_AllocSocket();
// Releases a slot with its socket or server; ids outside 0..63 print
// "FreeSocket: Specified socket %d invalid". No event is posted.
void FreeSocket(int32_t id);
void Network_FreeAllSockets();

// The per-step service: connects, handshakes, servers, then one poll over
// the readable sockets and a read of the ready ones.
void Network_Tick();
// One service pass of every server slot (a synchronous connect runs it while
// it waits).
void Network_ServiceServers();

// Event posters (subtype 68).
void Network_PostConnectEvent(int32_t serverId, int32_t clientId, int32_t port, int32_t otherPort, const char* ip,
                              bool connected);
void Network_PostConnectResultEvent(int32_t id, bool succeeded);
// messageType < 0: none (the data did not come in a WebSocket message).
void Network_PostDataEvent(int32_t id, int32_t buffer, int32_t size, int32_t messageType);

// Which of the descriptors have bytes (or an error or hang-up) waiting, asked
// of the kernel once with a zero wait; answers how many are ready.
int32_t Network_PollReadable(const int32_t* descriptors, int32_t count, uint8_t* ready);

// Clears the table and registers the 17 network built-ins.
void RegisterNetworkBuiltins();
int32_t NetworkBuiltinCount();
