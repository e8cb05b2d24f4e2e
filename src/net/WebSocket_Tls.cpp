// The TLS stream of the WebSocket client. Bytes move between the socket and
// OpenSSL through two 64 KiB blocks and a BIO pair: pumping in gives the
// network side what the socket received, pumping out sends what OpenSSL
// wrote. TLS 1.2 is the oldest version offered.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "net/Network_Main.h"
#include "net/WebSocket_Client.h"

namespace {

// Size of each staging block and of each half of the BIO pair; PumpIn never fills m_in past it and
// PumpOut fills m_out only up to it.
constexpr int32_t kBlockSize = 65536;

// One context is shared by every stream. g_contextUsers counts the holders and ReleaseContext
// frees the context at zero, so each successful AcquireContext must be matched by exactly one
// ReleaseContext.
SSL_CTX* g_context = nullptr;
int32_t g_contextUsers = 0;

// Callback for ERR_print_errors_cb: prints each queued OpenSSL error line; returning 1 lets the
// walk continue.
int PrintError(const char* text, size_t, void*)
{
    g_pConsole->Output("%s\n", text);
    return 1;
}

// Makes the context on first use, with the default certificate paths and TLS 1.2 as the floor,
// then counts the caller. A failed creation counts no one, so the caller must not release.
SSL_CTX* AcquireContext()
{
    if (g_context == nullptr) {
        g_context = SSL_CTX_new(TLS_client_method());
        if (g_context == nullptr) {
            g_pConsole->Output("Unable to create SSL_CTX.\n");
            ERR_print_errors_cb(PrintError, nullptr);
            return nullptr;
        }
        SSL_CTX_set_default_verify_paths(g_context);
        SSL_CTX_set_min_proto_version(g_context, TLS1_2_VERSION);
    }
    ++g_contextUsers;
    return g_context;
}

void ReleaseContext()
{
    if (--g_contextUsers == 0) {
        SSL_CTX_free(g_context);
        g_context = nullptr;
    }
}

} // namespace

// Answers 0 when the certificate names the host, 1 when it does not, 3 for a DNS name holding a
// zero byte or malformed input, and 4 for missing arguments or an internal error.
int32_t WebSocket_ValidateHostName(const char* host, X509* certificate)
{
    if (host == nullptr || *host == '\0' || certificate == nullptr)
        return 4;
    // A name with a zero byte inside would read as a shorter name.
    if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr))) {
        bool malformed = false;
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
            if (g->type != GEN_DNS)
                continue;
            const auto* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName));
            const int length = ASN1_STRING_length(g->d.dNSName);
            if (strnlen(text, size_t(length)) != size_t(length))
                malformed = true;
        }
        GENERAL_NAMES_free(names);
        if (malformed)
            return 3;
    }
    // Names are matched whole (a wildcard stands for one whole label and
    // only as the first); addresses against the certificate's addresses.
    const int r = X509_check_ip_asc(certificate, host, 0);
    const int byName = r == -2 ? X509_check_host(certificate, host, strlen(host),
                                                 X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr)
                               : r;
    switch (byName) {
    case 1:
        return 0;
    case 0:
        return 1;
    case -2:
        return 3;
    default:
        return 4;
    }
}

// Both blocks are reserved at full size here, because PumpIn and PumpOut write straight into data
// up to kBlockSize.
WebSocketTlsStream::WebSocketTlsStream(vxSocket* socket, const std::string& host) : m_socket(socket), m_host(host)
{
    m_in.Reserve(kBlockSize);
    m_out.Reserve(kBlockSize);
}

WebSocketTlsStream::~WebSocketTlsStream()
{
    if (m_ssl != nullptr) {
        // The network half of the pair is owned here and freed separately; the context is released
        // last.
        SSL_free(m_ssl);   // frees the SSL side of the pair
        BIO_free(m_network);
        ReleaseContext();
    }
    m_in.Free();
    m_out.Free();
}

// Repeats until a round moves nothing. It feeds held bytes to the network BIO, shifts the rest
// forward (60 of 100 taken leaves 40 at the front), then receives while there is room. When no
// bytes wait but the socket polls readable with the peer closed, the stream is marked ended and
// nothing more is received.
void WebSocketTlsStream::PumpIn()
{
    for (bool moved = true; moved;) {
        moved = false;
        if (m_in.count > 0) {
            const int n = BIO_write(m_network, m_in.data, m_in.count);
            if (n > 0) {
                memmove(m_in.data, m_in.data + n, size_t(m_in.count - n));
                m_in.count -= n;
                moved = true;
            }
        }
        if (!m_ended && m_in.count < kBlockSize && m_socket->Available() > 0) {
            const int32_t n = m_socket->Recv(m_in.data + m_in.count, kBlockSize - m_in.count, 0);
            if (n > 0) {
                m_in.count += n;
                moved = true;
            }
        } else if (!m_ended && m_socket->WaitReadable(0) && m_socket->PeerClosed()) {
            m_ended = true;
        }
    }
}

// Mirror of PumpIn: sends what is held, shifting any unsent remainder forward, then drains
// OpenSSL's output until the block is full or the BIO is empty; it stops once neither step moves
// bytes.
void WebSocketTlsStream::PumpOut()
{
    for (bool moved = true; moved;) {
        moved = false;
        if (m_out.count > 0) {
            const int32_t n = m_socket->Send(m_out.data, m_out.count);
            if (n > 0) {
                memmove(m_out.data, m_out.data + n, size_t(m_out.count - n));
                m_out.count -= n;
                moved = true;
            }
        }
        while (m_out.count < kBlockSize) {
            const int n = BIO_read(m_network, m_out.data + m_out.count, kBlockSize - m_out.count);
            if (n <= 0)
                break;
            m_out.count += n;
            moved = true;
        }
    }
}

// Answers 0 while the handshake is still going, 1 once it is done and the certificate matches the
// host, and 2 on any failure. The first call builds the SSL object and BIO pair; later calls
// resume.
int32_t WebSocketTlsStream::Connect()
{
    const int32_t id = m_socket->m_id;
    if (m_ssl == nullptr) {
        // The handshake is part of the connect: it expires with it.
        m_start = m_socket->m_connectStart;
        SSL_CTX* context = AcquireContext();
        if (context == nullptr)
            return 2;
        m_ssl = SSL_new(context);
        if (m_ssl == nullptr) {
            g_pConsole->Output("Socket(%d): Unable to create SSL instance.\n", id);
            ReleaseContext();
            return 2;
        }
        if (SSL_set_tlsext_host_name(m_ssl, m_host.c_str()) != 1) {
            g_pConsole->Output("Socket(%d): Unable to set SSL connection hostname.\n", id);
            return 2;
        }
        SSL_set_verify(m_ssl, SSL_VERIFY_PEER, nullptr);
        BIO* internal = nullptr;
        BIO_new_bio_pair(&internal, kBlockSize, &m_network, kBlockSize);
        SSL_set_bio(m_ssl, internal, internal);
    }
    const int64_t now = Timing_Time();
    // Measured from the socket's connect start: a timeout of 5 expires 5000 time units after it.
    if (now - m_start >= int64_t(g_NetworkSettings.connectTimeout) * 1000) {
        g_pConsole->Output("Socket(%d): SSL handshake expired (start=%lld, now=%lld).\n", id,
                           static_cast<long long>(m_start), static_cast<long long>(now));
        return 2;
    }
    // Received records must reach the BIO before SSL_connect runs. Clearing the error queue keeps
    // SSL_get_error about this call only.
    PumpIn();
    ERR_clear_error();
    const int r = SSL_connect(m_ssl);
    if (r == 1) {
        // Flushes the last handshake bytes OpenSSL wrote before the certificate is checked.
        PumpOut();
        X509* certificate = SSL_get1_peer_certificate(m_ssl);
        if (certificate == nullptr) {
            g_pConsole->Output("Socket(%d): No SSL certificate provided by server.\n", id);
            return 2;
        }
        const int32_t check = WebSocket_ValidateHostName(m_host.c_str(), certificate);
        X509_free(certificate);
        if (check != 0) {
            g_pConsole->Output("Socket(%d): Server certificate did not match hostname.\n", id);
            return 2;
        }
        return 1;
    }
    const int error = SSL_get_error(m_ssl, r);
    // A wanted read or write means waiting on the peer, and pumping out what OpenSSL produced lets
    // the peer answer. Once the stream has ended, waiting cannot finish, so it counts as a
    // failure.
    if (r < 0 && (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && !m_ended) {
        PumpOut();
        return 0;
    }
    g_pConsole->Output("Socket(%d): SSL handshake failed.\n", id);
    ERR_print_errors_cb(PrintError, nullptr);
    return 2;
}

// Answers SSL_read's result: a byte count, or zero or less when nothing is decrypted yet or the
// stream closed. Reading may make OpenSSL queue bytes to send, hence the pump after.
int32_t WebSocketTlsStream::Read(uint8_t* buffer, int32_t maximum)
{
    if (m_ssl == nullptr) {
        g_pConsole->Output("RawWebSocketClientSSLStream::Read() called with null m_ssl - connection not ready?\n");
        return -1;
    }
    PumpIn();
    const int n = SSL_read(m_ssl, buffer, maximum);
    PumpOut();
    return n;
}

bool WebSocketTlsStream::HasData()
{
    if (m_ssl == nullptr)
        return false;
    PumpOut();
    PumpIn();
    if (SSL_pending(m_ssl) > 0)
        return true;
    // Peeking makes OpenSSL decrypt records already in the BIO; SSL_pending alone counts only
    // bytes that are already decrypted.
    uint8_t probe[4];
    const int n = SSL_peek(m_ssl, probe, sizeof(probe));
    if (n > 0 || SSL_pending(m_ssl) > 0)
        return true;
    // The end of the stream (a close or a hang-up) is news for the reader.
    return m_ended || SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN;
}

// Hands bytes to OpenSSL until all are taken or a call fails, pumping out after each so the pair's
// buffer drains. Answers the count taken, which may be partial, or -1 when none.
int32_t WebSocketTlsStream::Write(const uint8_t* bytes, int32_t length)
{
    if (m_ssl == nullptr)
        return -1;
    int32_t taken = 0;
    while (taken < length) {
        const int n = SSL_write(m_ssl, bytes + taken, length - taken);
        PumpOut();
        if (n <= 0)
            break;
        taken += n;
    }
    return taken > 0 ? taken : -1;
}
