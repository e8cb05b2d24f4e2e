// The HTTP built-ins against a real server on 127.0.0.1 (the echo server of
// the transport tests): the result maps of the three completion steps, the
// header lines of http_request, bodies from and into buffers, the save-area
// file of http_get_file, and the requests that are refused.
#include "FileFamilyTestSupport.h"
#include "containers/Async_Events.h"
#include "containers/Buffer_Table.h"
#include "foundation/Http_RequestContext.h"
#include "foundation/LoadSave_HttpM.h"
#include "support/HttpTestServer.h"

namespace {

using namespace library_test;

// One echo server runs for the whole suite and is shared by every test; each test gets fresh
// asynchronous hooks and short transport timeouts.
class HttpBuiltinsTest : public FileFamilyTest {
protected:
    // If the server fails to start, server_ stays null, and every test then fails its SetUp
    // assertion instead of the suite crashing.
    static void SetUpTestSuite()
    {
        server_ = new http_test::ServerProcess;
        if (!server_->Start()) {
            delete server_;
            server_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        FileFamilyTest::SetUp();
        ASSERT_NE(server_, nullptr) << "the python3 server did not start";
        Async_InstallHooks();
        // Short timeouts keep a stuck request from holding a test for long; TearDown restores
        // kHttpConnectTimeout and kHttpStallTimeout.
        Http_SetTimeouts(5, 5);
    }
    void TearDown() override
    {
        // Open transfers are shut down before the async state and the save area they may write
        // into are freed.
        Http_Shutdown();
        Async_FreeAll();
        Http_SetTimeouts(kHttpConnectTimeout, kHttpStallTimeout);
        FileFamilyTest::TearDown();
    }

    static RValue UrlText(const std::string& path, const char* scheme = "http")
    {
        return Text(server_->Url(path, scheme).c_str());
    }

    // Pumps the transport until the request completes, then runs its
    // completion step as the asynchronous phase would: the result map
    // (the caller's) and the event subtype.
    static int32_t Complete(int32_t id, int32_t* subtype)
    {
        // Polls at most 2000 times with a 5 ms pause between, about ten seconds, and finds the
        // request by id in HttpRequestList. Its process step fills map; on timeout the result is
        // -1 with a recorded failure.
        for (int i = 0; i < 2000; ++i) {
            Http_Poll();
            for (HTTP_REQ_CONTEXT* e = HttpRequestList; e != nullptr; e = e->next) {
                if (e->id == id && e->state == RequestState_Complete) {
                    int32_t map = -1;
                    *subtype = e->process(e, e->userData, &map);
                    return map;
                }
            }
            usleep(5000);
        }
        ADD_FAILURE() << "request " << id << " did not complete";
        return -1;
    }

    // Builds a string key, looks it up and releases the key. The returned pointer points into the
    // map's node, so it is only valid while that map lives; it is null for an unknown map or key.
    static const RValue* Entry(int32_t map, const char* key)
    {
        RValue k = Text(key);
        CDS_Map* m = DsMapGet(map);
        DsMapNode* node = m != nullptr ? m->Find(&k) : nullptr;
        ReleaseValue(&k);
        return node != nullptr ? &node->value : nullptr;
    }
    // -999 marks a missing key, so a wrong answer is never mistaken for a real 0 or -1.
    static double Number(int32_t map, const char* key)
    {
        const RValue* v = Entry(map, key);
        return v != nullptr ? ValueToReal(*v) : -999;
    }
    static std::string TextAt(int32_t map, const char* key)
    {
        const RValue* v = Entry(map, key);
        return v != nullptr && ValueKind(*v) == VALUE_STRING ? ValueStringText(*v) : "<none>";
    }

    static http_test::ServerProcess* server_;
};
http_test::ServerProcess* HttpBuiltinsTest::server_ = nullptr;

// A text GET completes with subtype 62 and echoes its id and url. It has no contentLength entry,
// and response_headers holds the handle of a second map with the server's headers.
TEST_F(HttpBuiltinsTest, GetDeliversTheTextResultMap)
{
    const double id = Real("http_get", {UrlText("/echo/get")});
    ASSERT_GE(id, 0);
    int32_t subtype = 0;
    const int32_t map = Complete(static_cast<int32_t>(id), &subtype);
    EXPECT_EQ(subtype, 62);
    EXPECT_EQ(Number(map, "id"), id);
    EXPECT_EQ(TextAt(map, "url"), server_->Url("/echo/get"));
    EXPECT_NE(TextAt(map, "result").find("method GET"), std::string::npos);
    EXPECT_EQ(Number(map, "http_status"), 200);
    EXPECT_EQ(Number(map, "status"), 0);
    EXPECT_EQ(Entry(map, "contentLength"), nullptr);
    const int32_t headers = static_cast<int32_t>(Number(map, "response_headers"));
    ASSERT_NE(DsMapGet(headers), nullptr);
    EXPECT_EQ(TextAt(headers, "X-Echo"), "yes");
    DsMapDestroy(map);

    // An empty body: status -1.
    const double empty = Real("http_post_string", {UrlText("/big/0"), Text("ignored")});
    const int32_t emptyMap = Complete(static_cast<int32_t>(empty), &subtype);
    EXPECT_EQ(Number(emptyMap, "status"), -1);
    EXPECT_EQ(TextAt(emptyMap, "result"), "");
    DsMapDestroy(emptyMap);
}

// A non-http scheme, a file URL and an empty URL are all refused. So are a CR LF in a header value
// or name and a colon in a name. None of them takes a request id or queues a request.
TEST_F(HttpBuiltinsTest, RefusedRequestsStartNothing)
{
    const int32_t nextId = NextAsyncRequestId;
    EXPECT_EQ(Real("http_get", {Text("ftp://127.0.0.1/x")}), -1);
    EXPECT_EQ(Real("http_get_file", {Text("file:///etc/passwd"), Text("x")}), -1);
    EXPECT_EQ(Real("http_post_string", {Text(""), Text("x")}), -1);

    // Header names and values that would make lines of their own.
    for (auto [name, value] : {std::pair{"X-A", "1\r\nX-Evil: 1"}, std::pair{"X-A: 1\r\nX-B", "2"},
                               std::pair{"X:A", "1"}}) {
        const double headers = Real("ds_map_create", {});
        Call("ds_map_add", {library_test::Number(headers), Text(name), Text(value)});
        EXPECT_EQ(Real("http_request", {UrlText("/echo"), Text("GET"), library_test::Number(headers), Text("")}), -1)
            << name;
    }
    EXPECT_EQ(NextAsyncRequestId, nextId);
    EXPECT_EQ(HttpRequestList, nullptr);
    EXPECT_EQ(Str("http_get_request_crossorigin", {}), "");
}

// Each header value is its name without the first two characters ("X-One" gives "One"). The server
// echoes each header as "h Name: value", and the lines must come out in the map's own walk order.
TEST_F(HttpBuiltinsTest, RequestSendsTheHeaderMapInItsOrder)
{
    const double headers = Real("ds_map_create", {});
    for (const char* name : {"X-One", "X-Two", "X-Three"})
        Call("ds_map_add", {library_test::Number(headers), Text(name), Text(name + 2)});
    const double id =
        Real("http_request", {UrlText("/echo/put"), Text("PUT"), library_test::Number(headers), Text("body")});
    int32_t subtype = 0;
    const int32_t map = Complete(static_cast<int32_t>(id), &subtype);
    const std::string echo = TextAt(map, "result");
    EXPECT_NE(echo.find("method PUT"), std::string::npos) << echo;
    EXPECT_NE(echo.find("bodylen 4"), std::string::npos) << echo;
    // The map's own order, as ds_map_find_first and find_next walk it.
    std::string expected;
    CDS_Map* m = DsMapGet(static_cast<int32_t>(headers));
    for (DsMapNode* n = m->FindFirst(); n != nullptr; n = m->Next(n))
        expected += std::string("h ") + ValueStringText(n->key) + ": " + ValueStringText(n->value) + "\n";
    std::string seen;
    std::istringstream lines(echo);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("h X-", 0) == 0)
            seen += line + "\n";
    EXPECT_EQ(seen, expected);
    DsMapDestroy(map);
}

// A Content-Length of 10 limits the 100-byte buffer to 10 sent bytes, and the header goes out as
// given.
TEST_F(HttpBuiltinsTest, BuffersSendAtMostTheirBytesAndReceiveBodies)
{
    const int32_t source = CreateBuffer(100, BUFFER_GROW, 1);
    std::vector<uint8_t> bytes(100, 'b');
    WriteBufferBytes(source, bytes.data(), 100);
    const double headers = Real("ds_map_create", {});
    Call("ds_map_add", {library_test::Number(headers), Text("Content-Length"), library_test::Number(10)});
    const double sent = Real("http_request", {UrlText("/echo/post"), Text("POST"), library_test::Number(headers),
                                              library_test::Number(source)});
    int32_t subtype = 0;
    int32_t map = Complete(static_cast<int32_t>(sent), &subtype);
    const std::string echo = TextAt(map, "result");
    EXPECT_NE(echo.find("bodylen 10\n"), std::string::npos) << echo;
    EXPECT_NE(echo.find("h Content-Length: 10\n"), std::string::npos) << echo;
    DsMapDestroy(map);

    // An empty buffer receives the body at its position; it cannot be
    // deleted meanwhile.
    const int32_t sink = CreateBuffer(4, BUFFER_GROW, 1);
    GetBuffer(sink)->m_position = 2;
    const double received = Real("http_request", {UrlText("/big/300"), Text("GET"), library_test::Number(-1),
                                                  library_test::Number(sink)});
    EXPECT_EQ(Raised("buffer_delete", {library_test::Number(sink)}), "Cannot delete buffer, it's in use by 1 others");
    map = Complete(static_cast<int32_t>(received), &subtype);
    EXPECT_EQ(Number(map, "result"), 302);
    EXPECT_EQ(Number(map, "contentLength"), 300);
    EXPECT_EQ(Number(map, "sizeDownloaded"), 300);
    EXPECT_EQ(Number(map, "status"), 0);
    IBuffer* buffer = GetBuffer(sink);
    EXPECT_EQ(buffer->m_position, 302);
    EXPECT_EQ(buffer->m_pData[2], 3);  // the server's first pattern byte
    EXPECT_EQ(buffer->m_useCount, 0);
    DsMapDestroy(map);
    EXPECT_EQ(Raised("buffer_delete", {library_test::Number(sink)}), "<no error>");
}

// The request still gets an id and completes. A name that climbs out of the save area ends with
// status -1, and no file appears above the save root.
TEST_F(HttpBuiltinsTest, GetFileWritesIntoTheSaveAreaOnly)
{
    int32_t subtype = 0;
    const double id = Real("http_get_file", {UrlText("/big/50"), Text("downloads/x.bin")});
    int32_t map = Complete(static_cast<int32_t>(id), &subtype);
    EXPECT_EQ(Number(map, "status"), 0);
    // The full path the name maps to (the save root ends in a doubled slash).
    EXPECT_EQ(TextAt(map, "result"), base_ + "/home/.config/FileGame//downloads/x.bin");
    EXPECT_EQ(FileBytes(SavePath("downloads/x.bin")).size(), 50u);
    DsMapDestroy(map);

    const double outside = Real("http_get_file", {UrlText("/big/50"), Text("../../escaped.bin")});
    map = Complete(static_cast<int32_t>(outside), &subtype);
    EXPECT_EQ(Number(map, "status"), -1);
    EXPECT_FALSE(Exists(base_ + "/home/escaped.bin"));
    EXPECT_FALSE(Exists(base_ + "/escaped.bin"));
    DsMapDestroy(map);
}

// The server's self-signed certificate is not accepted, so the request completes with status -1;
// the certificate directory is removed at the end.
TEST_F(HttpBuiltinsTest, UntrustedHttpsGivesStatusMinusOne)
{
    const std::string dir = http_test::TempDirectory();
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(http_test::WriteSelfSignedCertificate(dir + "/cert.pem", dir + "/key.pem"));
    http_test::ServerProcess tls;
    ASSERT_TRUE(tls.Start({dir + "/cert.pem", dir + "/key.pem"}));
    const double id = Real("http_get", {Text(tls.Url("/echo", "https").c_str())});
    int32_t subtype = 0;
    const int32_t map = Complete(static_cast<int32_t>(id), &subtype);
    EXPECT_EQ(Number(map, "status"), -1);
    DsMapDestroy(map);
    std::filesystem::remove_all(dir);
}

} // namespace
