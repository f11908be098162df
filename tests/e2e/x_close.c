/* Asks the top-level window with a given title to close, the way a window manager does: a
 * WM_DELETE_WINDOW client message. Usage: x-close <title>; exits 1 when no such window exists. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

#include "x_find.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: x-close <title>\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "x-close: cannot open the display\n");
    return 2;
  }
  Window w = find_window(d, DefaultRootWindow(d), argv[1], 2);
  if (!w) {
    fprintf(stderr, "x-close: no window titled %s\n", argv[1]);
    XCloseDisplay(d);
    return 1;
  }
  XEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
