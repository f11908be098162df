/* Drags files onto the top-level window with a given title, as a file manager does over XDND:
 * enter with a "text/uri-list" offer, two pointer moves, then a drop (or a leave), answering the
 * window's request for the list. Usage: x-drag <title> drop|leave <uri>...
 * Exits 0 when the window accepted the offer and, for a drop, reported it finished. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "x_find.h"

static Display* d;
static Window src;
static Atom a_aware, a_enter, a_position, a_status, a_drop, a_leave, a_finished, a_selection,
    a_copy, a_urilist;
static char uris[8192];
static int accepted = -1, finished = 0;

static long now_ms(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return tv.tv_sec * 1000L + tv.tv_usec / 1000;
}

static void send(Window target, Atom type, long l1, long l2, long l3, long l4) {
  XEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = target;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)src;
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XSendEvent(d, target, False, NoEventMask, &ev);
  XFlush(d);
}

/* Serves the window's requests for the list and notes its answers for `ms` milliseconds. */
static void pump(long ms) {
  long end = now_ms() + ms;
  while (now_ms() < end) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == SelectionRequest) {
        XSelectionRequestEvent* r = &ev.xselectionrequest;
        XEvent reply;
        memset(&reply, 0, sizeof reply);
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r->requestor;
        reply.xselection.selection = r->selection;
        reply.xselection.target = r->target;
        reply.xselection.time = r->time;
        reply.xselection.property = None;
        if (r->target == a_urilist) {
          XChangeProperty(d, r->requestor, r->property, a_urilist, 8, PropModeReplace,
                          (unsigned char*)uris, (int)strlen(uris));
          reply.xselection.property = r->property;
        }
        XSendEvent(d, r->requestor, False, NoEventMask, &reply);
        XFlush(d);
      } else if (ev.type == ClientMessage && ev.xclient.message_type == a_status) {
        accepted = (int)(ev.xclient.data.l[1] & 1);
      } else if (ev.type == ClientMessage && ev.xclient.message_type == a_finished) {
        finished = 1;
      }
    }
    struct timeval tv = {0, 5000};
    select(0, NULL, NULL, NULL, &tv);
  }
}

int main(int argc, char** argv) {
  if (argc < 4 || (strcmp(argv[2], "drop") && strcmp(argv[2], "leave"))) {
    fprintf(stderr, "usage: x-drag <title> drop|leave <uri>...\n");
    return 2;
  }
  for (int i = 3; i < argc; i++) {
    strncat(uris, argv[i], sizeof uris - strlen(uris) - 3);
    strcat(uris, "\r\n");
  }
  d = XOpenDisplay(NULL);
  if (!d) return 2;
  a_aware = XInternAtom(d, "XdndAware", False);
  a_enter = XInternAtom(d, "XdndEnter", False);
  a_position = XInternAtom(d, "XdndPosition", False);
  a_status = XInternAtom(d, "XdndStatus", False);
  a_drop = XInternAtom(d, "XdndDrop", False);
  a_leave = XInternAtom(d, "XdndLeave", False);
  a_finished = XInternAtom(d, "XdndFinished", False);
  a_selection = XInternAtom(d, "XdndSelection", False);
  a_copy = XInternAtom(d, "XdndActionCopy", False);
  a_urilist = XInternAtom(d, "text/uri-list", False);

  Window target = find_window(d, DefaultRootWindow(d), argv[1], 2);
  if (!target) {
    fprintf(stderr, "x-drag: no window titled %s\n", argv[1]);
    return 1;
  }
  src = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, a_selection, src, CurrentTime);

  int x0 = 0, y0 = 0;
  Window child;
  XTranslateCoordinates(d, target, DefaultRootWindow(d), 0, 0, &x0, &y0, &child);

  send(target, a_enter, 5L << 24, (long)a_urilist, 0, 0);
  pump(100);
  send(target, a_position, 0, ((long)(x0 + 200) << 16) | (y0 + 150), CurrentTime, (long)a_copy);
  pump(400);
  send(target, a_position, 0, ((long)(x0 + 300) << 16) | (y0 + 250), CurrentTime, (long)a_copy);
  pump(300);
  if (!strcmp(argv[2], "drop")) {
    send(target, a_drop, 0, CurrentTime, 0, 0);
    pump(1000);
  } else {
    send(target, a_leave, 0, 0, 0, 0);
    pump(300);
  }
  printf("accepted=%d finished=%d\n", accepted, finished);
  XCloseDisplay(d);
  return accepted == 1 && (finished || strcmp(argv[2], "drop")) ? 0 : 1;
}
