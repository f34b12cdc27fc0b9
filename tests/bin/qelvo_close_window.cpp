// Closes the top-level windows of one process as a window manager's close
// button does: a WM_DELETE_WINDOW message to each window whose _NET_WM_PID is
// the process. The test's X server has no window manager to do it.
//
//   qelvo_close_window <pid>      (DISPLAY and XAUTHORITY name the server)
//
// Exits 0 once a window was asked to close, 1 when the process has none.
#include <cstdlib>
#include <iostream>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

long window_pid(Display* display, Window window, Atom pid_atom) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && type == XA_CARDINAL && format == 32 && count == 1)
        pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qelvo_close_window <pid>\n";
        return 2;
    }
    const long pid = std::atol(argv[1]);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::cerr << "cannot open the display\n";
        return 2;
    }
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    int closed = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (window_pid(display, children[i], pid_atom) != pid ||
                !XGetWindowAttributes(display, children[i], &attributes) ||
                attributes.map_state != IsViewable)
                continue;
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(delete_window);
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, children[i], False, NoEventMask, &event);
            ++closed;
        }
        if (children) XFree(children);
    }
    XCloseDisplay(display);  // flushes the messages
    return closed > 0 ? 0 : 1;
}
