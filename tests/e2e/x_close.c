/* Asks the top-level window with a given title to close, the way a window manager does: a
 * WM_DELETE_WINDOW client message. Usage: x-close [--find] <title>; exits 1 when no such window
 * exists. With --find it only answers whether the window is there. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

#include "x_find.h"

int main(int argc, char** argv) {
  int find_only = argc == 3 && strcmp(argv[1], "--find") == 0;
  if (argc != 2 && !find_only) {
    fprintf(stderr, "usage: x-close [--find] <title>\n");
    return 2;
  }
  const char* title = argv[argc - 1];
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "x-close: cannot open the display\n");
    return 2;
  }
  Window w = find_window(d, DefaultRootWindow(d), title, 2);
  if (!w) {
    if (!find_only) fprintf(stderr, "x-close: no window titled %s\n", title);
    XCloseDisplay(d);
    return 1;
  }
  if (find_only) {
    XCloseDisplay(d);
    return 0;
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
