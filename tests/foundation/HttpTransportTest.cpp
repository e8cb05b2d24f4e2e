// The HTTP transport against a real HTTP server on 127.0.0.1: a python3
// http.server subclass run as a subprocess for the suite, over libcurl's real
// multi interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/LoadSave_HttpM.h"
#include "support/HttpTestServer.h"
#include "foundation/Support_Console.h"

namespace {

using namespace http_test;

// Gathers every piece of debug output the transport writes. SetUp clears it and routes the output
// here, so each test sees only its own lines.
std::string s_console;
void CaptureConsole(const char* text)
{
    s_console += text;
}

// One entry for each call of the response-header hook; the tests read it as one entry per request.
std::vector<std::string> s_responseHeaders;
void CaptureHeaders(HTTP_REQ_CONTEXT*, char* text)
{
    s_responseHeaders.push_back(text);
}

// Built with the stored length rather than as a C string, so NUL bytes in a response stay in.
std::string Body(const HTTP_REQ_CONTEXT* r)
{
    return std::string(reinterpret_cast<const char*>(r->data), static_cast<size_t>(r->dataLength));
}

// Header lines the echo server reported, by name.
std::map<std::string, std::string> EchoHeaders(const HTTP_REQ_CONTEXT* r)
{
    std::map<std::string, std::string> headers;
    std::istringstream in(Body(r));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("h ", 0) != 0) continue;
        size_t colon = line.find(": ");
        headers[line.substr(2, colon - 2)] = line.substr(colon + 2);
    }
    return headers;
}

// Returns the rest of the first line that starts with the key and a space. A key that is absent
// gives a placeholder that fails any comparison and names the key.
std::string EchoField(const HTTP_REQ_CONTEXT* r, const std::string& key)
{
    std::istringstream in(Body(r));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    }
    return "<missing " + key + ">";
}

std::string Sha256Hex(const std::string& data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    char hex[SHA256_DIGEST_LENGTH * 2 + 1];
    // Each snprintf writes two digits and a NUL; the last NUL ends the 64-digit string.
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

HTTP_REQ_CONTEXT* FindRequest(int id)
{
    // A linear walk of the global request list; it gives null when no entry has the id.
    for (HTTP_REQ_CONTEXT* r = HttpRequestList; r != nullptr; r = r->next) {
        if (r->id == id) return r;
    }
    return nullptr;
}

size_t CountLines(const std::string& text, const std::string& prefix)
{
    size_t count = 0;
    // Counts every occurrence of the prefix anywhere in the text, not only at line starts; the
    // search resumes one past each hit.
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) ++count;
    return count;
}

class HttpTransportTest : public ::testing::Test {
protected:
    // One echo server runs for the whole suite, and every test builds its URLs from it.
    static void SetUpTestSuite()
    {
        server_ = new ServerProcess;
        ASSERT_TRUE(server_->Start()) << "python3 echo server did not start";
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        s_console.clear();
        s_responseHeaders.clear();
        g_DebugAppendOutput = CaptureConsole;
        g_DebugCaptureOutput = true;
        g_HttpRequestHooks.parseResponseHeaders = CaptureHeaders;
        // This marks the transport as in use for the test; TearDown sets it back to false.
        g_HttpUsed = true;
    }

    void TearDown() override
    {
        // The shutdown comes before the list is freed, so no running transfer still points at an
        // entry that is about to be deleted.
        Http_Shutdown();
        // The asynchronous phase of the shell would deliver and delete these.
        while (HttpRequestList != nullptr) {
            HTTP_REQ_CONTEXT* entry = HttpRequestList;
            HttpRequestList = entry->next;
            delete entry;
        }
        // Puts the default timeouts back, because the stall tests lower them.
        Http_SetTimeouts(kHttpConnectTimeout, kHttpStallTimeout);
        g_HttpRequestHooks = HttpRequestHooksT{};
        g_DebugCaptureOutput = false;
        g_DebugAppendOutput = nullptr;
        g_HttpUsed = false;
    }

    // Pumps the transport the way the step does until it is idle.
    static bool PollUntilIdle(double seconds = 20)
    {
        // Polls about once a millisecond. It returns false if a request is still active at the
        // deadline, and the callers then fail with ASSERT_TRUE.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            Http_Poll();
            if (Http_ActiveRequest() == nullptr) return true;
            usleep(1000);
        }
        return false;
    }

    static ServerProcess* server_;
};

ServerProcess* HttpTransportTest::server_ = nullptr;

TEST_F(HttpTransportTest, RequestsRunOneAtATimeInCallOrder)
{
    int ids[3];
    for (int& id : ids) id = Http_Get(server_->Url("/echo").c_str(), nullptr, nullptr, nullptr);
    HTTP_REQ_CONTEXT* r[3];
    for (int i = 0; i < 3; ++i) ASSERT_NE(r[i] = FindRequest(ids[i]), nullptr);
    // Ids come from one counter, so requests made one after another get consecutive ids.
    EXPECT_EQ(ids[1], ids[0] + 1);
    EXPECT_EQ(ids[2], ids[1] + 1);

    // The first starts at once, the others wait without a body.
    EXPECT_EQ(r[0]->state, RequestState_Started);
    EXPECT_EQ(r[1]->state, RequestState_Queued);
    EXPECT_EQ(r[2]->state, RequestState_Queued);
    EXPECT_EQ(Http_ActiveRequest(), r[0]);

    // Newest first in the list.
    EXPECT_EQ(HttpRequestList, r[2]);

    // As each ends the next one in call order starts.
    for (int i = 0; i < 3; ++i) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (r[i]->state != RequestState_Complete && std::chrono::steady_clock::now() < deadline) {
            Http_Poll();
            usleep(1000);
        }
        ASSERT_EQ(r[i]->state, RequestState_Complete) << "request " << i;
        // One request finishing must start only the next in call order. For example, after request
        // 0 completes, request 1 is Started and request 2 is still Queued.
        for (int j = i + 1; j < 3; ++j) EXPECT_EQ(r[j]->state, j == i + 1 ? RequestState_Started : RequestState_Queued);
    }
    EXPECT_EQ(Http_ActiveRequest(), nullptr);

    int seq[3];
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r[i]->httpStatus, 200);
        // The echo server numbers the requests it handles. Rising numbers show that it received
        // them in call order.
        seq[i] = atoi(EchoField(r[i], "seq").c_str());
    }
    EXPECT_LT(seq[0], seq[1]);
    EXPECT_LT(seq[1], seq[2]);
    // Exactly one "done 1" line, whatever the number of requests.
    EXPECT_EQ(CountLines(s_console, "done 1\n"), 1u);

    // Response headers reach the header map hook.
    ASSERT_EQ(s_responseHeaders.size(), 3u);
    EXPECT_NE(s_responseHeaders[0].find("X-Echo: yes"), std::string::npos);
    EXPECT_NE(s_responseHeaders[0].find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(HttpTransportTest, SendsUserAgentMethodAndHeadersAsGiven)
{
    int plain = Http_Get(server_->Url("/echo").c_str(), nullptr, nullptr, nullptr);
    // This request is polled to completion first, so its headers act as the baseline for the next
    // two requests.
    ASSERT_TRUE(PollUntilIdle());
    int withHeaders = Http_Request(server_->Url("/echo").c_str(), "GET", "X-One: 1\r\nX-Two: two words", nullptr,
                                   nullptr, nullptr, nullptr, -1);
    // The explicit length of 3 keeps the embedded NUL. Passing the header text with leading
    // newlines and a trailing CR LF checks that empty pieces send nothing.
    int put = Http_Request(server_->Url("/echo").c_str(), "PUT", "\n\nX-Only: yes\r\n", "a\0b", nullptr, nullptr,
                           nullptr, 3);
    ASSERT_TRUE(PollUntilIdle());

    HTTP_REQ_CONTEXT* base = FindRequest(plain);
    HTTP_REQ_CONTEXT* headed = FindRequest(withHeaders);
    HTTP_REQ_CONTEXT* bytes = FindRequest(put);
    ASSERT_TRUE(base && headed && bytes);

    std::map<std::string, std::string> baseHeaders = EchoHeaders(base);
    EXPECT_EQ(baseHeaders["User-Agent"], "libcurl-agent/1.0");
    EXPECT_EQ(EchoField(base, "method"), "GET");

    // Two header lines separated by CR LF give exactly two more headers.
    std::map<std::string, std::string> extra = EchoHeaders(headed);
    // Removing every baseline name leaves only the headers the caller added.
    for (const auto& [name, value] : baseHeaders) extra.erase(name);
    EXPECT_EQ(extra, (std::map<std::string, std::string>{{"X-One", "1"}, {"X-Two", "two words"}}));

    // A byte body with an embedded NUL goes whole, with the caller's method;
    // empty header pieces are dropped.
    EXPECT_EQ(EchoField(bytes, "method"), "PUT");
    EXPECT_EQ(EchoField(bytes, "bodylen"), "3");
    EXPECT_EQ(EchoField(bytes, "bodysha"), Sha256Hex(std::string("a\0b", 3)));
    EXPECT_EQ(EchoHeaders(bytes)["X-Only"], "yes");
}

TEST_F(HttpTransportTest, PostBodiesAndTheirQueuedStates)
{
    // Keep the transport busy so the posts queue.
    int first = Http_Get(server_->Url("/echo").c_str(), nullptr, nullptr, nullptr);
    std::string large(200000, 'x');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    int big = Http_Post(server_->Url("/echo").c_str(), large.c_str(), nullptr, nullptr, nullptr);
    // An empty body and a null body are both expected to be plain Queued, not QueuedWithBody, with
    // a body length of 0.
    int empty = Http_Post(server_->Url("/echo").c_str(), "", nullptr, nullptr, nullptr);
    int none = Http_Post(server_->Url("/echo").c_str(), nullptr, nullptr, nullptr, nullptr);

    auto* bigRequest = static_cast<HTTP_REQ_CONTEXT_LINUX*>(FindRequest(big));
    auto* emptyRequest = static_cast<HTTP_REQ_CONTEXT_LINUX*>(FindRequest(empty));
    ASSERT_TRUE(bigRequest && emptyRequest && FindRequest(first) && FindRequest(none));
    EXPECT_EQ(bigRequest->state, RequestState_QueuedWithBody);
    // A body above the 131072-byte buffer replaces it by one of its length.
    EXPECT_EQ(bigRequest->dataCapacity, 200000);
    EXPECT_EQ(bigRequest->bodyLength, 200000);
    EXPECT_EQ(emptyRequest->state, RequestState_Queued);
    EXPECT_EQ(emptyRequest->bodyLength, 0);
    EXPECT_EQ(FindRequest(none)->state, RequestState_Queued);

    ASSERT_TRUE(PollUntilIdle());
    EXPECT_EQ(EchoField(bigRequest, "method"), "POST");
    EXPECT_EQ(EchoField(bigRequest, "bodylen"), "200000");
    EXPECT_EQ(EchoField(bigRequest, "bodysha"), Sha256Hex(large));
    EXPECT_EQ(EchoField(emptyRequest, "method"), "POST");
    // An empty post is expected to reach the server with no Content-Length header at all.
    EXPECT_EQ(EchoHeaders(emptyRequest).count("Content-Length"), 0u);
    EXPECT_EQ(EchoField(emptyRequest, "bodylen"), "0");
}

TEST_F(HttpTransportTest, LargeResponseGrowsTheBufferTwice)
{
    int id = Http_Get(server_->Url("/big/300000").c_str(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(PollUntilIdle());
    HTTP_REQ_CONTEXT* r = FindRequest(id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->httpStatus, 200);
    ASSERT_EQ(r->dataLength, 300000);
    for (int i = 0; i < 300000; ++i) {
        // The server's pattern is byte i = (i × 7 + 3) mod 256; the first mismatch ends the test.
        if (r->data[i] != static_cast<uint8_t>((i * 7 + 3) & 255)) FAIL() << "byte " << i;
    }

    // Each growth is to received + new bytes + 131072.
    std::vector<int> sizes;
    for (size_t at = s_console.find("Growing http buffer to "); at != std::string::npos;
         at = s_console.find("Growing http buffer to ", at + 1))
        sizes.push_back(atoi(s_console.c_str() + at + strlen("Growing http buffer to ")));
    ASSERT_EQ(sizes.size(), 2u) << s_console;
    // With a 131072-byte buffer, 300000 bytes need two growths: the first to at least 262144
    // bytes, the second to at least 131072 bytes more than that, which covers the whole body.
    EXPECT_GT(sizes[0], 2 * kHttpBufferSize - 1);
    EXPECT_GT(sizes[1], sizes[0] + kHttpBufferSize - 1);
    // The final capacity is the last size logged, so no growth goes unlogged.
    EXPECT_EQ(r->dataCapacity, sizes[1]);
}

TEST_F(HttpTransportTest, ErrorStatusIsReportedWithItsBody)
{
    int id = Http_Get(server_->Url("/status/404").c_str(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(PollUntilIdle());
    auto* r = static_cast<HTTP_REQ_CONTEXT_LINUX*>(FindRequest(id));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->state, RequestState_Complete);
    EXPECT_EQ(r->httpStatus, 404);
    EXPECT_EQ(Body(r), "status body");
    // An HTTP error status is not a transfer error, so curl's error text stays empty.
    EXPECT_STREQ(r->errorBuffer, "");
}

// A port nothing listens on: bound, then closed.
int FreePort()
{
    // Binding to port 0 lets the system choose a free port. Once the socket is closed, nothing
    // listens there, so a connection is expected to be refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

TEST_F(HttpTransportTest, FailedTransfersEndDoneWithStatusZeroAndTheQueueMovesOn)
{
    struct Case {
        const char* name;
        std::string url;
        const char* errorPart;  // expected in curl's message
    };
    const Case cases[] = {
        {"refused connection", "http://127.0.0.1:" + std::to_string(FreePort()) + "/", "127.0.0.1"},
        {"file scheme", "file:///etc/hostname", "file"},
        {"ftp scheme", "ftp://127.0.0.1/", "ftp"},
        {"no scheme in the protocol list", "gopher://127.0.0.1/", "gopher"},
    };
    std::vector<int> ids;
    // Every failing request is queued ahead of a good one, so the last check shows that failures
    // release the queue.
    for (const Case& c : cases) ids.push_back(Http_Get(c.url.c_str(), nullptr, nullptr, nullptr));
    int after = Http_Get(server_->Url("/echo").c_str(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(PollUntilIdle());

    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto* r = static_cast<HTTP_REQ_CONTEXT_LINUX*>(FindRequest(ids[i]));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->state, RequestState_Complete);
        EXPECT_EQ(r->httpStatus, 0);
        EXPECT_EQ(r->dataLength, 0);
        // Each failure is expected to end Complete with status 0 and no data. Curl's message must
        // name the host or scheme, and the same message must be on the console after "Http Error:
        // ".
        EXPECT_NE(std::string(r->errorBuffer).find(cases[i].errorPart), std::string::npos) << r->errorBuffer;
        EXPECT_NE(s_console.find(std::string("Http Error: ") + r->errorBuffer), std::string::npos);
    }
    HTTP_REQ_CONTEXT* last = FindRequest(after);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->httpStatus, 200);
}

TEST_F(HttpTransportTest, StalledTransferTimesOutAndReleasesTheQueue)
{
    // A connect timeout of 2 s and a stall timeout of 1 s, in the order of the default constants
    // restored in TearDown.
    Http_SetTimeouts(2, 1);
    int stalled = Http_Get(server_->Url("/stall").c_str(), nullptr, nullptr, nullptr);
    int next = Http_Get(server_->Url("/echo").c_str(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(PollUntilIdle(20));

    auto* r = static_cast<HTTP_REQ_CONTEXT_LINUX*>(FindRequest(stalled));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->state, RequestState_Complete);
    // The stall route may send a little before it stops, so only a short body is allowed.
    EXPECT_LT(r->dataLength, 100);
    EXPECT_NE(std::string(r->errorBuffer), "");
    EXPECT_EQ(FindRequest(next)->httpStatus, 200);
}

TEST_F(HttpTransportTest, ShutdownStopsTheRunningTransferAndTheTransportStartsAgain)
{
    // The 30-second stall limit keeps the transfer running until Http_Shutdown stops it.
    Http_SetTimeouts(2, 30);
    int stalled = Http_Get(server_->Url("/stall").c_str(), nullptr, nullptr, nullptr);
    // About 50 polls of 1 ms each give the stalled transfer time to become the active request.
    for (int i = 0; i < 50; ++i) {
        Http_Poll();
        usleep(1000);
    }
    ASSERT_EQ(Http_ActiveRequest(), FindRequest(stalled));
    s_console.clear();
    Http_Shutdown();
    EXPECT_EQ(Http_ActiveRequest(), nullptr);
    // Stopping the running transfer writes exactly one "done 1" line and nothing else.
    EXPECT_EQ(s_console, "done 1\n");
    // The stopped request's curl easy handle must be released.
    EXPECT_EQ(static_cast<HTTP_REQ_CONTEXT_LINUX*>(FindRequest(stalled))->easy, nullptr);

    int again = Http_Get(server_->Url("/echo").c_str(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(PollUntilIdle());
    EXPECT_EQ(FindRequest(again)->httpStatus, 200);
}

// Fake header-map handles are counted upward from 100, and each destroyed handle is recorded, so
// the order of destruction can be checked.
int s_mapsMade = 0;
std::vector<int32_t> s_mapsDestroyed;

// This is a plain test with no server and no transport; creating a context links it into the
// global list. Entries made with the last argument false are expected at the front, and those made
// with true at the back, in order.
TEST(HttpRequestContextTest, ListOrderIdsBufferAndHeaderMap)
{
    g_HttpRequestHooks.createHeaderMap = [] { return int32_t{100 + s_mapsMade++}; };
    g_HttpRequestHooks.destroyHeaderMap = [](int32_t map) { s_mapsDestroyed.push_back(map); };
    int32_t firstId = NextAsyncRequestId;

    auto* a = new HTTP_REQ_CONTEXT("http://a/", 16, nullptr, nullptr, nullptr, false);
    auto* posted1 = new HTTP_REQ_CONTEXT(nullptr, 0, nullptr, nullptr, nullptr, true);
    auto* b = new HTTP_REQ_CONTEXT("http://b/", 0, nullptr, nullptr, nullptr, false);
    auto* posted2 = new HTTP_REQ_CONTEXT(nullptr, 0, nullptr, nullptr, nullptr, true);

    // Requests newest first at the front, appended entries behind in order.
    std::vector<HTTP_REQ_CONTEXT*> order;
    for (HTTP_REQ_CONTEXT* e = HttpRequestList; e != nullptr; e = e->next) order.push_back(e);
    EXPECT_EQ(order, (std::vector<HTTP_REQ_CONTEXT*>{b, a, posted1, posted2}));

    EXPECT_EQ(a->id, firstId);
    EXPECT_EQ(posted2->id, firstId + 3);
    EXPECT_EQ(NextAsyncRequestId, firstId + 4);
    EXPECT_STREQ(a->name, "http://a/");
    EXPECT_EQ(posted1->name, nullptr);
    ASSERT_NE(a->data, nullptr);
    // The 16-byte buffer is expected to start filled with 0xFF. A size of 0 gives no buffer at
    // all, as b's null data shows.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(a->data[i], 0xFF);
    EXPECT_EQ(a->dataCapacity, 16);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(a->state, RequestState_Started);
    EXPECT_EQ(a->httpStatus, 200);
    EXPECT_EQ(a->contentLength, -1);
    EXPECT_EQ(a->live, 1);
    EXPECT_EQ(a->headerMap, 100);

    while (HttpRequestList != nullptr) {
        HTTP_REQ_CONTEXT* entry = HttpRequestList;
        HttpRequestList = entry->next;
        delete entry;
    }
    // Handles were made in creation order, a 100, posted1 101, b 102 and posted2 103, and are
    // destroyed in list order.
    EXPECT_EQ(s_mapsDestroyed, (std::vector<int32_t>{102, 100, 101, 103}));  // list order b, a, posted1, posted2
    // This test has no fixture TearDown, so it resets the hooks itself.
    g_HttpRequestHooks = HttpRequestHooksT{};
}

TEST_F(HttpTransportTest, UntrustedCertificateIsRefused)
{
    std::string dir = TempDirectory();
    ASSERT_FALSE(dir.empty());
    // The certificate is self-signed, so curl has no trusted issuer for it and the connection is
    // expected to fail verification.
    ASSERT_TRUE(WriteSelfSignedCertificate(dir + "/cert.pem", dir + "/key.pem"));
    ServerProcess tls;
    ASSERT_TRUE(tls.Start({dir + "/cert.pem", dir + "/key.pem"}));

    int id = Http_Get(tls.Url("/echo", "https").c_str(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(PollUntilIdle());
    auto* r = static_cast<HTTP_REQ_CONTEXT_LINUX*>(FindRequest(id));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->httpStatus, 0);
    EXPECT_EQ(r->dataLength, 0);
    EXPECT_NE(std::string(r->errorBuffer).find("certificate"), std::string::npos) << r->errorBuffer;
    // The temporary certificate directory is removed at the end.
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
