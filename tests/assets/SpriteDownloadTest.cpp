// Sprites from URLs, end to end: kiln-runner (headless) runs a game whose
// instance asks the test extension library for downloads through the
// runner's interface (the request record, HTTP GET, the runner's completion
// and clean-up). A Python HTTP server on 127.0.0.1 serves a PNG strip, a
// JPEG, a GIF and junk, and answers 404 for a missing file. Each completion
// raises the image-loaded event with {"filename", "id", "http_status",
// "status"}; the instance shows the sprite's width and frame count.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "library/RunScriptFixture.h"

namespace {

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

bool Accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

class SpriteDownloadTest : public RunScriptFixture {
protected:
    void TearDown() override
    {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        RunScriptFixture::TearDown();
    }
    pid_t server_ = -1;
};

std::string Call(const std::string& url, int frames)
{
    return " push.d 0\n conv.d.v\n push.d " + std::to_string(frames) + "\n conv.d.v\n push.s \"" + url +
           "\"\n conv.s.v\n push.d 18\n conv.d.v\n call.i ext_slots 4\n popz.v\n";
}

std::string Show(const std::string& push)
{
    return push + " call.i show_debug_message 1\n popz.v\n";
}

std::string MapValue(const char* key)
{
    return Show(std::string(" push.s \"") + key + "\"\n conv.s.v\n push.v self $async_load$\n"
                " call.i ds_map_find_value 2\n");
}

TEST_F(SpriteDownloadTest, DownloadsRaiseTheImageLoadedEvent)
{
    const std::string served = Path("served");
    std::filesystem::create_directory(served);
    // A 100 x 20 PNG strip, a 6 x 4 JPEG and GIF, and junk.
    const std::string pillow =
        "/usr/bin/python3 -c \"import sys; from PIL import Image; d = sys.argv[1]; "
        "Image.new('RGBA', (100, 20), (200, 10, 10, 255)).save(d + '/strip.png'); "
        "im = Image.new('RGB', (6, 4), (10, 200, 10)); im.save(d + '/a.jpg'); im.save(d + '/a.gif')\" " +
        served;
    ASSERT_EQ(std::system(pillow.c_str()), 0);
    std::ofstream(served + "/junk.bin") << "not an image at all";

    const int port = FreePort();
    server_ = fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
        const std::string p = std::to_string(port);
        freopen("/dev/null", "w", stderr);
        execl("/usr/bin/python3", "python3", "-m", "http.server", p.c_str(), "--bind", "127.0.0.1", "--directory",
              served.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 200 && !Accepts(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(Accepts(port));

    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    // Five downloads at creation; each event shows its map and the sprite;
    // the game ends after the fifth (or after 600 steps).
    const std::string game =
        "header\n version 17\n rooms 0\nend\n"
        "code init\n push.d 0\n conv.d.v\n pop.v.v global $loaded$\n push.d 0\n conv.d.v\n"
        " pop.v.v global $steps$\n exit.i\nend\n"
        "global init\n"
        "code create\n" +
        Call(base + "strip.png", 3) + Call(base + "a.jpg", 1) + Call(base + "a.gif", 1) +
        Call(base + "missing.png", 1) + Call(base + "junk.bin", 1) +
        " exit.i\nend\n"
        "code loaded\n" +
        MapValue("filename") + MapValue("http_status") + MapValue("status") +
        " push.s \"id\"\n conv.s.v\n push.v self $async_load$\n call.i ds_map_find_value 2\n"
        " pop.v.v self $sprite_index$\n" +
        Show(" push.v self $sprite_width$\n") + Show(" push.v self $image_number$\n") +
        " push.v global $loaded$\n push.d 1\n add.d.v\n pop.v.v global $loaded$\n"
        " push.v global $loaded$\n push.d 5\n set.d.v eq\n bf more\n call.i game_end 0\n popz.v\n"
        "more:\n exit.i\nend\n"
        "code step\n push.v global $steps$\n push.d 1\n add.d.v\n pop.v.v global $steps$\n"
        " push.v global $steps$\n push.d 600\n set.d.v eq\n bf going\n call.i game_end 0\n popz.v\n"
        "going:\n exit.i\nend\n"
        "object obj\n sprite -1\n event 0 0 create\n event 7 60 loaded\n event 3 0 step\nend\n"
        "room rm\n size 64 64\n speed 60\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
        "extension \"Ext\" version \"1.0\"\n"
        "    file \"exttest.so\"\n"
        "        func ext_slots 0 symbol \"ext_slots\" args real text real real\n"
        "end\n";
    Build(game, "game.unx");
    std::filesystem::copy_file(EXTLIB_TEST_PATH, Path("exttest.so"));
    const std::string command = std::string(KILN_RUNNER_PATH) + " -headless -game " + Path("game.unx") + " >" +
                                Path("stdout") + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string out = Stdout();
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    struct Case {
        const char* file;
        const char* shown;  // http_status, status, sprite_width, image_number
    } cases[] = {
        {"strip.png", "200\n0\n33\n3\n"},
        {"a.jpg", "200\n0\n6\n1\n"},
        {"a.gif", "200\n0\n6\n1\n"},
        {"missing.png", "404\n-1\n1\n0\n"},
        {"junk.bin", "200\n0\n1\n0\n"},
    };
    for (const Case& c : cases)
        EXPECT_NE(out.find(base + c.file + "\n" + c.shown), std::string::npos) << c.file << "\n" << out;
    EXPECT_NE(out.find("Failed to decode data in Sprite_Add " + base + "junk.bin\n"), std::string::npos) << out;
}

} // namespace
