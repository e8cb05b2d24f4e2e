#include "net/vxServer.h"

#include "containers/Buffer_Table.h"
#include "foundation/Support_Console.h"
#include "net/Network_Main.h"

NetServerHooks g_NetServerHooks;

namespace {

constexpr int32_t kServerReceiveSize = 65536;
constexpr int32_t kListenBacklog = 5;

bool IsStreamType(int32_t type)
{
    return type == SOCKET_TCP || type == SOCKET_TCP_UNBOUND || type == SOCKET_WS || type == SOCKET_WSS;
}

} // namespace

void vxServer::Init(bool raw)
{
    m_listener = nullptr;
    m_watched = nullptr;
    m_receive.Reserve(kServerReceiveSize);
    m_replyBufferSize = NET_REPLY_BUFFER_SIZE;
    m_raw = raw;
    m_type = SOCKET_TCP;
    m_maxClients = NET_MAX_CLIENTS;
    m_clientCount = 0;
    Network_EnsureStarted();
}

int32_t vxServer::Create(int32_t type, int32_t port, int32_t maxClients, bool debugger)
{
    m_maxClients = maxClients;
    m_type = type;
    if (type < SOCKET_TCP || type > SOCKET_WSS || type == SOCKET_BLUETOOTH)
        return -1;
    if (m_listener != nullptr) {
        m_listener->Destroy();
        delete m_listener;
        m_listener = nullptr;
    }
    auto* listener = new vxSocket;
    listener->Init(type);
    listener->m_debugger = debugger;
    listener->CreateServerSocket();
    auto drop = [&listener] {
        listener->Destroy();
        delete listener;
    };
    if (listener->m_descriptor < 0) {
        g_pConsole->Output("Error: Can't open main server socket\n");
        drop();
        return -1;
    }
    int32_t r = listener->BindPort(port);
    if (r != 0) {
        g_pConsole->Output("cannot bind port ");
        drop();
        return r < 0 ? r : -1;
    }
    if (IsStreamType(type)) {
        r = listener->Listen(kListenBacklog);
        if (r != 0) {
            g_pConsole->Output("cannot listen on selected port");
            drop();
            return r < 0 ? r : -1;
        }
    } else {
        m_replyBuffer = CreateBuffer(NET_REPLY_BUFFER_SIZE, 1, 1);
    }
    listener->m_port = port;
    m_listener = listener;
    m_watched = new NetClientList;
    m_watched->sockets[0] = listener;
    return 0;
}

void vxServer::SetId(int32_t id)
{
    m_id = id;
    if (m_listener != nullptr)
        m_listener->m_id = id;
}

void vxServer::Service()
{
    if (m_listener != nullptr && g_NetServerHooks.service != nullptr)
        g_NetServerHooks.service(this);
}

bool vxServer::HasClient(const vxSocket* socket) const
{
    if (m_watched == nullptr || socket == nullptr)
        return false;
    for (int32_t i = 1; i < NET_MAX_WATCHED; ++i)
        if (m_watched->sockets[i] == socket)
            return true;
    return false;
}

bool vxServer::RemoveClient(vxSocket* socket)
{
    if (m_watched == nullptr || socket == nullptr)
        return false;
    for (int32_t i = 1; i < NET_MAX_WATCHED; ++i) {
        if (m_watched->sockets[i] == socket) {
            m_watched->sockets[i] = nullptr;
            --m_clientCount;
            return true;
        }
    }
    return false;
}

void vxServer::Destroy()
{
    if (m_listener != nullptr) {
        m_listener->Destroy();
        delete m_listener;
        m_listener = nullptr;
    }
    delete m_watched;
    m_watched = nullptr;
    m_receive.Free();
    if (m_replyBuffer >= 0) {
        FreeBuffer(m_replyBuffer);
        m_replyBuffer = -1;
    }
}
