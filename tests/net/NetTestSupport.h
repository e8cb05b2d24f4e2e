// Loopback peers for the networking tests: tests/net/peer.py run as a
// process, given the protocol's constants from the runner's own header. The
// peer prints its port first and ends by itself within its time limit;
// Finish collects everything else it printed ("saw <hex>" lines).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "net/Network_Protocol.h"

namespace net_test {

inline std::string Hex(uint64_t v)
{
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// The peer's command line for a mode (the constants always go along).
inline std::string PeerCommand(const std::string& mode, const std::string& extra = "", double limit = 20)
{
    using namespace net_protocol;
    std::ostringstream c;
    c << "python3 " << NET_PEER_PY << " " << mode << " --limit " << limit << " --greeting " << kGreeting
      << " --answer " << Hex(kAnswer) << " --confirm " << Hex(kConfirmation) << " --magic " << Hex(kFramedMagic)
      << " " << extra;
    return c.str();
}

class Peer {
public:
    explicit Peer(const std::string& mode, const std::string& extra = "", double limit = 20)
    {
        pipe_ = popen(PeerCommand(mode, extra, limit).c_str(), "r");
        char line[64] = {};
        if (pipe_ != nullptr && fgets(line, sizeof(line), pipe_) != nullptr)
            sscanf(line, "port %d", &port_);
    }
    ~Peer() { Finish(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int port() const { return port_; }
    // Connects to the peer and hangs up at once, so a peer waiting for a
    // client ends now rather than at its time limit.
    void Poke() const
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        close(fd);
    }
    // Waits for the peer to end; what it printed after the port line.
    std::string Finish()
    {
        if (pipe_ != nullptr) {
            char chunk[4096];
            size_t n;
            while ((n = fread(chunk, 1, sizeof(chunk), pipe_)) > 0)
                rest_.append(chunk, n);
            pclose(pipe_);
            pipe_ = nullptr;
        }
        return rest_;
    }

private:
    FILE* pipe_ = nullptr;
    int port_ = 0;
    std::string rest_;
};

// Certificates for TLS peers, made by the openssl command in a new
// directory: a CA (ca.pem), "localhost" (DNS:localhost, IP:127.0.0.1) and
// "other.test" signed by it, and a self-signed "self" for localhost; each
// with its .key. Answers the directory, or "" when they could not be made.
inline std::string MakeCertificates()
{
    char pattern[] = "/tmp/kiln_tls_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return "";
    const std::string dir = pattern;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    std::string script =
        "cd " + dir + " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -subj /CN=kiln-test-ca 2>/dev/null";
    for (const std::string n : {"localhost", "other.test"}) {
        script += " && openssl req" + ec + " -keyout " + n + ".key -out " + n + ".csr -subj /CN=" + n +
                  " 2>/dev/null && printf 'subjectAltName=DNS:" + n + (n == "localhost" ? ",IP:127.0.0.1" : "") +
                  "' > " + n + ".ext && openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
                  " -days 2 -extfile " + n + ".ext -out " + n + ".pem 2>/dev/null";
    }
    script += " && openssl req -x509" + ec +
              " -keyout self.key -out self.pem -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null";
    return std::system(script.c_str()) == 0 ? dir : "";
}

// Assembler text for the test games.
inline std::string Num(double v)
{
    std::ostringstream s;
    s << " push.d " << v << "\n conv.d.v\n";
    return s.str();
}
inline std::string Str(const std::string& s)
{
    return " push.s \"" + s + "\"\n conv.s.v\n";
}
// A call with the arguments given first to last (pushed last first).
inline std::string Call(const std::string& name, const std::vector<std::string>& args)
{
    std::string code;
    for (auto a = args.rbegin(); a != args.rend(); ++a)
        code += *a;
    return code + " call.i " + name + " " + std::to_string(args.size()) + "\n";
}
inline std::string Drop(const std::string& call)
{
    return call + " popz.v\n";
}
// Stores the value into a variable of the scope ("global", "self").
inline std::string Store(const std::string& call, const std::string& scope, const std::string& name)
{
    return call + " pop.v.v " + scope + " $" + name + "$\n";
}
inline std::string Load(const std::string& scope, const std::string& name)
{
    return " push.v " + scope + " $" + name + "$\n";
}

} // namespace net_test
