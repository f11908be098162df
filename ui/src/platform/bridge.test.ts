import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appWindow, Channel, confirm, invoke, listen, onDragDropEvent, open, setTransport } from "./bridge";

// A core that answers from a table and records every call.
function fakeCore(answer: (cmd: string, args: Record<string, unknown>) => string | Promise<string>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const restore = setTransport({
    async post(message: string) {
      const { cmd, args } = JSON.parse(message);
      calls.push({ cmd, args });
      return answer(cmd, args);
    },
  });
  return { calls, restore };
}

const receiver = () => window.__MORVANE_IPC__!;
let restore: () => void = () => {};
afterEach(() => restore());

describe("invoke", () => {
  it("answers the core's JSON or rejects with its error text", async () => {
    const core = fakeCore((cmd) => (cmd === "app_version" ? '1"1.3.5"' : `0Command ${cmd} not found`));
    restore = core.restore;
    await expect(invoke("app_version")).resolves.toBe("1.3.5");
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
    expect(core.calls).toEqual([
      { cmd: "app_version", args: {} },
      { cmd: "nope", args: {} },
    ]);
  });

  it("turns a transport failure into its message text", async () => {
    restore = setTransport({ post: () => Promise.reject(new Error("gone")) });
    await expect(invoke("x")).rejects.toBe("gone");
  });

  it("sends a channel as its reference", async () => {
    const core = fakeCore(() => "1null");
    restore = core.restore;
    const ch = new Channel();
    await invoke("import_audio", { path: "/a.wav", channel: ch, jobId: null });
    expect(core.calls[0].args).toEqual({ path: "/a.wav", channel: `__CHANNEL__:${ch.id}`, jobId: null });
  });
});

describe("Channel", () => {
  it("delivers in the core's order and closes after the end mark", () => {
    const got: unknown[] = [];
    const ch = new Channel<number>((m) => got.push(m));
    const send = (packet: { index: number; message?: unknown; end?: boolean }) =>
      receiver().channel(ch.id, packet);
    send({ index: 1, message: 11 });
    send({ index: 3, end: true });
    expect(got).toEqual([]);
    send({ index: 0, message: 10 });
    expect(got).toEqual([10, 11]);
    expect(ch.closed).toBe(false);
    send({ index: 2, message: 12 });
    expect(got).toEqual([10, 11, 12]);
    expect(ch.closed).toBe(true);
    send({ index: 4, message: 99 });
    expect(got).toEqual([10, 11, 12]);
  });

  it("ignores repeats and keeps going when a handler throws", () => {
    const got: unknown[] = [];
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    const ch = new Channel<number>((m) => {
      got.push(m);
      if (m === 1) throw new Error("boom");
    });
    for (const index of [0, 0, 1, 2]) receiver().channel(ch.id, { index, message: index });
    expect(got).toEqual([0, 1, 2]);
    spy.mockRestore();
  });

  it("gives every channel its own number", () => {
    expect(new Channel().id).not.toBe(new Channel().id);
  });
});

describe("events", () => {
  it("reach every listener until it stops listening", async () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const stopA = await listen<string>("menu", (e) => a.push(e.payload));
    const stopB = await listen<string>("menu", (e) => b.push([e.event, e.payload]));
    receiver().event("menu", "file.open");
    receiver().event("app-update", { busy: true });
    stopA();
    receiver().event("menu", "edit.undo");
    stopB();
    expect(a).toEqual(["file.open"]);
    expect(b).toEqual([
      ["menu", "file.open"],
      ["menu", "edit.undo"],
    ]);
  });

  it("bring drops with their paths", async () => {
    const seen: unknown[] = [];
    const stop = await onDragDropEvent((e) => seen.push(e.payload));
    receiver().event("morvane://drag-drop", { type: "drop", paths: ["/a.wav"], position: { x: 1, y: 2 } });
    stop();
    expect(seen).toEqual([{ type: "drop", paths: ["/a.wav"], position: { x: 1, y: 2 } }]);
  });
});

describe("dialogs", () => {
  it("pass their options to the shell", async () => {
    const core = fakeCore((cmd) => (cmd === "shell:dialog.confirm" ? "1true" : '1["/a.wav","/b.wav"]'));
    restore = core.restore;
    const paths = await open({ multiple: true, filters: [{ name: "Audio", extensions: ["wav"] }] });
    const ok = await confirm("Discard?", { kind: "warning", okLabel: "Discard" });
    expect(paths).toEqual(["/a.wav", "/b.wav"]);
    expect(ok).toBe(true);
    expect(core.calls).toEqual([
      {
        cmd: "shell:dialog.open",
        args: { multiple: true, filters: [{ name: "Audio", extensions: ["wav"] }] },
      },
      { cmd: "shell:dialog.confirm", args: { message: "Discard?", kind: "warning", okLabel: "Discard" } },
    ]);
  });
});

describe("window close request", () => {
  let core: ReturnType<typeof fakeCore>;
  beforeEach(() => {
    core = fakeCore(() => "1null");
    restore = core.restore;
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("destroys the window unless a handler prevents it", async () => {
    let prevent = true;
    const stop = await appWindow.onCloseRequested((e) => {
      if (prevent) e.preventDefault();
    });
    expect(core.calls).toEqual([{ cmd: "shell:window.listen_close", args: { listen: true } }]);
    receiver().event("morvane://close-requested", null);
    await settle();
    expect(core.calls.map((c) => c.cmd)).not.toContain("shell:window.destroy");
    prevent = false;
    receiver().event("morvane://close-requested", null);
    await settle();
    expect(core.calls.at(-1)).toEqual({ cmd: "shell:window.destroy", args: {} });
    stop();
    await settle();
    expect(core.calls.at(-1)).toEqual({ cmd: "shell:window.listen_close", args: { listen: false } });
  });

  it("waits for an asynchronous handler", async () => {
    let release: () => void = () => {};
    const stop = await appWindow.onCloseRequested(
      (e) =>
        new Promise<void>((r) => {
          release = () => {
            e.preventDefault();
            r();
          };
        }),
    );
    receiver().event("morvane://close-requested", null);
    await settle();
    release();
    await settle();
    expect(core.calls.map((c) => c.cmd)).not.toContain("shell:window.destroy");
    stop();
  });
});
