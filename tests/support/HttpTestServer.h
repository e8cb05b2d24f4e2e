// A real HTTP server on 127.0.0.1 for the tests of the HTTP transport and
// the HTTP built-ins: a python3 http.server subclass run as a subprocess
// (plain, or TLS with a self-signed certificate), ended by its owner.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace http_test {

// Echo server: "/echo..." answers with the request it saw (a sequence number
// in arrival order, method, body length and SHA-256, one "h Name: value" line
// per header); "/big/N" answers N pattern bytes; "/status/N" answers status N;
// "/stall" sends its headers and then nothing. The server ends by itself when
// the test process that started it is gone, and after ten minutes at most.
inline constexpr char kServerScript[] = R"PY(
import hashlib, http.server, os, ssl, sys, threading, time
def watchdog(parent=os.getppid(), start=time.monotonic()):
    while os.getppid() == parent and time.monotonic() - start < 600:
        time.sleep(0.5)
    os._exit(0)
threading.Thread(target=watchdog, daemon=True).start()
lock = threading.Lock()
seq = [0]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def reply(self, code, body, extra=()):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
    def handle_any(self):
        with lock:
            n = seq[0]
            seq[0] += 1
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        if path.startswith("/big/"):
            size = int(path[5:])
            self.reply(200, bytes((i * 7 + 3) & 255 for i in range(size)))
        elif path.startswith("/status/"):
            self.reply(int(path[8:]), b"status body")
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            time.sleep(30)
        else:
            lines = ["seq %d" % n, "method %s" % self.command, "path %s" % path,
                     "bodylen %d" % len(body), "bodysha %s" % hashlib.sha256(body).hexdigest()]
            for k, v in self.headers.items():
                lines.append("h %s: %s" % (k, v))
            self.reply(200, ("\n".join(lines) + "\n").encode(), [("X-Echo", "yes")])
    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any
class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 2:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

inline std::string TempDirectory()
{
    std::string base = ::testing::TempDir() + "kiln_http_XXXXXX";
    if (mkdtemp(base.data()) == nullptr) return "";
    return base;
}

// A python3 server process of this test; killed and reaped by the destructor.
class ServerProcess {
public:
    bool Start(const std::vector<std::string>& extraArgs = {})
    {
        dir_ = TempDirectory();
        if (dir_.empty()) return false;
        std::string script = dir_ + "/server.py";
        std::ofstream(script) << kServerScript;

        int fds[2];
        if (pipe(fds) != 0) return false;
        std::vector<std::string> args = {"python3", script};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execvp("python3", argv.data());
            _exit(127);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            return false;
        }
        // The first line is the port.
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        port_ = atoi(line.c_str());
        return port_ > 0;
    }
    ~ServerProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string Url(const std::string& path, const char* scheme = "http") const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    const std::string& Dir() const { return dir_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;
};

// A self-signed certificate for 127.0.0.1, written as PEM files.
inline bool WriteSelfSignedCertificate(const std::string& certPath, const std::string& keyPath)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) return false;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
    FILE* f = fopen(certPath.c_str(), "w");
    ok = ok && f != nullptr && PEM_write_X509(f, cert) == 1;
    if (f != nullptr) fclose(f);
    f = fopen(keyPath.c_str(), "w");
    ok = ok && f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f != nullptr) fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}


}  // namespace http_test
