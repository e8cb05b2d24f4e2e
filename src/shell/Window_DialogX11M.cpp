// The drawn dialogs on X11 (see Window_Dialog.h). Besides Window_X11M this is
// the one unit that includes X11 headers.
#include "shell/Window_Dialog.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string.h>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "shell/InputQuery.h"
#include "shell/Window_X11M.h"

namespace {

// Add refuses any widget past ten and answers null. The largest builder, the login form, uses six.
constexpr int kMaxWidgets = 10;
// Scroll, visible length and caret position assume a fixed 9-pixel advance, while label widths are
// measured with XTextWidth.
constexpr int kCharWidth = 9;          // every character counts as 9 pixels wide
// The key handler accepts typed bytes only while length plus new bytes stays at or under 1022, so
// a field with its terminator needs at most 1023 bytes.
constexpr int kMaxText = 1022;         // what the key handler lets a field hold
// The one answer buffer is shared by text input (modal and asynchronous) and the login user name
// field.
constexpr size_t kAnswerSize = 8194;   // text input, question, login user name
constexpr size_t kPasswordSize = 1026;
// AsyncLogin copies at most this many bytes of each default, and AnswerLogin cuts the password to
// one less than this.
constexpr int kLoginLimit = 1024;      // each login default, and the joined answer after the name
constexpr unsigned long kBackground = 0xE0E0E0, kButton = 0xC0C0C0, kButtonPressed = 0xDD4814;
constexpr unsigned long kHoverInk = 0x000040, kFocusOutline = 0x000080, kWhite = 0xFFFFFF, kBlack = 0;

enum WidgetKind { kButtonWidget = 0, kFieldWidget = 1, kLabelWidget = 2 };

// One record for all three widget kinds: kind selects how it is drawn and which events touch it.
// value is what Close receives when a button is released over it.
struct Widget {
    int x = 0, y = 0, width = 0, height = 0;
    int kind = kButtonWidget;
    int value = 0;
    char* text = nullptr;  // fields: the buffer typing edits; else the dialog's own copy
    // Index of the first character a field shows. It is recomputed from the cursor after each key.
    int scroll = 0;
    bool hover = false;    // buttons: pointer over it; fields: has the focus
    bool pressed = false;
    // Set whenever a widget's look changes. The next Update repaints only the widgets with this
    // set and then clears it.
    bool dirty = false;
    bool centred = false;
    bool masked = false;
};

// Init tries these in order and stops at the first that loads. XDialog_SetFontNames replaces them.
const char* g_fontNames[2] = {"9x15", "fixed"};
// XDialog_SetCaption never writes the final byte, so the array always stays terminated.
char g_caption[256] = "Made with Kiln";

// One dialog over one X window. Init binds it to the display and loads the font; a builder calls
// Begin, adds widgets and calls Show. X events mark widgets dirty, Update repaints them and blinks
// the caret, and Close unmaps the window and calls the onClose callback with the pressed button's
// value.
class XDialog final : public WindowDialog {
public:
    void Init(void* display, unsigned long window) override;
    void HandleEvent(void* xevent) override;
    // The window keeps asking for draws only while a dialog is open.
    bool NeedsDraw() override { return open_; }
    void Draw() override { Update(); }
    // True from Close until the next Show, except after a modal Show, which clears it again before
    // returning.
    bool HasResult() override { return modalDone_; }
    void Shutdown() override;

    // display_ is set only after a font has loaded, so it doubles as the flag that dialogs are
    // usable.
    bool Enabled() const { return display_ != nullptr; }

    // The builders.
    void ShowMessage(const char* title, const char* text, void (*onClose)(int), bool modal);
    void ShowQuestion(const char* title, const char* text, void (*onClose)(int), bool modal);
    void ShowInput(const char* title, const char* prompt, char* buffer, void (*onClose)(int), bool modal);
    void ShowLogin(char* user, char* password, void (*onClose)(int));
    void ShowError(const char* text, void (*onClose)(int), bool allowIgnore);

    // Public so that the answer callbacks outside the class can read and wipe these buffers.
    char answer[kAnswerSize] = {};
    char password[kPasswordSize] = {};
    // Only one request id is kept, so a new asynchronous dialog replaces the id of any
    // still-pending one.
    int32_t requestId = 0;
    // The value of the last Close. Modal callers read it after Show returns.
    int lastValue = 0;

private:
    // Starts a new dialog: clears the widget list, focus, cursor and caret state, and resizes only
    // when the size changes.
    void Begin(int width, int height);
    // Minimum and maximum size hints equal to the current size.
    void FixSize()
    {
        // Equal minimum and maximum hints ask the window manager to keep the dialog at exactly
        // this size.
        XSizeHints* hints = XAllocSizeHints();
        hints->flags = PMinSize | PMaxSize;
        hints->min_width = hints->max_width = width_;
        hints->min_height = hints->max_height = height_;
        XSetWMNormalHints(display_, window_, hints);
        XFree(hints);
    }
    Widget* Add(int kind, int x, int y, int width, int height, const char* text, int value);
    void AddButton(const char* text, int value, int x, int y) { Add(kButtonWidget, x, y, 100, 40, text, value); }
    Widget* AddLabel(const char* text, int x, int y, bool centred);
    Widget* AddField(char* buffer, int x, int y, int width, int height, bool masked);
    void Show(const char* title, void (*onClose)(int), bool modal);
    void Close(int value);
    void Update();
    void DrawWidget(Widget& w);
    void DrawCaret(bool on);
    void Focus(Widget* field);
    Widget* At(int x, int y);
    // Characters a field shows: (width − 8) / 9. The input field of width 440 shows 48, and a
    // login field of width 350 shows 38.
    int Visible(const Widget& w) const { return std::max(0, (w.width - 8) / kCharWidth); }
    void Ink(unsigned long colour) { XSetForeground(display_, gc_, colour); }

    Display* display_ = nullptr;
    Window window_ = 0;
    GC gc_ = nullptr;
    XFontStruct* font_ = nullptr;
    Atom wmDelete_ = 0;
    Widget widgets_[kMaxWidgets];
    std::string texts_[kMaxWidgets];
    int widgetCount_ = 0;
    void (*onClose_)(int) = nullptr;
    // The field that receives keys. cursor_ is a byte index into that field's text.
    Widget* focus_ = nullptr;
    int cursor_ = 0;
    bool caretOn_ = false;
    // Counts Update calls down to the next caret toggle, which comes every 15 calls.
    int blinkCounter_ = 0;
    // Whether the dialog window holds keyboard focus, tracked from FocusIn and FocusOut.
    bool hasFocus_ = false;
    bool open_ = false;
    bool modalDone_ = false;
    int width_ = 0, height_ = 0;
};

XDialog g_dialog;

// Shutdown runs first, so a second Init frees the previous GC and font. If no font loads, display_
// stays null and every builder and event handler becomes a no-op.
void XDialog::Init(void* display, unsigned long window)
{
    Shutdown();
    auto* d = static_cast<Display*>(display);
    window_ = window;
    for (const char* name : g_fontNames) {
        font_ = XLoadQueryFont(d, name);
        if (font_ != nullptr)
            break;
    }
    if (font_ == nullptr) {
        g_pConsole->Output("Failed to load debug font: dialogs disabled\n");
        return;
    }
    // The display is kept only here, after a font has loaded, which is what Enabled tests.
    display_ = d;
    width_ = 480;
    height_ = 240;
    FixSize();
    XSetWindowBackground(d, window_, kBackground);
    XGCValues values;
    values.font = font_->fid;
    values.foreground = BlackPixel(d, DefaultScreen(d));
    values.fill_style = FillSolid;
    // The GC carries the loaded font, so every XDrawString and XTextWidth in this unit use the
    // same face.
    gc_ = XCreateGC(d, window_, GCFont | GCForeground | GCFillStyle, &values);
    XClearWindow(d, window_);
    // The atom compared against ClientMessage events to recognise the window manager's close
    // request.
    wmDelete_ = XInternAtom(d, "WM_DELETE_WINDOW", False);
    open_ = false;
    focus_ = nullptr;
    // Publishes this dialog to the window's hook table. Shutdown removes it only while it still
    // points here.
    g_X11DialogHooks.system = this;
}

void XDialog::Shutdown()
{
    // X resources are freed only when a display was bound, because a failed Init leaves none to
    // free.
    if (display_ != nullptr) {
        if (gc_ != nullptr)
            XFreeGC(display_, gc_);
        if (font_ != nullptr)
            XFreeFont(display_, font_);
    }
    if (g_X11DialogHooks.system == this)
        g_X11DialogHooks.system = nullptr;
    display_ = nullptr;
    gc_ = nullptr;
    font_ = nullptr;
    open_ = false;
    modalDone_ = false;
    focus_ = nullptr;
    widgetCount_ = 0;
}

void XDialog::Begin(int width, int height)
{
    widgetCount_ = 0;
    cursor_ = 0;
    focus_ = nullptr;
    caretOn_ = false;
    // The window is resized only on change. An error box (800×640) resizes it, and the next
    // 480×240 dialog resizes it back.
    if (width != width_ || height != height_) {
        width_ = width;
        height_ = height;
        FixSize();
        XResizeWindow(display_, window_, unsigned(width), unsigned(height));
    }
}

Widget* XDialog::Add(int kind, int x, int y, int width, int height, const char* text, int value)
{
    if (widgetCount_ == kMaxWidgets)
        return nullptr;
    const int i = widgetCount_++;
    Widget& w = widgets_[i];
    w = Widget{};
    w.kind = kind;
    w.x = x;
    w.y = y;
    w.width = width;
    w.height = height;
    w.value = value;
    w.dirty = true;
    // Fields keep the caller's buffer instead, so typing edits the caller's text in place.
    if (kind != kFieldWidget) {
        texts_[i] = text != nullptr ? text : "";
        w.text = texts_[i].data();
    }
    return &w;
}

Widget* XDialog::AddLabel(const char* text, int x, int y, bool centred)
{
    // The width is of the whole unwrapped text and the height is one ascent. DrawWidget uses this
    // width only to centre a single line.
    const int width = text != nullptr ? XTextWidth(font_, text, int(std::strlen(text))) : 0;
    Widget* w = Add(kLabelWidget, x, y, width, font_->ascent, text, 0);
    if (w != nullptr)
        w->centred = centred;
    return w;
}

Widget* XDialog::AddField(char* buffer, int x, int y, int width, int height, bool masked)
{
    Widget* w = Add(kFieldWidget, x, y, width, height, nullptr, 0);
    if (w == nullptr)
        return nullptr;
    w->text = buffer;
    w->masked = masked;
    // Scrolls so that the end of the default text is visible: 60 characters in a 48-character
    // field give scroll 12.
    w->scroll = std::max(0, int(std::strlen(buffer)) - Visible(*w));
    return w;
}

void XDialog::Show(const char* title, void (*onClose)(int), bool modal)
{
    onClose_ = onClose;
    // The Xlib call takes a char** list, hence the cast. A null title falls back to the default
    // caption.
    char* name = const_cast<char*>(title != nullptr ? title : g_caption);
    XTextProperty property;
    if (XStringListToTextProperty(&name, 1, &property) != 0) {
        XSetWMName(display_, window_, &property);
        XFree(property.value);
    }
    XMapRaised(display_, window_);
    // Clearing with exposures on makes the server send an Expose event, and the Expose handler
    // then paints every widget.
    XClearArea(display_, window_, 0, 0, 0, 0, True);
    open_ = true;
    modalDone_ = false;
    if (!modal)
        return;
    // A modal dialog pumps events here until Close clears open_ or PumpDialogEvents answers false.
    while (open_ && PumpDialogEvents()) {
    }
    // Cleared so that HasResult does not report a modal dialog's closing, which the caller reads
    // from lastValue instead.
    modalDone_ = false;
}

// State is updated before the callback runs, so a callback that shows another dialog is not undone
// by this Close.
void XDialog::Close(int value)
{
    open_ = false;
    modalDone_ = true;
    lastValue = value;
    focus_ = nullptr;
    XUnmapWindow(display_, window_);
    XFlush(display_);
    if (onClose_ != nullptr)
        onClose_(value);
}

void XDialog::ShowMessage(const char* title, const char* text, void (*onClose)(int), bool modal)
{
    if (!Enabled())
        return;
    Begin(480, 240);
    AddLabel(text, 20, 40, false);
    // One OK button, value 1, centred: 480/2 − 50 = 190 for a 100-pixel button.
    AddButton("OK", 1, width_ / 2 - 50, height_ - 50);
    Show(title, onClose, modal);
}

void XDialog::ShowQuestion(const char* title, const char* text, void (*onClose)(int), bool modal)
{
    if (!Enabled())
        return;
    Begin(480, 240);
    AddLabel(text, 20, 40, true);
    // YES (1) sits at 120 − 50 = 70 and NO (0) at 360 − 50 = 310, both 180 pixels down.
    AddButton("YES", 1, int(width_ * 0.25) - 50, height_ - 60);
    AddButton("NO", 0, int(width_ * 0.75) - 50, height_ - 60);
    Show(title, onClose, modal);
}

void XDialog::ShowInput(const char* title, const char* prompt, char* buffer, void (*onClose)(int), bool modal)
{
    if (!Enabled())
        return;
    Begin(480, 240);
    // The prompt's baseline is at 60, just above the field's top edge at 84.
    AddLabel(prompt, 20, int(height_ * 0.25), false);
    Widget* field = AddField(buffer, 20, int(height_ * 0.35), width_ - 40, 30, false);
    AddButton("OK", 1, int(width_ * 0.25) - 50, height_ - 60);
    AddButton("Cancel", 0, int(width_ * 0.75) - 50, height_ - 60);
    Focus(field);
    Show(title, onClose, modal);
}

// Always non-modal. The label baselines at 60 and 100 fall inside the 30-pixel fields whose tops
// are at 40 and 80.
void XDialog::ShowLogin(char* user, char* pass, void (*onClose)(int))
{
    if (!Enabled())
        return;
    Begin(480, 240);
    AddLabel("Username", 20, 60, false);
    AddLabel("Password", 20, 100, false);
    Widget* name = AddField(user, 110, 40, width_ - 130, 30, false);
    AddField(pass, 110, 80, width_ - 130, 30, true);
    AddButton("OK", 1, int(width_ * 0.25) - 50, height_ - 60);
    AddButton("Cancel", 0, int(width_ * 0.75) - 50, height_ - 60);
    Focus(name);
    Show("Login", onClose, false);
}

// Always modal and larger than the other dialogs. Abort closes with 1, and Ignore (only when
// allowed) closes with 0.
void XDialog::ShowError(const char* text, void (*onClose)(int), bool allowIgnore)
{
    if (!Enabled())
        return;
    Begin(800, 640);
    // The first baseline at 40, as in the other dialogs, so the first line
    // shows whole.
    AddLabel(text, 20, 40, false);
    AddButton("Abort", 1, 30, height_ - 50);
    if (allowIgnore)
        AddButton("Ignore", 0, 150, height_ - 50);
    Show("Code Error...", onClose, true);
}

void XDialog::Focus(Widget* field)
{
    // A null field (a full widget list) or the field already focused changes nothing.
    if (field == nullptr || field == focus_)
        return;
    if (focus_ != nullptr) {
        focus_->hover = false;
        focus_->dirty = true;
    }
    // The caret is erased from the old field before focus moves, because DrawCaret draws at the
    // focused field's position.
    if (caretOn_)
        DrawCaret(false);
    caretOn_ = false;
    focus_ = field;
    // Focus puts the cursor at the end of the text.
    cursor_ = int(std::strlen(field->text));
    field->hover = true;
    field->dirty = true;
}

Widget* XDialog::At(int x, int y)
{
    for (int i = 0; i < widgetCount_; ++i) {
        Widget& w = widgets_[i];
        // Edges are inclusive and the first widget in list order wins where rectangles touch.
        if (x >= w.x && x <= w.x + w.width && y >= w.y && y <= w.y + w.height)
            return &w;
    }
    return nullptr;
}

void XDialog::HandleEvent(void* xevent)
{
    if (!Enabled())
        return;
    XEvent& event = *static_cast<XEvent*>(xevent);
    switch (event.type) {
    case KeyPress: {
        // Keys matter only while a dialog is open with a focused field; otherwise they are
        // dropped.
        if (!open_ || focus_ == nullptr)
            break;
        char produced[10];
        KeySym keysym = 0;
        const int n = XLookupString(&event.xkey, produced, sizeof produced, &keysym, nullptr);
        char* text = focus_->text;
        const int length = int(std::strlen(text));
        // Printable ASCII keysyms and the keypad keysym range append the bytes XLookupString
        // produced to the end of the text.
        if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xFF80 && keysym <= 0xFFB9)) {
            // Input that would pass kMaxText is dropped whole, not cut.
            if (n > 0 && length + n <= kMaxText) {
                std::memcpy(text + length, produced, size_t(n));
                text[length + n] = 0;
                cursor_ += n;
            }
        } else if ((keysym == XK_BackSpace || keysym == XK_Delete) && length > 0) {
            text[length - 1] = 0;
            cursor_ = std::max(0, cursor_ - 1);
        }
        cursor_ = std::min(cursor_, int(std::strlen(text)));
        // Keeps the caret in view: cursor 50 in a 48-character field gives scroll 2.
        focus_->scroll = std::max(0, cursor_ - Visible(*focus_));
        focus_->dirty = true;
        break;
    }
    case ButtonPress: {
        Widget* w = open_ ? At(event.xbutton.x, event.xbutton.y) : nullptr;
        if (w == nullptr)
            break;
        // Pressing a field focuses it and pressing a button only arms it. Labels ignore clicks.
        if (w->kind == kFieldWidget)
            Focus(w);
        else if (w->kind == kButtonWidget) {
            w->pressed = true;
            w->dirty = true;
        }
        break;
    }
    case ButtonRelease: {
        Widget* w = open_ ? At(event.xbutton.x, event.xbutton.y) : nullptr;
        // Only a button armed by a press and released over itself closes the dialog with its
        // value.
        if (w != nullptr && w->kind == kButtonWidget && w->pressed) {
            w->pressed = false;
            w->dirty = true;
            Close(w->value);
        }
        break;
    }
    case MotionNotify:
        for (int i = 0; i < widgetCount_; ++i) {
            Widget& w = widgets_[i];
            if (w.kind != kButtonWidget)
                continue;
            const bool inside = event.xmotion.x >= w.x && event.xmotion.x <= w.x + w.width &&
                                event.xmotion.y >= w.y && event.xmotion.y <= w.y + w.height;
            if (inside != w.hover) {
                w.hover = inside;
                w.dirty = true;
            }
            // Leaving a pressed button disarms it, so dragging off before release cancels the
            // click.
            if (!inside && w.pressed) {
                w.pressed = false;
                w.dirty = true;
            }
        }
        break;
    case FocusIn:
    case FocusOut:
        // The focused field's outline follows the window's keyboard focus, and Update runs at once
        // so the caret stops or starts.
        hasFocus_ = event.type == FocusIn;
        if (focus_ != nullptr) {
            focus_->hover = hasFocus_;
            focus_->dirty = true;
        }
        Update();
        break;
    case Expose:
        // A count of 0 marks the last Expose of a series, so the whole dialog is repainted once.
        if (event.xexpose.count == 0 && open_) {
            XClearWindow(display_, window_);
            for (int i = 0; i < widgetCount_; ++i)
                DrawWidget(widgets_[i]);
            if (caretOn_)
                DrawCaret(true);
        }
        break;
    case MapNotify:
        // Takes keyboard focus as soon as the dialog is mapped, so typing reaches the field.
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        break;
    case ClientMessage:
        // The window manager's close request answers 0, the same as NO or Cancel.
        if (Atom(event.xclient.data.l[0]) == wmDelete_ && open_) {
            g_pConsole->Output("Dialog Window closed\n");
            Close(0);
        }
        break;
    default:
        break;
    }
}

void XDialog::DrawCaret(bool on)
{
    if (focus_ == nullptr)
        return;
    // The caret x comes from the character index: field x 20, cursor 5, scroll 0 gives 20 + 45 + 4
    // = 69. Drawing white erases it.
    const int x = focus_->x + (cursor_ - focus_->scroll) * kCharWidth + 4;
    Ink(on ? kBlack : kWhite);
    XDrawLine(display_, window_, gc_, x, focus_->y + 2, x, focus_->y + 27);
}

void XDialog::Update()
{
    if (!Enabled() || !open_)
        return;
    bool caret = caretOn_;
    if (hasFocus_ && focus_ != nullptr) {
        // The caret blinks only while the window has focus and a field is focused. Otherwise it is
        // turned off.
        if (--blinkCounter_ <= 0) {
            blinkCounter_ = 15;
            caret = !caretOn_;
        }
    } else {
        caret = false;
    }
    bool redraw = false;
    for (int i = 0; i < widgetCount_; ++i) {
        if (widgets_[i].dirty) {
            DrawWidget(widgets_[i]);
            widgets_[i].dirty = false;
            redraw = true;
        }
    }
    // A redrawn field has lost its caret line.
    if (caret != caretOn_ || (redraw && caret)) {
        caretOn_ = caret;
        DrawCaret(caret);
    }
    XFlush(display_);
}

void XDialog::DrawWidget(Widget& w)
{
    switch (w.kind) {
    case kButtonWidget: {
        Ink(w.pressed ? kButtonPressed : kButton);
        XFillRectangle(display_, window_, gc_, w.x, w.y, unsigned(w.width), unsigned(w.height));
        Ink(w.hover ? kHoverInk : kBlack);
        XDrawRectangle(display_, window_, gc_, w.x, w.y, unsigned(w.width - 1), unsigned(w.height - 1));
        const int n = int(std::strlen(w.text));
        const int textWidth = XTextWidth(font_, w.text, n);
        // Text is centred on the button: x + (width − textWidth) / 2, with the baseline at y +
        // (height + ascent) / 2.
        XDrawString(display_, window_, gc_, w.x + (w.width - textWidth) / 2, w.y + (w.height + font_->ascent) / 2,
                    w.text, n);
        break;
    }
    case kFieldWidget: {
        Ink(kWhite);
        XFillRectangle(display_, window_, gc_, w.x, w.y, unsigned(w.width), unsigned(w.height));
        Ink(w.hover ? kFocusOutline : kBlack);
        XDrawRectangle(display_, window_, gc_, w.x, w.y, unsigned(w.width - 1), unsigned(w.height - 1));
        const int length = int(std::strlen(w.text));
        const int from = std::min(w.scroll, length);
        const int n = std::min(Visible(w), length - from);
        const int baseline = w.y + (w.height + font_->ascent) / 2;
        Ink(kBlack);
        if (w.masked) {
            char stars[512];
            // Stars stand in for the visible characters, capped at 511 by the local buffer.
            const int m = std::min(n, 511);
            std::memset(stars, '*', size_t(m));
            XDrawString(display_, window_, gc_, w.x + 4, baseline, stars, m);
        } else {
            XDrawString(display_, window_, gc_, w.x + 4, baseline, w.text + from, n);
        }
        break;
    }
    case kLabelWidget: {
        Ink(kBlack);
        // A centred label wraps to the dialog width less 40. Otherwise it wraps from its x to 20
        // pixels from the right edge: 480 − 40 = 440 gives 48 characters.
        const int linePixels = w.centred ? width_ - 40 : width_ - (w.x + 20);
        const std::vector<std::string> lines = XDialog_WrapLabel(w.text, linePixels);
        const int step = font_->ascent + font_->descent;
        int y = w.y;
        for (const std::string& line : lines) {
            int x = w.x;
            if (w.centred)
                x = lines.size() == 1 ? std::max(20, width_ / 2 - w.width / 2)
                                      : (width_ - int(line.size()) * kCharWidth) / 2;
            XDrawString(display_, window_, gc_, x, y, line.data(), int(line.size()));
            y += step;
        }
        break;
    }
    default:
        break;
    }
}

// ---- the answers -------------------------------------------------------------------------------

// Modal dialogs: the closing value is all the caller needs.
void Answered(int) {}

void AnswerInput(int value)
{
    // Cancel empties the answer, so the request gets status 0 and an empty text.
    if (value == 0)
        g_dialog.answer[0] = 0;
    InputQuery_Complete(g_dialog.requestId, value != 0 ? 1 : 0, g_dialog.answer);
}

void AnswerQuestion(int value)
{
    // YES reports status 1 with "1"; NO or closing reports status 0 with an empty text.
    InputQuery_Complete(g_dialog.requestId, value != 0 ? 1 : 0, value != 0 ? "1" : "");
}

void AnswerMessage(int value)
{
    InputQuery_Complete(g_dialog.requestId, value != 0 ? 1 : 0, value != 0 ? "OK" : "");
}

void AnswerLogin(int value)
{
    char* name = g_dialog.answer;
    char* pass = g_dialog.password;
    // OK with an empty user name answers as Cancel does.
    if (value == 1 && name[0] != 0) {
        const size_t nameLength = std::strlen(name);
        // The password is cut so that everything after the name stays
        // within the limit.
        const size_t passLength = std::min(std::strlen(pass), size_t(kLoginLimit - 1));
        const size_t total = nameLength + 1 + passLength;
        auto* joined = static_cast<char*>(KILN_ALLOC(total + 1, false));
        std::memcpy(joined, name, nameLength);
        joined[nameLength] = '#';
        std::memcpy(joined + nameLength + 1, pass, passLength);
        joined[total] = 0;
        InputQuery_CompleteLogin(g_dialog.requestId, int32_t(nameLength), joined);
        // The joined copy is wiped before it is freed, and both buffers are wiped below whatever
        // the outcome.
        explicit_bzero(joined, total);
        KILN_FREE(joined);
    } else {
        InputQuery_CompleteLogin(g_dialog.requestId, 0, "");
    }
    explicit_bzero(g_dialog.answer, sizeof g_dialog.answer);
    explicit_bzero(g_dialog.password, sizeof g_dialog.password);
}

// Zero-fills the buffer, then copies at most size − 2 bytes, so the last two bytes stay zero. A
// null text leaves it empty.
void CopyInto(char* buffer, size_t size, const char* text)
{
    std::memset(buffer, 0, size);
    if (text != nullptr)
        std::strncpy(buffer, text, size - 2);
}

void AsyncInput(int32_t id, const char* title, const char* prompt, const char* defaultText)
{
    g_dialog.requestId = id;
    CopyInto(g_dialog.answer, sizeof g_dialog.answer, defaultText);
    // The shared answer buffer is the field's buffer, so typing edits it directly and AnswerInput
    // reports it.
    g_dialog.ShowInput(title, prompt != nullptr ? prompt : "", g_dialog.answer, AnswerInput, false);
}

void AsyncQuestion(int32_t id, const char* title, const char* text)
{
    g_dialog.requestId = id;
    g_dialog.ShowQuestion(title, text != nullptr ? text : "", AnswerQuestion, false);
}

void AsyncMessage(int32_t id, const char* title, const char* text)
{
    g_dialog.requestId = id;
    g_dialog.ShowMessage(title, text != nullptr ? text : "", AnswerMessage, false);
}

void AsyncLogin(int32_t id, const char* user, const char* pass)
{
    g_dialog.requestId = id;
    std::memset(g_dialog.answer, 0, sizeof g_dialog.answer);
    std::memset(g_dialog.password, 0, sizeof g_dialog.password);
    // At most 1024 bytes are copied into the zeroed buffers of 8194 and 1026 bytes, so each stays
    // terminated.
    if (user != nullptr)
        std::strncpy(g_dialog.answer, user, kLoginLimit);
    if (pass != nullptr)
        std::strncpy(g_dialog.password, pass, kLoginLimit);
    g_dialog.ShowLogin(g_dialog.answer, g_dialog.password, AnswerLogin);
}

// The console's boxes.
const char* Caption() { return g_caption; }

void MessageBox(void*, const char* caption, const char* text, DialogCallback callback, int)
{
    // An empty or null caption falls back to the default caption. The message box is always modal
    // and its last argument is ignored.
    g_dialog.ShowMessage(caption != nullptr && caption[0] != 0 ? caption : g_caption, text != nullptr ? text : "",
                         callback != nullptr ? callback : Answered, true);
}

void ErrorBox(void*, const char* text, DialogCallback callback, bool abortable)
{
    g_dialog.ShowError(text != nullptr ? text : "", callback != nullptr ? callback : Answered, abortable);
}

} // namespace

void XDialog_Install()
{
    // Hands the dialog to the window and fills the console's and InputQuery's entry points. The
    // dialog becomes usable only once its Init runs.
    Window_SetDialog(&g_dialog);
    g_X11DialogHooks.caption = Caption;
    g_X11DialogHooks.messageBox = MessageBox;
    g_X11DialogHooks.errorBox = ErrorBox;
    g_InputQueryHooks.showInput = AsyncInput;
    g_InputQueryHooks.showQuestion = AsyncQuestion;
    g_InputQueryHooks.showMessage = AsyncMessage;
    g_InputQueryHooks.showLogin = AsyncLogin;
}

void XDialog_SetCaption(const char* caption)
{
    // A null or empty caption restores the default. The final byte is never written, so the text
    // stays terminated.
    std::strncpy(g_caption, caption != nullptr && caption[0] != 0 ? caption : "Made with Kiln", sizeof g_caption - 1);
}

const char* XDialog_Caption() { return g_caption; }

bool XDialog_Enabled() { return g_dialog.Enabled(); }

char* ShowGetStringDialog(const char* title, const char* prompt, const char* defaultText, bool* ok)
{
    // When dialogs are disabled ShowInput returns at once, so the copy is of the default text and
    // ok comes from the previous lastValue.
    CopyInto(g_dialog.answer, sizeof g_dialog.answer, defaultText);
    g_dialog.ShowInput(title, prompt != nullptr ? prompt : "", g_dialog.answer, Answered, true);
    const size_t n = std::strlen(g_dialog.answer);
    // The caller owns the new copy and frees it with KILN_FREE.
    auto* copy = static_cast<char*>(KILN_ALLOC(n + 1, false));
    std::memcpy(copy, g_dialog.answer, n + 1);
    if (ok != nullptr)
        *ok = g_dialog.lastValue != 0;
    return copy;
}

int ShowQuestionDialog(const char* title, const char* text)
{
    // Answers lastValue, which is 1 only when YES closed the dialog.
    g_dialog.ShowQuestion(title, text != nullptr ? text : "", Answered, true);
    return g_dialog.lastValue;
}

std::vector<std::string> XDialog_WrapLabel(const char* text, int linePixels)
{
    std::vector<std::string> lines;
    if (text == nullptr)
        return lines;
    // Characters per line, at least one: 440 pixels gives 48.
    const int perLine = std::max(1, linePixels / kCharWidth);
    const size_t length = std::strlen(text);
    // Text that fits on one line with no carriage return or line feed is returned whole.
    if (length <= size_t(perLine) && std::strpbrk(text, "\r\n") == nullptr) {
        lines.emplace_back(text);
        return lines;
    }
    size_t at = 0;
    while (at < length) {
        size_t end = at;
        while (end < length && end - at < size_t(perLine) && text[end] != '\r' && text[end] != '\n')
            ++end;
        size_t next = end;
        if (end < length && (text[end] == '\r' || text[end] == '\n')) {
            // A run of carriage returns and line feeds ends one line, so "a\n\nb" gives two lines,
            // not three.
            while (next < length && (text[next] == '\r' || text[next] == '\n'))
                ++next;
        } else if (end < length) {
            // A full line: cut after its last blank, comma or full stop.
            for (size_t k = end; k > at; --k) {
                const char c = text[k - 1];
                if (c == ' ' || c == ',' || c == '.') {
                    end = next = k;
                    break;
                }
            }
        }
        lines.emplace_back(text + at, end - at);
        at = next;
    }
    return lines;
}

void XDialog_SetFontNames(const char* first, const char* second)
{
    // A null name restores the corresponding default font.
    g_fontNames[0] = first != nullptr ? first : "9x15";
    g_fontNames[1] = second != nullptr ? second : "fixed";
}
