/* The top-level window with a given title, searched by name down to `depth` levels below `w`
 * (a window manager's frame puts the client one level down); 0 when there is none. Of several,
 * the topmost: the window of the journey's own session, not one of an earlier session that is
 * still going away. */
#ifndef MORVANE_TESTS_E2E_X_FIND_H
#define MORVANE_TESTS_E2E_X_FIND_H

#include <X11/Xlib.h>
#include <string.h>

/* Whether the window's UTF-8 title (_NET_WM_NAME, as GTK sets it) is `title`: a title outside
 * ASCII ("Återställ autosparning") reaches WM_NAME in Latin-1 and would never match. */
static int utf8_title_is(Display* d, Window w, const char* title) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = NULL;
  int same = 0;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    same = type == utf8 && strlen(title) == n && memcmp(data, title, n) == 0;
    XFree(data);
  }
  return same;
}

/* Windows come and go while the tree is walked (a web process's windows, a dialog closing):
 * a request about one that has just gone fails with BadWindow, which must not end the helper. */
static int ignore_vanished_window(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

static Window find_window(Display* d, Window w, const char* title, int depth) {
  XSetErrorHandler(ignore_vanished_window);
  char* name = NULL;
  if (XFetchName(d, w, &name) && name) {
    int same = strcmp(name, title) == 0;
    XFree(name);
    if (same) return w;
  }
  if (utf8_title_is(d, w, title)) return w;
  if (depth == 0) return 0;
  Window root, parent, *kids = NULL;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    /* Children come bottom to top in stacking order. */
    for (unsigned i = n; i > 0 && !found; i--) found = find_window(d, kids[i - 1], title, depth - 1);
    if (kids) XFree(kids);
  }
  return found;
}

#endif
