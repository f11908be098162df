// A small WebDriver client over Node's fetch, enough for the journeys: sessions of the real
// program, scripts in the page, navigation, window rectangles and screenshots.
export class WebDriverError extends Error {}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  static async start(base, binary, args = []) {
    const body = { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } } };
    let res;
    try {
      res = await request(base, "POST", "/session", body);
    } catch (e) {
      // The driver's socket can refuse a connection for a moment on a busy machine; the request
      // never reached it, so asking once more is safe.
      if (!(e instanceof TypeError)) throw e;
      await new Promise((r) => setTimeout(r, 1000));
      res = await request(base, "POST", "/session", body);
    }
    return new Session(base, res.sessionId);
  }

  cmd(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  // Runs `fn` (a function or its source text) in the page with `args`; an async function is
  // awaited there.
  execute(fn, ...args) {
    const body = typeof fn === "function" ? `return (${fn}).apply(null, arguments);` : fn;
    return this.cmd("POST", "/execute/sync", { script: body, args });
  }

  navigate(url) {
    return this.cmd("POST", "/url", { url });
  }
  refresh() {
    return this.cmd("POST", "/refresh", {});
  }
  windowRect() {
    return this.cmd("GET", "/window/rect");
  }
  setWindowRect(rect) {
    return this.cmd("POST", "/window/rect", rect);
  }
  async screenshot() {
    return Buffer.from(await this.cmd("GET", "/screenshot"), "base64");
  }
  close() {
    return this.cmd("DELETE", "");
  }

  // ---- Input as a user gives it: keys and the pointer, through WebDriver actions ----

  // Presses keys one after another; each entry is a key ("a", "Enter") or a combination
  // ("Control+p", "Control+Shift+z"); modifiers are held for the combination only.
  async keys(...combos) {
    const actions = [];
    for (const combo of combos) {
      const parts = combo.length > 1 && combo.includes("+") ? combo.split("+") : [combo];
      const names = parts.map((p) => KEY_NAMES[p] ?? p);
      for (const k of names) actions.push({ type: "keyDown", value: k });
      for (const k of [...names].reverse()) actions.push({ type: "keyUp", value: k });
    }
    await this.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.cmd("DELETE", "/actions");
  }

  // Types text into the focused element.
  async type(text) {
    const actions = [];
    for (const ch of text) actions.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
    await this.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  }

  // The element id of the first match of a CSS selector.
  async find(selector) {
    const el = await this.cmd("POST", "/element", { using: "css selector", value: selector });
    return Object.values(el)[0];
  }

  async click(selector) {
    const id = await this.find(selector);
    await this.cmd("POST", `/element/${id}/click`, {});
  }

  // Presses the left button at (x1, y1) of the viewport, moves to (x2, y2) in steps, releases.
  async drag(x1, y1, x2, y2, steps = 10) {
    const actions = [{ type: "pointerMove", duration: 0, x: Math.round(x1), y: Math.round(y1) }, { type: "pointerDown", button: 0 }];
    for (let i = 1; i <= steps; i++) {
      actions.push({
        type: "pointerMove",
        duration: 16,
        x: Math.round(x1 + ((x2 - x1) * i) / steps),
        y: Math.round(y1 + ((y2 - y1) * i) / steps),
      });
    }
    actions.push({ type: "pointerUp", button: 0 });
    await this.cmd("POST", "/actions", {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }],
    });
    await this.cmd("DELETE", "/actions");
  }

  // Polls `fn` in the page until it answers something truthy.
  async waitFor(fn, { timeout = 10000, interval = 50, what = "condition" } = {}, ...args) {
    const end = Date.now() + timeout;
    let last;
    while (Date.now() < end) {
      last = await this.execute(fn, ...args);
      if (last) return last;
      await new Promise((r) => setTimeout(r, interval));
    }
    throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
  }
}

const KEY_NAMES = {
  Control: "\uE009",
  Shift: "\uE008",
  Alt: "\uE00A",
  Meta: "\uE03D",
  Enter: "\uE007",
  Escape: "\uE00C",
  Tab: "\uE004",
  Space: " ",
  Backspace: "\uE003",
  Delete: "\uE017",
  ArrowLeft: "\uE012",
  ArrowUp: "\uE013",
  ArrowRight: "\uE014",
  ArrowDown: "\uE015",
  Home: "\uE011",
  End: "\uE010",
};

async function request(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json().catch(() => ({}));
  if (!res.ok) {
    const v = json.value ?? {};
    throw new WebDriverError(`${method} ${path}: ${v.error ?? res.status}: ${v.message ?? ""}`);
  }
  return json.value;
}
