// The drawn dialogs in a real windowed run: the runner plays a game written
// by the game builder on a private X server; the test finds each dialog
// window by its title, reads its pixels back and answers it with XTest
// pointer and key events (and the window manager's close message), and
// reads what the game printed from the asynchronous dialog event.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "shell/WindowedProcessSupport.h"

namespace {

// Script text: a call's result printed. Arguments are pushed last first.
std::string DialogPrint(const std::string& push) { return push + " call.i show_debug_message 1\n popz.v\n"; }
std::string DialogStr(const std::string& text) { return " push.s \"" + text + "\"\n conv.s.v\n"; }
// async_load[? key], optionally through a one-argument built-in.
std::string Answer(const std::string& key, const std::string& through = "")
{
    return DialogPrint(DialogStr(key) + " push.v self $async_load$\n call.i ds_map_find_value 2\n" +
                 (through.empty() ? "" : " call.i " + through + " 1\n"));
}

// A game of one room whose watcher runs create on its creation and prints
// the answers its dialog event receives.
std::string DialogGame(const std::string& create, const std::string& answers)
{
    return "header\n version 17\n debug_off 1\n name \"dialogs\"\n display \"Dialog Game\"\n window 640 480 2\n"
           " rooms 0\nend\n"
           "code create\n" + create + " exit.i\nend\n"
           "code answered\n" + DialogPrint(DialogStr("answer")) + answers + " exit.i\nend\n"
           "object watcher\n event 0 0 create\n event 7 63 answered\nend\n"
           "room first\n size 640 480\n speed 60\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
}

class DialogProcess : public process_test::WindowedRunnerProcess {
protected:
    void Start(const std::string& game)
    {
        Game("games/dialogs.unx", game);
        StartRunner({"-game", dir_ + "/games/dialogs.unx"}, true);
    }

    // The viewable top-level window with that title (0 after 30 s without).
    Window Find(const char* title, int width = 480, int height = 240)
    {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
            Window root = 0, parent = 0, *children = nullptr, found = 0;
            unsigned count = 0;
            if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) {
                for (unsigned i = 0; i < count && found == 0; ++i) {
                    XWindowAttributes a;
                    char* name = nullptr;
                    if (XGetWindowAttributes(x_, children[i], &a) && a.map_state == IsViewable &&
                        a.width == width && a.height == height && XFetchName(x_, children[i], &name) &&
                        name != nullptr) {
                        if (std::strcmp(name, title) == 0)
                            found = children[i];
                    }
                    if (name != nullptr)
                        XFree(name);
                }
                if (children != nullptr)
                    XFree(children);
            }
            // Drawn once its first exposure has been answered: some ink shows.
            if (found != 0 && Ink(found, 0, 0, width, height) > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return found;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "no window \"" << title << "\" among: " << TopLevels();
        return 0;
    }

    std::string TopLevels()
    {
        std::string all;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) {
                XWindowAttributes a;
                char* name = nullptr;
                if (XGetWindowAttributes(x_, children[i], &a) && a.map_state == IsViewable) {
                    XFetchName(x_, children[i], &name);
                    all += "\"" + std::string(name != nullptr ? name : "") + "\" " + std::to_string(a.width) + "x" +
                           std::to_string(a.height) + "; ";
                }
                if (name != nullptr)
                    XFree(name);
            }
            if (children != nullptr)
                XFree(children);
        }
        return all;
    }

    bool Viewable(Window w)
    {
        XWindowAttributes a;
        return XGetWindowAttributes(x_, w, &a) && a.map_state == IsViewable;
    }

    unsigned long Pixel(Window w, int x, int y)
    {
        XImage* image = XGetImage(x_, w, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr)
            return ~0ul;
        const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return p;
    }

    // Dark pixels of a rectangle of the window.
    int Ink(Window w, int x, int y, int width, int height)
    {
        XImage* image = XGetImage(x_, w, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        if (image == nullptr)
            return -1;
        int n = 0;
        for (int j = 0; j < height; ++j)
            for (int i = 0; i < width; ++i)
                n += (XGetPixel(image, i, j) & 0xFFFFFF) < 0x404040;
        XDestroyImage(image);
        return n;
    }

    void Move(Window w, int x, int y)
    {
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(x_, w, DefaultRootWindow(x_), x, y, &rx, &ry, &child);
        XTestFakeMotionEvent(x_, DefaultScreen(x_), rx, ry, CurrentTime);
        Settle();
    }
    void Button(bool down)
    {
        XTestFakeButtonEvent(x_, 1, down ? True : False, CurrentTime);
        Settle(100);
    }
    void Click(Window w, int x, int y)
    {
        Move(w, x, y);
        Button(true);
        Button(false);
    }
    void Type(Window w, const std::string& text)
    {
        XSetInputFocus(x_, w, RevertToParent, CurrentTime);
        for (char c : text) {
            const KeySym sym = c == '.' ? XK_period : c == '\b' ? XK_BackSpace : KeySym(c);
            const KeyCode code = XKeysymToKeycode(x_, sym);
            const bool shift = c >= 'A' && c <= 'Z';
            if (shift)
                XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XK_Shift_L), True, CurrentTime);
            // Held across a step of a loaded machine, as a player would.
            XTestFakeKeyEvent(x_, code, True, CurrentTime);
            Settle(100);
            XTestFakeKeyEvent(x_, code, False, CurrentTime);
            if (shift)
                XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XK_Shift_L), False, CurrentTime);
            Settle();
        }
    }
    void Close(Window w)
    {
        XEvent e;
        std::memset(&e, 0, sizeof e);
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(XInternAtom(x_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(x_, w, False, NoEventMask, &e);
        Settle();
    }
    void Settle(int milliseconds = 60)
    {
        XSync(x_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

};

// Buttons of the 480 x 240 dialogs (100 x 40): the message's OK, and the OK
// and Cancel of the text input and login forms.
constexpr int kMessageOkX = 240, kMessageOkY = 210;
constexpr int kFormOkX = 120, kCancelX = 360, kFormButtonY = 200;

TEST_F(DialogProcess, MessagesComeOneAtATimeInCallOrder)
{
    std::string create;
    for (const char* text : {"first", "second", "third"})
        create += DialogPrint(DialogStr(text) + " call.i show_message_async 1\n");
    Start(DialogGame(create + DialogPrint(DialogStr("queued")), Answer("id") + Answer("status")));
    ASSERT_TRUE(WaitForOutput("queued")) << Output();

    Window w = Find("Dialog Game");
    ASSERT_NE(w, 0u) << Output();
    EXPECT_EQ(Pixel(w, 5, 5), 0xE0E0E0u);
    EXPECT_EQ(Pixel(w, kMessageOkX - 40, kMessageOkY), 0xC0C0C0u);
    EXPECT_GT(Ink(w, 20, 25, 60, 20), 0) << "the label";
    // Pressed, moved off and released: still open, the button drawn pressed
    // meanwhile and released again.
    Move(w, kMessageOkX, kMessageOkY);
    Button(true);
    EXPECT_EQ(Pixel(w, kMessageOkX - 40, kMessageOkY), 0xDD4814u);
    Move(w, 20, 20);
    Button(false);
    EXPECT_TRUE(Viewable(w));
    EXPECT_EQ(Output().find("answer"), std::string::npos);
    Click(w, kMessageOkX, kMessageOkY);
    ASSERT_TRUE(WaitForOutput("answer")) << Output();

    // The next one after the first's event; the close message answers 0.
    Window second = Find("Dialog Game");
    ASSERT_NE(second, 0u);
    Close(second);
    Window third = Find("Dialog Game");
    ASSERT_NE(third, 0u);
    Click(third, kMessageOkX, kMessageOkY);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string out = Output();
    process_test::ExpectInOrder(out, {"queued", "answer\n0\n1\n", "Dialog Window closed", "answer\n1\n0\n",
                                      "answer\n2\n1\n"});
    process_test::ExpectNoSanitizerReport(out);
}

TEST_F(DialogProcess, NumbersAndLoginsComeBackAsTyped)
{
    const std::string create = DialogPrint(DialogStr("") + DialogStr("How many?") + " call.i get_integer_async 2\n") +
                               DialogPrint(DialogStr("") + DialogStr("Again?") + " call.i get_integer_async 2\n") +
                               DialogPrint(DialogStr("") + DialogStr("al") + " call.i get_login_async 2\n") +
                               DialogPrint(DialogStr("Qz7pw") + DialogStr("") + " call.i get_login_async 2\n");
    Start(DialogGame(create, Answer("id") + Answer("status") + Answer("result") + Answer("value") +
                                 Answer("username") + Answer("password", "string 1\n call.i md5_string_utf8")));
    Window w = Find("Dialog Game");
    ASSERT_NE(w, 0u) << Output();
    // Backspace on the empty field changes nothing; typing past the field's
    // 48 visible characters scrolls it, so its last character shows.
    Type(w, "\b12.5");
    Click(w, kFormOkX, kFormButtonY);
    ASSERT_TRUE(WaitForOutput("answer")) << Output();
    w = Find("Dialog Game");
    ASSERT_NE(w, 0u);
    Type(w, std::string(50, 'x') + "abc");
    EXPECT_GT(Ink(w, 20 + 4 + 47 * 9, 84, 9, 30), 0) << "the field's last visible place";
    Click(w, kFormOkX, kFormButtonY);

    // Login: a two-letter name (the default, "al") and a password typed into
    // the second field, shown as one star per character.
    w = Find("Login");
    ASSERT_NE(w, 0u) << Output();
    Click(w, 300, 95);
    const std::string password = "Qz7pw";
    Type(w, password);
    const int stars = Ink(w, 114, 82, 9 * 5, 26), onePlace = Ink(w, 114, 82, 9, 26);
    EXPECT_GT(onePlace, 0);
    // (past the caret's line)
    EXPECT_EQ(Ink(w, 114 + 9 * 5 + 2, 82, 7, 26), 0) << "nothing after the fifth star";
    EXPECT_GE(stars, 5 * onePlace - 5);
    Click(w, kFormOkX, kFormButtonY);
    // OK with an empty user name answers as Cancel does.
    ASSERT_TRUE(WaitForOutput("answer\n2\n3\n")) << Output();
    w = Find("Login");
    ASSERT_NE(w, 0u);
    Click(w, kFormOkX, kFormButtonY);
    ASSERT_TRUE(WaitForOutput("answer\n3\n0\n")) << Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const std::string out = Output();
    process_test::ExpectInOrder(out, {"answer\n0\n1\n12.5\n12.50\n", "answer\n1\n1\n" + std::string(50, 'x') + "abc\n0\n",
                                      "answer\n2\n3\n", "answer\n3\n0\nundefined\nundefined\n\n"});
    EXPECT_NE(out.find("al\nc06c24a5e1a1cbb36eab2070496743c3"), std::string::npos) << out;
    EXPECT_EQ(out.find(password), std::string::npos) << "the password never reaches the console";
    process_test::ExpectNoSanitizerReport(out);
}

TEST_F(DialogProcess, GetStringShowsTheTypedTextAndTheErrorBoxAborts)
{
    const std::string create = DialogPrint(DialogStr("K") + DialogStr("Name?") + " call.i get_string 2\n") +
                               " push.d 1\n conv.d.v\n" + DialogStr("broken") + " call.i show_error 2\n popz.v\n";
    Start(DialogGame(create, ""));
    Window w = Find("Dialog Game");
    ASSERT_NE(w, 0u) << Output();
    Type(w, "im");
    // Return does nothing; only OK closes.
    const KeyCode enter = XKeysymToKeycode(x_, XK_Return);
    XTestFakeKeyEvent(x_, enter, True, CurrentTime);
    XTestFakeKeyEvent(x_, enter, False, CurrentTime);
    Settle();
    EXPECT_TRUE(Viewable(w));
    Click(w, kFormOkX, kFormButtonY);
    ASSERT_TRUE(WaitForOutput("Kim\n")) << Output();

    Window error = Find("Code Error...", 800, 640);
    ASSERT_NE(error, 0u) << Output();
    // The report's lines stand whole below the top edge (it opens with a line
    // break, then its rule).
    EXPECT_EQ(Ink(error, 0, 0, 800, 24), 0);
    EXPECT_GT(Ink(error, 20, 24, 400, 40), 0);
    Click(error, 80, 610);
    EXPECT_EQ(WaitForExit(), 1) << Output();
    process_test::ExpectNoSanitizerReport(Output());
}

// The input built-ins in a running game: a key and a click sent with XTest
// reach keyboard_check_pressed and mouse_check_button_pressed;
// keyboard_key_press from the script goes through the same state.
TEST_F(DialogProcess, InputBuiltinsSeeXTestEvents)
{
    const auto when = [](const std::string& test, const std::string& label, const std::string& then) {
        return test + " push.d 1\n set.d.v eq\n bf " + label + "\n" + then + label + ":\n";
    };
    const std::string step =
        when(" push.d 65\n conv.d.v\n call.i keyboard_check_pressed 1\n", "no_key",
             DialogPrint(DialogStr("key A"))) +
        when(" push.d 1\n conv.d.v\n call.i mouse_check_button_pressed 1\n", "no_click",
             DialogPrint(DialogStr("click")) + " push.d 66\n conv.d.v\n call.i keyboard_key_press 1\n popz.v\n") +
        when(" push.d 66\n conv.d.v\n call.i keyboard_check_pressed 1\n", "no_b",
             DialogPrint(DialogStr("key B")) + DialogStr("hold on") + " call.i show_message_async 1\n popz.v\n") +
        when(" call.i os_is_paused 0\n", "running", DialogPrint(DialogStr("paused")));
    const std::string game =
        "header\n version 17\n debug_off 1\n name \"input\"\n display \"Input Game\"\n window 640 480 2\n"
        " rooms 0\nend\n"
        "code step\n" + step + " exit.i\nend\n"
        "object watcher\n event 3 0 step\nend\n"
        "room first\n size 640 480\n speed 60\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
    Start(game);
    ASSERT_TRUE(WaitForOutput("Entering main loop")) << Output();
    Window w = Find("Input Game", 640, 480);
    ASSERT_NE(w, 0u) << Output();
    // Sent again while a loaded machine's runner has not seen it yet.
    for (int i = 0; i < 5 && Output().find("key A\n") == std::string::npos; ++i) {
        Type(w, "A");
        Settle(500);
    }
    ASSERT_TRUE(WaitForOutput("key A\n")) << Output();
    for (int i = 0; i < 5 && Output().find("click\n") == std::string::npos; ++i) {
        Click(w, 100, 100);
        Settle(500);
    }
    ASSERT_TRUE(WaitForOutput("click\n")) << Output();
    ASSERT_TRUE(WaitForOutput("key B\n")) << Output();
    // The dialog the click opened takes the focus: paused for one step.
    ASSERT_TRUE(WaitForOutput("Pause event has been registered for this frame\npaused\n")) << Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string out = Output();
    EXPECT_EQ(out.find("paused\npaused"), std::string::npos) << "paused for one step only";
    process_test::ExpectNoSanitizerReport(out);
}

} // namespace
