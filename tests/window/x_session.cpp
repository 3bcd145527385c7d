/*
 * Keeps one Xlib connection, opened by the constructor and closed by the destructor, and sends
 * each query through it. The caller has to see ok() return true before using the other methods,
 * since they hand the display pointer to Xlib unchecked. A lookup by title, optionally narrowed to
 * one process, yields the window id that the size, minimum size and close calls then take.
 */
#include "window/x_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace corvanta::test {

struct XSession::Impl {
    Display* dpy = nullptr;

    std::string name_of(Window w) {
        Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
        Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string name;
        // The length 1024 counts 32-bit units, so up to 4096 bytes of title are read. A property
        // of a type other than UTF8_STRING comes back with count 0, which leaves the name empty.
        if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            name.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return name;
    }

    long pid_of(Window w) {
        Atom net_pid = XInternAtom(dpy, "_NET_WM_PID", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = -1;
        if (XGetWindowProperty(dpy, w, net_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            // Xlib hands out format 32 items as longs, even where a long has 64 bits, hence the
            // read through unsigned long. Without the property the result stays -1.
            if (count == 1 && format == 32) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        return pid;
    }
};

XSession::XSession() : impl_(std::make_unique<Impl>()) {
    // Windows come and go between a query and the next: a window that is gone (BadWindow) just fails
    // that request instead of ending the test through Xlib's default handler.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    impl_->dpy = XOpenDisplay(nullptr);
}
XSession::~XSession() {
    if (impl_->dpy) XCloseDisplay(impl_->dpy);
}
bool XSession::ok() const { return impl_->dpy != nullptr; }

std::optional<unsigned long> XSession::viewable_window(std::string_view title) { return viewable_window(title, -1); }

std::optional<unsigned long> XSession::viewable_window(std::string_view title, long pid) {
    Display* dpy = impl_->dpy;
    Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned n = 0;
    std::optional<unsigned long> found;
    // Lists the root's direct children only, from the bottom of the stacking order to the top, so
    // among windows that match equally the lowest one is returned.
    if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(dpy, children[i], &attrs) || attrs.map_state != IsViewable) continue;
        // A negative pid switches the process check off. With a real pid, a window that carries no
        // _NET_WM_PID gives -1 and is passed over.
        if (impl_->name_of(children[i]) == title && (pid < 0 || impl_->pid_of(children[i]) == pid)) found = children[i];
    }
    if (children) XFree(children);
    return found;
}

void XSession::size_of(unsigned long w, int& width, int& height) {
    XWindowAttributes attrs;
    XGetWindowAttributes(impl_->dpy, w, &attrs);
    width = attrs.width;
    height = attrs.height;
}

std::optional<std::pair<int, int>> XSession::min_size(unsigned long w) {
    XSizeHints hints{};
    long supplied = 0;
    // A window can have size hints without a minimum, so the PMinSize flag decides whether the two
    // fields mean anything.
    if (!XGetWMNormalHints(impl_->dpy, w, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
    return std::pair<int, int>(hints.min_width, hints.min_height);
}

void XSession::close(unsigned long w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(impl_->dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(impl_->dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // This asks the client to close its window and leaves its connection alone, unlike
    // XDestroyWindow or XKillClient.
    XSendEvent(impl_->dpy, w, False, NoEventMask, &ev);
    // No reply is awaited, so without the flush the event could stay in Xlib's output buffer.
    XFlush(impl_->dpy);
}

}  // namespace corvanta::test
