// The bundled demo (demo/demo.txt with its page and sound beside it) played
// as the default game by the runner as a process, from a temporary directory
// holding a link of the runner and assets/game.unx, on a private
// 1280 x 1024 x 24 X server: after "demo: settled" the window (read back
// with XGetImage) matches the first reference image of tests/data; two
// presses of Right sent with XTest print "demo: moved 2" and the window
// matches the second reference; Escape ends the game with status 0.
//
// The probes are computed from the demo's own data (its text and its
// texture page): every pixel of the map's cells away from the instances and
// the score, each ball's resting frame at its settled place (the bounce rule
// run on the velocities of its creation code), the square's resting frame
// after the moves and the floor where it started, the score box holding the
// text colour's pixels with only background round it. They check both the
// window and the references, so a wrong image can never become a reference.
// The sound goes to OpenAL Soft's wave writer: silent before the first move,
// the move sound's samples after each.
//
// KILN_BLESS_DEMO=1 writes the windows read back as the new references
// (after they passed the probes) instead of comparing them.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "GameBuilder.h"
#include "shell/WindowedProcessSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 640, kHeight = 480;  // the demo's room and window
constexpr int kTolerance = 12;              // per channel, window against reference
constexpr int kProbeTolerance = 2;          // per channel, probes
// The demo's rules (demo/demo.txt): the balls move for 90 steps, bouncing
// inside 20..620 x 20..460; a move is 16 pixels; the score is drawn at
// (12, 9) in yellow.
constexpr int kSettleSteps = 90, kMove = 16;
constexpr int kScoreX = 12, kScoreY = 9;

struct Rgb {
    int r, g, b;
};
constexpr Rgb kScoreColour = {0xFF, 0xFF, 0x00};

struct Image {
    int width = 0, height = 0;
    int channels = 3;
    std::vector<uint8_t> data;  // rows top-down
    Rgb At(int x, int y) const
    {
        const uint8_t* p = &data[(size_t(y) * width + x) * size_t(channels)];
        return {p[0], p[1], p[2]};
    }
    int Alpha(int x, int y) const { return channels == 4 ? data[(size_t(y) * width + x) * 4 + 3] : 255; }
    bool operator==(const Image& o) const { return width == o.width && height == o.height && data == o.data; }
};

bool DemoNear(Rgb a, Rgb b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string DemoText(Rgb c)
{
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

bool DemoReadPng(const std::string& path, Image& image, bool alpha = false)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return false;
    png.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    image.width = int(png.width);
    image.height = int(png.height);
    image.channels = alpha ? 4 : 3;
    image.data.assign(PNG_IMAGE_SIZE(png), 0);
    return png_image_finish_read(&png, nullptr, image.data.data(), 0, nullptr) != 0;
}

bool DemoWritePng(const std::string& path, const Image& image)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = unsigned(image.width);
    png.height = unsigned(image.height);
    png.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&png, path.c_str(), 0, image.data.data(), 0, nullptr) != 0;
}

// What the probes need of the demo, read from its text and its page.
struct Demo {
    struct Rect {
        int x = 0, y = 0, w = 0, h = 0;
    };
    struct Sprite {
        int originX = 0, originY = 0;
        std::vector<int> frames;  // page entries
    };
    struct Placed {
        int x = 0, y = 0, object = 0;
        std::string code;  // creation code
    };
    Image page;  // RGBA
    std::vector<Rect> entries;
    std::vector<Sprite> sprites;
    std::vector<int> objectSprites;
    std::vector<Placed> instances;
    std::map<std::string, std::vector<int>> pushes;  // the numbers each code entry pushes, in order
    int tileSetEntry = -1, tileW = 0, tileH = 0, tileColumns = 0;
    int mapW = 0, mapH = 0;
    std::vector<int> cells;
    int fontEntry = -1;
    std::map<int, Rect> glyphs;  // by code point, within the font's entry

    bool Load(std::string& why)
    {
        std::istringstream text(process_test::SourceText("demo/demo.txt"));
        std::string block, blockName, pageFile;
        for (std::string line; std::getline(text, line);) {
            std::istringstream in(line);
            std::vector<std::string> w;
            for (std::string word; in >> word;)
                w.push_back(word);
            if (w.empty() || w[0][0] == ';')
                continue;
            auto n = [&](size_t k) { return k < w.size() ? std::atoi(w[k].c_str()) : 0; };
            if (w[0] == "end") {
                block.clear();
            } else if (block.empty() && w.size() >= 2 && (w[0] == "code" || w[0] == "sprite" || w[0] == "object" ||
                                                          w[0] == "background" || w[0] == "font" ||
                                                          w[0] == "room")) {
                block = w[0];
                blockName = w[1];
                if (block == "sprite")
                    sprites.emplace_back();
                if (block == "object")
                    objectSprites.push_back(-1);
            } else if (w[0] == "page" && w.size() == 5 && w[3] == "file") {
                pageFile = w[4].substr(1, w[4].size() - 2);
            } else if (w[0] == "entry" && block.empty()) {
                entries.push_back({n(2), n(3), n(4), n(5)});
            } else if (block == "code" && w[0] == "push.d") {
                pushes[blockName].push_back(n(1));
            } else if (block == "sprite" && w[0] == "origin") {
                sprites.back().originX = n(1);
                sprites.back().originY = n(2);
            } else if (block == "sprite" && w[0] == "frame") {
                for (size_t k = 1; k < w.size(); ++k)
                    sprites.back().frames.push_back(n(k));
            } else if (block == "object" && w[0] == "sprite") {
                objectSprites.back() = n(1);
            } else if (block == "room" && w[0] == "instance" && w.size() > 5) {
                instances.push_back({n(1), n(2), n(3), w[5]});
            } else if (block == "room" && w[0] == "layer_tilemap") {
                mapW = n(2);
                mapH = n(3);
                for (size_t k = 4; k < w.size(); ++k)
                    cells.push_back(n(k));
            } else if (block == "background" && w[0] == "entry") {
                tileSetEntry = n(1);
            } else if (block == "background" && w[0] == "tiles") {
                tileW = n(1);
                tileH = n(2);
                tileColumns = n(5);
            } else if (block == "font" && w[0] == "entry") {
                fontEntry = n(1);
            } else if (block == "font" && w[0] == "glyph") {
                glyphs[n(1)] = {n(2), n(3), n(4), n(5)};
            }
        }
        if (pageFile.empty() || !DemoReadPng(process_test::SourcePath("demo/" + pageFile), page, true))
            return why = "no page image", false;
        if (cells.size() != size_t(mapW) * size_t(mapH) || tileW <= 0 || tileH <= 0 || tileColumns <= 0 ||
            tileSetEntry < 0 || size_t(tileSetEntry) >= entries.size() || fontEntry < 0 ||
            size_t(fontEntry) >= entries.size())
            return why = "no tile map, tile set or font", false;
        return true;
    }

    // The tile map's pixel at a place of the room.
    Rgb Floor(int x, int y) const
    {
        const int tile = cells[size_t(y / tileH) * size_t(mapW) + size_t(x / tileW)];
        const Rect& e = entries[size_t(tileSetEntry)];
        return page.At(e.x + (tile % tileColumns) * tileW + x % tileW, e.y + (tile / tileColumns) * tileH + y % tileH);
    }

    // Where a ball settles: the bounce rule run for the steps it moves, from
    // the velocities its creation code sets.
    std::pair<int, int> Settled(const Placed& p) const
    {
        const std::vector<int>& v = pushes.at(p.code);
        int x = p.x, y = p.y, vx = v.at(0), vy = v.at(1);
        for (int t = 0; t < kSettleSteps; ++t) {
            x += vx;
            if (x < 20 || x > 620)
                vx = -vx;
            y += vy;
            if (y < 20 || y > 460)
                vy = -vy;
        }
        return {x, y};
    }

    // The score's box: its glyphs side by side from the pen.
    Rect ScoreBox(const std::string& score) const
    {
        Rect box{kScoreX, kScoreY, 0, 0};
        for (char c : score) {
            box.w += glyphs.at(c).w + 2;  // each glyph advances 12 (10 wide)
            box.h = std::max(box.h, glyphs.at(c).h);
        }
        return box;
    }

    // The pixels the score's glyphs set on their sheet.
    int ScorePixels(const std::string& score) const
    {
        const Rect& e = entries[size_t(fontEntry)];
        int set = 0;
        for (char c : score) {
            const Rect& g = glyphs.at(c);
            for (int y = 0; y < g.h; ++y)
                for (int x = 0; x < g.w; ++x)
                    set += page.Alpha(e.x + g.x + x, e.y + g.y + y) > 0 ? 1 : 0;
        }
        return set;
    }
};

// The picture the demo must show after `moves` presses of Right: the tile
// map, each instance's sprite in its resting frame at its place (the balls
// settled), and where two of them overlap or the score lies, nothing known.
struct DemoExpected {
    std::vector<Rgb> colour;
    std::vector<char> what;  // 0 unknown, 'f' floor, 'b' ball, 's' square
    std::string score;
};

DemoExpected Picture(const Demo& demo, int moves)
{
    DemoExpected e;
    e.colour.resize(size_t(kWidth) * kHeight);
    e.what.assign(size_t(kWidth) * kHeight, 'f');
    std::vector<int> covers(size_t(kWidth) * kHeight, 0);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            e.colour[size_t(y) * kWidth + x] = demo.Floor(x, y);
    struct Drawn {
        const Demo::Sprite* sprite;
        int x, y;
        char kind;
    };
    std::vector<Drawn> drawn;
    for (const Demo::Placed& p : demo.instances) {
        const int s = demo.objectSprites.at(size_t(p.object));
        if (s < 0)
            continue;
        const bool ball = p.code != "-1";
        int x = p.x, y = p.y;
        if (ball)
            std::tie(x, y) = demo.Settled(p);
        else
            x += moves * kMove;
        drawn.push_back({&demo.sprites.at(size_t(s)), x, y, ball ? 'b' : 's'});
    }
    for (const Drawn& d : drawn) {
        const Demo::Rect& f = demo.entries.at(size_t(d.sprite->frames.at(0)));
        for (int y = 0; y < f.h; ++y)
            for (int x = 0; x < f.w; ++x) {
                const int rx = d.x - d.sprite->originX + x, ry = d.y - d.sprite->originY + y;
                if (rx < 0 || ry < 0 || rx >= kWidth || ry >= kHeight)
                    continue;
                const size_t at = size_t(ry) * kWidth + size_t(rx);
                if (++covers[at] > 1) {
                    e.what[at] = 0;
                } else if (demo.page.Alpha(f.x + x, f.y + y) == 255) {
                    e.colour[at] = demo.page.At(f.x + x, f.y + y);
                    e.what[at] = d.kind;
                }
            }
    }
    e.score = "Score: " + std::to_string(moves);
    const Demo::Rect box = demo.ScoreBox(e.score);
    for (int y = box.y - 1; y <= box.y + box.h; ++y)
        for (int x = box.x - 1; x <= box.x + box.w; ++x)
            e.what[size_t(y) * kWidth + size_t(x)] = 0;
    return e;
}

// The probes of one image against the demo's picture, with a count of the
// pixels differing by kind, and the score box's.
void DemoProbe(const Demo& demo, const Image& image, int moves, const char* what)
{
    SCOPED_TRACE(what);
    ASSERT_EQ(image.width, kWidth);
    ASSERT_EQ(image.height, kHeight);
    const DemoExpected e = Picture(demo, moves);
    struct Kind {
        char what;
        const char* name;
        int probed = 0, wrong = 0, firstX = -1, firstY = -1;
    } kinds[] = {{'f', "floor tiles"}, {'b', "balls in their resting frame"}, {'s', "square in its resting frame"}};
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (Kind& k : kinds)
                if (e.what[size_t(y) * kWidth + size_t(x)] == k.what) {
                    ++k.probed;
                    if (!DemoNear(image.At(x, y), e.colour[size_t(y) * kWidth + size_t(x)], kProbeTolerance) &&
                        k.wrong++ == 0) {
                        k.firstX = x;
                        k.firstY = y;
                    }
                }
    for (const Kind& k : kinds) {
        EXPECT_GT(k.probed, 0) << k.name;
        EXPECT_EQ(k.wrong, 0) << k.name << ": first at " << k.firstX << "," << k.firstY << ": "
                              << (k.wrong ? DemoText(image.At(k.firstX, k.firstY)) + " instead of " +
                                                DemoText(e.colour[size_t(k.firstY) * kWidth + size_t(k.firstX)])
                                          : "");
    }
    // The square's first place (its middle) shows the floor after moves.
    if (moves * kMove >= 32) {
        const Demo::Placed& square = demo.instances.back();
        EXPECT_TRUE(DemoNear(image.At(square.x + 16, square.y + 16), demo.Floor(square.x + 16, square.y + 16),
                         kProbeTolerance))
            << "the square's first place";
    }
    // The score: its glyphs' pixels in the text colour inside the box (a
    // one-pixel frame allowed), only the floor in a ring round it.
    const Demo::Rect box = demo.ScoreBox(e.score);
    int text = 0, ring = 0;
    for (int y = box.y - 4; y < box.y + box.h + 4; ++y)
        for (int x = box.x - 4; x < box.x + box.w + 4; ++x) {
            const bool inside = x >= box.x - 1 && x <= box.x + box.w && y >= box.y - 1 && y <= box.y + box.h;
            if (inside)
                text += DemoNear(image.At(x, y), kScoreColour, kProbeTolerance) ? 1 : 0;
            else
                ring += DemoNear(image.At(x, y), demo.Floor(x, y), kProbeTolerance) ? 0 : 1;
        }
    EXPECT_EQ(text, demo.ScorePixels(e.score)) << "the score's text pixels";
    EXPECT_EQ(ring, 0) << "pixels other than the floor round the score";
}

// The score boxes of two images differ.
bool ScoresDiffer(const Demo& demo, const Image& a, const Image& b)
{
    const Demo::Rect box = demo.ScoreBox("Score: 0");
    for (int y = box.y; y < box.y + box.h; ++y)
        for (int x = box.x; x < box.x + box.w; ++x)
            if (!DemoNear(a.At(x, y), b.At(x, y), kTolerance))
                return true;
    return false;
}

class DemoProcess : public process_test::WindowedRunnerProcess {
protected:
    void SetUp() override
    {
        WindowedRunnerProcess::SetUp();
        std::string why;
        ASSERT_TRUE(demo_.Load(why)) << why;
    }
    void TearDown() override
    {
        unsetenv("ALSOFT_CONF");
        setenv("ALSOFT_DRIVERS", "null", 1);
        WindowedRunnerProcess::TearDown();
    }

    // The demo built as the default game, its files found beside its text.
    void BuildDemo()
    {
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build(process_test::SourceText("demo/demo.txt"), file, errors, nullptr,
                                      process_test::SourcePath("demo")))
            << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
        std::ofstream(dir_ + "/bin/assets/game.unx", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }

    Demo demo_;

    // The game's window: the viewable top-level window of the room's size.
    Window GameWindow()
    {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            Window found = 0;
            if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) {
                for (unsigned i = 0; i < count && found == 0; ++i) {
                    XWindowAttributes a;
                    if (XGetWindowAttributes(x_, children[i], &a) && a.map_state == IsViewable &&
                        a.width == kWidth && a.height == kHeight)
                        found = children[i];
                }
                if (children != nullptr)
                    XFree(children);
            }
            if (found != 0)
                return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    Image Grab(Window window)
    {
        Image image;
        XImage* x = XGetImage(x_, window, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
        if (x == nullptr)
            return image;
        image.width = kWidth;
        image.height = kHeight;
        image.data.resize(size_t(kWidth) * kHeight * 3);
        for (int y = 0; y < kHeight; ++y)
            for (int i = 0; i < kWidth; ++i) {
                const unsigned long p = XGetPixel(x, i, y);
                uint8_t* o = &image.data[(size_t(y) * kWidth + i) * 3];
                o[0] = uint8_t((p & x->red_mask) >> __builtin_ctzl(x->red_mask));
                o[1] = uint8_t((p & x->green_mask) >> __builtin_ctzl(x->green_mask));
                o[2] = uint8_t((p & x->blue_mask) >> __builtin_ctzl(x->blue_mask));
            }
        XDestroyImage(x);
        return image;
    }

    // The window once the game draws the same picture frame after frame.
    Image SteadyGrab(Window window)
    {
        Image last = Grab(window);
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            Image next = Grab(window);
            if (next == last && !next.data.empty())
                return next;
            last = std::move(next);
        }
        return last;
    }

    // Probes the window, then compares it with the reference (which is
    // probed too), or writes it as the reference when blessing.
    void Check(const Image& window, int moves, const std::string& name)
    {
        DemoProbe(demo_, window, moves, ("window, " + name).c_str());
        if (::testing::Test::HasFailure()) {
            // Kept for a look: the window as it was read back.
            const std::string kept = ::testing::TempDir() + "window_" + name;
            if (DemoWritePng(kept, window))
                std::printf("the window read back: %s\n", kept.c_str());
        }
        const std::string path = process_test::SourcePath("tests/data/" + name);
        if (std::getenv("KILN_BLESS_DEMO") != nullptr) {
            if (!::testing::Test::HasFailure()) {
                ASSERT_TRUE(DemoWritePng(path, window)) << path;
            }
            return;
        }
        Image reference;
        ASSERT_TRUE(DemoReadPng(path, reference)) << path;
        DemoProbe(demo_, reference, moves, ("reference " + name).c_str());
        ASSERT_EQ(reference.width, window.width);
        ASSERT_EQ(reference.height, window.height);
        int differing = 0, firstX = -1, firstY = -1;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                if (!DemoNear(window.At(x, y), reference.At(x, y), kTolerance) && differing++ == 0) {
                    firstX = x;
                    firstY = y;
                }
        EXPECT_EQ(differing, 0) << name << ": first at " << firstX << "," << firstY << ": window "
                                << DemoText(window.At(firstX, firstY)) << ", reference "
                                << DemoText(reference.At(firstX, firstY));
    }

    // A press and its release, each held long enough for frames of a loaded
    // machine to see them in different steps (a release and the next press
    // in one step would be no new press).
    void Press(Window window, KeySym key)
    {
        XSetInputFocus(x_, window, RevertToParent, CurrentTime);
        const KeyCode code = XKeysymToKeycode(x_, key);
        XTestFakeKeyEvent(x_, code, True, CurrentTime);
        XSync(x_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        XTestFakeKeyEvent(x_, code, False, CurrentTime);
        XSync(x_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }

};

// The 16-bit samples after a WAV file's "data" tag. The wave writer's file
// may still be open, its size words not yet written, so the rest of the
// file is taken whatever they say.
std::vector<int16_t> DataSamples(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    const std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t data = d.find("data");
    std::vector<int16_t> samples;
    if (data == std::string::npos || d.size() < data + 8)
        return samples;
    samples.resize((d.size() - data - 8) / 2);
    std::memcpy(samples.data(), d.data() + data + 8, samples.size() * 2);
    return samples;
}

// Where the sound starts in the written frames at or after frame `from`:
// the frame from which both channels hold the sound's samples at the
// mixer's centre pan (the sound's leading samples too quiet to show may
// precede it); -1 when it is not there. A loaded machine can starve the
// writer's sink, which then writes silence anywhere, also inside the sound:
// silent frames may come between the sound's samples, nothing else may.
// The frame after the sound's last goes to *end.
long FindSound(const std::vector<int16_t>& written, const std::vector<int16_t>& sound, size_t from, size_t* end)
{
    constexpr float kCentre = 0.70710677f;
    const size_t frames = written.size() / 2;
    auto silent = [&](size_t f) { return written[2 * f] == 0 && written[2 * f + 1] == 0; };
    size_t first = from;
    while (first < frames && silent(first))
        ++first;
    for (long start = long(first) - 8; start <= long(first); ++start) {
        if (start < 0)
            continue;
        size_t at = size_t(start);
        bool same = true;
        for (size_t i = 0; i < sound.size() && same; ++i) {
            const auto want = int16_t(std::trunc(float(sound[i]) / 32768.0f * kCentre * 32768.0f));
            while (want != 0 && at < frames && silent(at))
                ++at;
            same = at < frames && written[2 * at] == want && written[2 * at + 1] == want;
            ++at;
        }
        if (same) {
            *end = at;
            return start;
        }
    }
    return -1;
}

TEST_F(DemoProcess, SettlesMovesTheSquareWithASoundAndEndsOnEscape)
{
    BuildDemo();
    const std::string wave = process_test::UseWaveWriter(dir_);
    StartRunner({});

    ASSERT_TRUE(WaitForOutput("demo: settled\n")) << Output();
    const Window window = GameWindow();
    ASSERT_NE(window, 0u) << "no window of the room's size\n" << Output();
    const Image settled = SteadyGrab(window);
    Check(settled, 0, "demo_settled.png");
    // Nothing has sounded before the first move.
    const std::vector<int16_t> before = DataSamples(wave);
    EXPECT_FALSE(before.empty()) << "the wave writer wrote nothing";
    EXPECT_EQ(std::count(before.begin(), before.end(), int16_t(0)), long(before.size())) << "sound before a move";

    Press(window, XK_Right);
    ASSERT_TRUE(WaitForOutput("demo: moved 1\n")) << Output();
    Press(window, XK_Right);
    ASSERT_TRUE(WaitForOutput("demo: moved 2\n")) << Output();
    const Image moved = SteadyGrab(window);
    Check(moved, 2, "demo_moved.png");
    EXPECT_TRUE(ScoresDiffer(demo_, settled, moved)) << "the score did not change";
    if (std::getenv("KILN_BLESS_DEMO") == nullptr) {
        Image a, b;
        ASSERT_TRUE(DemoReadPng(process_test::SourcePath("tests/data/demo_settled.png"), a));
        ASSERT_TRUE(DemoReadPng(process_test::SourcePath("tests/data/demo_moved.png"), b));
        EXPECT_TRUE(ScoresDiffer(demo_, a, b)) << "the references' scores are the same";
    }

    Press(window, XK_Escape);
    EXPECT_EQ(WaitForExit(), 0) << Output();
    const std::string out = Output();
    process_test::ExpectInOrder(out, {"CommandLine: -game game.unx\n", "RunnerLoadGame() - assets/game.unx\n",
                                      "g_context is set as current\n", "Entering main loop.\n", "demo: settled\n",
                                      "demo: moved 1\n", "demo: moved 2\n"});
    // Once each: the balls settle once, each press moves once.
    for (const char* once : {"demo: settled\n", "demo: moved 1\n", "demo: moved 2\n"}) {
        EXPECT_EQ(out.find(once, out.find(once) + 1), std::string::npos) << once << "\n" << out;
    }
    EXPECT_EQ(out.find("demo: moved 3"), std::string::npos) << out;
    process_test::ExpectNoSanitizerReport(out);

    // Each move sounded the move sound whole, the first after the silence
    // written before it.
    const std::vector<int16_t> sound = DataSamples(process_test::SourcePath("demo/demo_move.wav"));
    ASSERT_FALSE(sound.empty());
    const std::vector<int16_t> written = DataSamples(wave);
    size_t end = 0;
    const long first = FindSound(written, sound, 0, &end);
    ASSERT_GE(first, 0) << "the move sound is not in the written file";
    EXPECT_GE(size_t(first), before.size() / 2) << "the sound started before the first move";
    EXPECT_GE(FindSound(written, sound, end, &end), 0) << "the second move's sound";
}

// With "-noaudio" the demo plays the same without opening any sound device.
TEST_F(DemoProcess, PlaysTheSameWithoutAudio)
{
    BuildDemo();
    StartRunner({"-noaudio"});
    ASSERT_TRUE(WaitForOutput("demo: settled\n")) << Output();
    const Window window = GameWindow();
    ASSERT_NE(window, 0u) << Output();
    Press(window, XK_Right);
    ASSERT_TRUE(WaitForOutput("demo: moved 1\n")) << Output();
    Press(window, XK_Right);
    ASSERT_TRUE(WaitForOutput("demo: moved 2\n")) << Output();
    Press(window, XK_Escape);
    EXPECT_EQ(WaitForExit(), 0) << Output();
    const std::string out = Output();
    process_test::ExpectInOrder(out, {"Entering main loop.\n", "demo: settled\n", "demo: moved 1\n", "demo: moved 2\n"});
    EXPECT_EQ(out.find("g_context is set as current"), std::string::npos) << out;
    process_test::ExpectNoSanitizerReport(out);
}

// The demo's text survives the game builder's dump and build: the file
// built again from the dump is the same bytes.
TEST(DemoText, SurvivesTheBuildersDumpAndBuild)
{
    std::vector<uint8_t> built, again;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(process_test::SourceText("demo/demo.txt"), built, errors, nullptr,
                                  process_test::SourcePath("demo")))
        << (errors.empty() ? "" : errors[0].message);
    std::string dumped, error;
    ASSERT_TRUE(GameBuilder_Dump(built.data(), built.size(), dumped, error)) << error;
    ASSERT_TRUE(GameBuilder_Build(dumped, again, errors)) << (errors.empty() ? "" : errors[0].message);
    EXPECT_TRUE(built == again) << "the rebuilt file differs (" << built.size() << " and " << again.size()
                                << " bytes)";
}

} // namespace
