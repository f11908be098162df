import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MAX_ATTRIBUTES, parseXml, refusedBeforeParsing } from "./xml";
import { flag, name, num } from "./read";
import { ERR_INVALID_SESX, fileUrlPath, importSesx, sessionFile, type SesxImport } from "./importer";
import { hintName, reportView } from "./report";
import { applyProject, type ProjectObject } from "../projectFile";
import { buildEditGraph } from "../../document/editGraph";
import { resetIdCounterForTests, type SourceEntry } from "../../document/model";

// Small sessions written from the format's description: a root `sesx` with a `session` (its
// tracks, groups and markers) and a `files` list.

type Attrs = Record<string, string | number>;
const attrs = (a: Attrs) =>
  Object.entries(a)
    .map(([k, v]) => ` ${k}="${v}"`)
    .join("");

function session(body: string, opts: { rate?: number | null; files?: string; root?: Attrs } = {}): string {
  const rate = opts.rate === undefined ? 48000 : opts.rate;
  const sessionAttrs = rate === null ? ' appVersion="12.0"' : ` sampleRate="${rate}"`;
  return (
    `<?xml version="1.0" encoding="UTF-8"?>\n<sesx${attrs(opts.root ?? { version: "1.9" })}>` +
    `<session${sessionAttrs}>${body}</session>` +
    `<files>${opts.files ?? file("1", "/audio/take.wav")}</files></sesx>`
  );
}

function file(id: string, absolutePath?: string, relativePath?: string): string {
  const a: Attrs = { id };
  if (absolutePath !== undefined) a.absolutePath = absolutePath;
  if (relativePath !== undefined) a.relativePath = relativePath;
  return `<file${attrs(a)}/>`;
}

const tracks = (...inner: string[]) => `<tracks>${inner.join("")}</tracks>`;

function audioTrack(inner = "", a: Attrs = {}, params: Attrs = {}, audio = ""): string {
  return (
    `<audioTrack${attrs(a)}><trackParameters${attrs(params)}/>` +
    `<trackAudioParameters>${audio}</trackAudioParameters>${inner}</audioTrack>`
  );
}

type Param = { name: string; index: number; value?: number | string; keys?: [number, number][] };
function comp(id: string, params: Param[] = [], extra: Attrs = {}): string {
  const ps = params
    .map((p) => {
      const keys = p.keys
        ? `<parameterKeyframes>${p.keys
            .map(([at, v]) => `<parameterKeyframe sampleOffset="${at}" value="${v}"/>`)
            .join("")}</parameterKeyframes>`
        : "";
      const value = p.value === undefined ? "" : `<parameterValue>${p.value}</parameterValue>`;
      return `<parameter name="${p.name}" index="${p.index}">${value}${keys}</parameter>`;
    })
    .join("");
  return `<component${attrs({ id, ...extra })}>${ps}</component>`;
}

function clip(a: Attrs = {}, inner = ""): string {
  const base: Attrs = {
    id: "0",
    fileID: "1",
    startPoint: 0,
    endPoint: 48000,
    sourceInPoint: 0,
    sourceOutPoint: 48000,
  };
  return `<audioClip${attrs({ ...base, ...a })}>${inner}</audioClip>`;
}

const run = (text: string, path = "/sessions/Show.sesx"): SesxImport => importSesx(text, path);
const oneClip = (inner: string, a: Attrs = {}, rate?: number | null) =>
  run(session(tracks(audioTrack(clip(a, inner))), { rate })).project.tracks[0]!.clips[0]!;

describe("XML to maps", () => {
  it("reads attributes, children, repeated children, texts and entities", () => {
    const doc = parseXml(
      `<root a=" 1 " __proto__="p"><one>  text &amp; &lt;more&gt; &quot;q&quot; &apos;s&apos; </one>` +
        `<rep x="1"/><rep>two</rep><rep/><mixed k="v"> beside </mixed><empty/><constructor>c</constructor></root>`,
    );
    expect(doc?.name).toBe("root");
    const root = doc!.root as Record<string, unknown>;
    expect(root.a).toBe("1");
    expect(root.one).toBe(`text & <more> "q" 's'`);
    expect(root.rep).toEqual([{ x: "1" }, "two", ""]);
    expect(root.mixed).toEqual({ k: "v", "#text": "beside" });
    expect(root.empty).toBe("");
    // Member names that are special on ordinary objects stay plain members.
    expect(Object.getPrototypeOf(root)).toBeNull();
    expect(root["__proto__"]).toBe("p");
    expect(root.constructor).toBe("c");
  });

  it("reads names without their namespace prefixes and leaves namespace declarations out", () => {
    const doc = parseXml(
      `<root xmlns="urn:x" xmlns:a="urn:a" a:k="v"><a:name xmlns="urn:y">Intro</a:name></root>`,
    );
    expect(doc?.root).toEqual({ k: "v", name: "Intro" });
  });

  it.each([
    ["broken markup", "<sesx><session></sesx>"],
    ["text that is not XML", "not xml at all"],
    ["an empty text", ""],
    ["an own entity", `<!DOCTYPE sesx [<!ENTITY big "xxxxxxxx">]><sesx>&big;</sesx>`],
    ["an undeclared entity", "<sesx>&nbsp;</sesx>"],
  ])("refuses %s", (_, text) => {
    expect(parseXml(text)).toBeUndefined();
  });
});

// Kept sessions of the fuzz harness: small legitimate ones and hostile ones.
const corpus = import.meta.glob("../../../fuzz/corpus/session/*", {
  query: "?raw",
  import: "default",
  eager: true,
});
const kept = (file: string) => corpus[`../../../fuzz/corpus/session/${file}`] as string;

describe("sessions with declarations", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ["a plain internal subset", "hostile-internal-subset.sesx"],
    ["a comment holding a document type before the real one", "hostile-comment-before-doctype.sesx"],
    ["a > inside a quoted SYSTEM literal", "hostile-system-literal.sesx"],
    ["an entity declared after the root", "hostile-entity-after-root.sesx"],
    ["a nine-level entity bomb", "hostile-entity-bomb.sesx"],
  ])("refuses %s before the XML parser runs", (_, file) => {
    const parse = vi.spyOn(DOMParser.prototype, "parseFromString");
    expect(() => run(kept(file))).toThrow(ERR_INVALID_SESX);
    expect(parse).not.toHaveBeenCalled();
  });

  // What other programs write at the top of a session, with and without a byte order mark.
  const header = (eol: string) =>
    `<?xml version="1.0" encoding="UTF-8" standalone="no" ?>${eol}<!DOCTYPE sesx>${eol}`;
  const manyAttributes = (n: number) => `<sesx${Array.from({ length: n }, (_, i) => ` a${i}=""`).join("")}/>`;

  it.each([
    ["a bare document type", "<!DOCTYPE sesx><sesx/>", false],
    ["the header other programs write", `${header("\n")}<sesx version="1.9"/>`, false],
    ["the header with CRLF line ends", `${header("\r\n")}<sesx version="1.9"/>`, false],
    ["a document type with white space before its end", "<!DOCTYPE\r\n sesx \r\n><sesx/>", false],
    ["a document type after a comment and an instruction", "<!-- x --><?pi y?><!DOCTYPE sesx><sesx/>", false],
    ["two document types", "<!DOCTYPE sesx><!DOCTYPE sesx><sesx/>", true],
    ["a document type after the root element", "<sesx/><!DOCTYPE sesx>", true],
    ["a document type inside the root element", "<sesx><!DOCTYPE sesx></sesx>", true],
    ["a document type with a system id", '<!DOCTYPE sesx SYSTEM "x.dtd"><sesx/>', true],
    ["a document type with a public id", '<!DOCTYPE sesx PUBLIC "-//x" "x.dtd"><sesx/>', true],
    ["a document type with an empty subset", "<!DOCTYPE sesx []><sesx/>", true],
    ["a document type without a name", "<!DOCTYPE><sesx/>", true],
    ["a document type written in lower case", "<!doctype sesx><sesx/>", true],
    ["an entity after a bare document type", '<!DOCTYPE sesx><!ENTITY n "x"><sesx/>', true],
    ["markup left open", "<sesx><!-- never closed", true],
    ["an attribute quote left open", '<sesx a="1>', true],
    ["declaration markup after a closed comment", "<!-- a --><!ELEMENT x ANY><sesx/>", true],
    ["a document type in a comment", "<sesx><!-- <!DOCTYPE x> --></sesx>", false],
    ["a document type in a CDATA section", "<sesx><![CDATA[<!DOCTYPE x [<!ENTITY y 'z'>]>]]></sesx>", false],
    ["a document type in a processing instruction", "<?note <!DOCTYPE x> ?><sesx/>", false],
    ["a > inside an attribute", '<sesx name="a > <!DOCTYPE"/>', false],
    ["text with > in it", "<sesx>a > b</sesx>", false],
    ["an element with the most attributes allowed", manyAttributes(MAX_ATTRIBUTES), false],
    ["an element with one attribute more", manyAttributes(MAX_ATTRIBUTES + 1), true],
    ["an element with 200,000 attributes", manyAttributes(200_000), true],
  ])("scans %s", (_, text, refused) => {
    expect(refusedBeforeParsing(text)).toBe(refused);
  });

  it.each([
    ["a byte order mark and LF", `\uFEFF${header("\n")}`],
    ["a byte order mark and CRLF", `\uFEFF${header("\r\n")}`],
    ["CRLF", header("\r\n")],
  ])("imports a session that begins with the real header, %s", (_, head) => {
    const text = session(tracks(audioTrack(clip())));
    const { project, report } = run(head + text.slice(text.indexOf("\n") + 1));
    expect(report.tracks).toBe(1);
    expect(project.tracks[0]!.clips).toHaveLength(1);
  });

  it.each([
    ["a system id", '<!DOCTYPE sesx SYSTEM "x.dtd">', true],
    ["a public id", '<!DOCTYPE sesx PUBLIC "-//x" "x.dtd">', true],
    ["nothing else", "<!DOCTYPE sesx>", false],
  ])("refuses a document type with %s that reaches the parser all the same", (_, doctype, refused) => {
    // The second guard: a parser that finds a document type where the scanner saw a bare one.
    const parse = DOMParser.prototype.parseFromString;
    const text = `<sesx><session sampleRate="48000"/></sesx>`;
    expect(parseXml(text)).toBeDefined();
    vi.spyOn(DOMParser.prototype, "parseFromString").mockImplementation(function (this: DOMParser) {
      return parse.call(this, `${doctype}${text}`, "application/xml");
    });
    expect(parseXml(text) === undefined).toBe(refused);
  });

  it("reads every attribute of an element in document order", () => {
    const doc = parseXml(manyAttributes(MAX_ATTRIBUTES));
    const root = doc!.root as Record<string, string>;
    expect(Object.keys(root)).toHaveLength(MAX_ATTRIBUTES);
    expect(Object.keys(root).slice(0, 3)).toEqual(["a0", "a1", "a2"]);
  });

  it("imports sessions that only mention declarations in comments, instructions and CDATA", () => {
    const { project, report } = run(kept("seed-full.sesx"));
    expect(project.tracks.map((t) => t.name)).toEqual([
      'Voice <!DOCTYPE x [<!ENTITY y "z">]> & guest',
      "Bed",
    ]);
    expect(project.tracks[0]!.clips.map((c) => c.name)).toEqual(["bed.wav", 'Intro & "more"']);
    expect(report).toMatchObject({ tracks: 2, clips: 3, groups: 1, markers: 1, unsupportedVideo: 1 });
    expect(run(kept("seed-mini.sesx")).report.tracks).toBe(1);
  });
});

describe("readers", () => {
  it.each([
    ["12", 12],
    ["-2.5", -2.5],
    [".5", 0.5],
    ["1e-3", 0.001],
    ["007", 7],
    ["", -1],
    ["NaN", -1],
    ["Infinity", -1],
    ["0x1F", -1],
    ["1e999", -1],
    ["12px", -1],
  ])("num(%j) is %d with the default -1", (text, want) => {
    expect(num(text, -1)).toBe(want);
  });

  it.each([
    [true, true],
    [1, true],
    ["true", true],
    ["TRUE", true],
    ["1", true],
    ["false", false],
    ["0", false],
    ["yes", false],
    [undefined, false],
  ])("flag(%j) is %s", (v, want) => {
    expect(flag(v)).toBe(want);
  });

  it("keeps names and ids as written", () => {
    expect(name("007")).toBe("007");
    expect(name(7)).toBe("7");
    expect(name({ lang: "en", "#text": "Intro" })).toBe("Intro");
    expect(name("")).toBeUndefined();
    expect(name({ lang: "en" })).toBeUndefined();
  });
});

describe("session structure", () => {
  it.each([
    ["an empty session", `<sesx version="1"><session/></sesx>`],
    ["a session without content", `<sesx><session>   </session><files/></sesx>`],
    ["no session at all", `<sesx><files/></sesx>`],
    ["broken XML", `<sesx><session sampleRate="48000"><tracks></session></sesx>`],
    ["another root", `<project><session sampleRate="48000"/></project>`],
  ])("%s is not a valid session", (_, text) => {
    expect(() => run(text)).toThrow("err.invalidSesx");
  });

  it.each([
    ["with its child elements", () => session(tracks(audioTrack()))],
    ["written as one empty element", () => session("<tracks><audioTrack/></tracks>")],
  ])("reads one empty audio track %s with its defaults", (_, text) => {
    const { project, report } = run(text());
    expect(project).toEqual({
      version: 3,
      name: "Show",
      masterGain: 1,
      markers: [],
      tracks: [
        {
          name: "Music 1",
          kind: "music",
          tag: "M1",
          color: "hsl(0 58% 58%)",
          mute: false,
          solo: false,
          vol: 1,
          pan: 0,
          height: 96,
          pluginSlots: [],
          clips: [],
        },
      ],
    });
    expect(report).toMatchObject({ sessionVersion: "1.9", sampleRate: 48000, tracks: 1, clips: 0 });
  });

  it("colours tracks by hue and limits their height", () => {
    const { project } = run(
      session(
        tracks(
          audioTrack("", {}, { name: "Drums", trackHeight: 20 }),
          audioTrack(),
          audioTrack("", {}, { trackHue: -30, trackHeight: 400 }),
          audioTrack("", {}, { trackHeight: 120 }),
          audioTrack("", {}, { trackHue: 359.6 }),
        ),
      ),
    );
    expect(project.tracks.map((t) => [t.name, t.tag, t.color, t.height])).toEqual([
      ["Drums", "M1", "hsl(0 58% 58%)", 58],
      ["Music 2", "M2", "hsl(47 58% 58%)", 96],
      ["Music 3", "M3", "hsl(330 58% 58%)", 180],
      ["Music 4", "M4", "hsl(141 58% 58%)", 120],
      ["Music 5", "M5", "hsl(0 58% 58%)", 96],
    ]);
  });

  it("reads the fader, pan, mute, solo and their keyframes", () => {
    const audio =
      `<solo>TRUE</solo>` +
      comp("trackFader", [
        {
          name: "volume",
          index: 0,
          value: 0.5,
          keys: [
            [96000, 3],
            [48000, 0.25],
          ],
        },
      ]) +
      comp("trackPan", [
        {
          name: "Pan",
          index: 0,
          value: -1.5,
          keys: [
            [0, 0.75],
            [24000, 1.5],
            [48000, -0.4],
          ],
        },
      ]) +
      comp("trackMute", [
        { name: "other", index: 0, value: 0 },
        { name: "x", index: 1, value: 0.5 },
      ]);
    const { project, report } = run(session(tracks(audioTrack("", {}, {}, audio))));
    const t = project.tracks[0]!;
    expect([t.vol, t.pan, t.mute, t.solo]).toEqual([0.5, -1, true, true]);
    expect(t.volPoints).toEqual([
      { t: 1, v: 0.25 },
      { t: 2, v: 2 },
    ]);
    // The pan mapping: 0..1 spans left to right, other values are limited to -1..1.
    expect(t.panPoints).toEqual([
      { t: 0, v: 0.5 },
      { t: 0.5, v: 1 },
      { t: 1, v: -0.4 },
    ]);
    expect([report.volumePoints, report.panPoints]).toEqual([2, 3]);
  });

  it("keeps powered effects as placeholders, the EQ last, and counts them", () => {
    const audio =
      comp("trackEQ", [], { powered: "true" }) +
      comp("trackFader", [], { powered: "true" }) +
      comp("reverb1", [], { powered: "1", name: "Studio Reverb" }) +
      comp("delay", [], { powered: "false", name: "Off" }) +
      comp("comp2", [], { powered: "TRUE", displayName: "Dynamics" }) +
      comp("", [], { powered: "true" });
    const { project, report } = run(
      session(tracks(audioTrack("", { id: "10001" }, {}, audio), audioTrack())),
    );
    expect(project.tracks[0]!.pluginSlots.map((s) => [s.id, s.name, s.componentSubType])).toEqual([
      ["sesx-fx-10001-0", "Studio Reverb", "reverb1"],
      ["sesx-fx-10001-1", "Dynamics", "comp2"],
      ["sesx-fx-10001-2", "Session effect 3", ""],
      ["sesx-fx-10001-3", "trackEQ", "trackEQ"],
    ]);
    expect(project.tracks[0]!.pluginSlots[0]).toMatchObject({
      kind: "session",
      enabled: true,
      missing: true,
    });
    expect(report.unsupportedEffects).toBe(4);
  });

  it("counts three powered effects and a video track", () => {
    const fx = ["a", "b", "c"].map((id) => comp(id, [], { powered: "true" })).join("");
    const { report } = run(session(tracks(audioTrack("", {}, {}, fx), `<videoTrack id="v"/>`)));
    expect([report.unsupportedEffects, report.unsupportedVideo]).toEqual([3, 1]);
  });

  it("names the project after the session file and reads the master fader", () => {
    const master =
      `<masterTrack><trackAudioParameters>` +
      comp("trackFader", [{ name: "volume", index: 0, value: 1.5 }]) +
      `</trackAudioParameters></masterTrack>`;
    const r = run(session(tracks(master)), "/a/My Mix.SESX");
    expect([r.project.name, r.project.masterGain, r.project.tracks.length]).toEqual(["My Mix", 1.5, 0]);
    expect(run(session(tracks()), "/a/.sesx").project.name).toBe("Session");
  });

  it("reads markers from all three lists in order", () => {
    const body =
      `<markers><marker name="Intro" startPoint="48000"/><marker sampleOffset="96000"/></markers>` +
      `<markerList><marker label="Verse" position="144000"/></markerList>` +
      `<cueList><marker><name>Out</name><startPoint>-5</startPoint></marker></cueList>`;
    const { project, report } = run(session(body));
    expect(project.markers).toEqual([
      { t: 1, name: "Intro" },
      { t: 2, name: "Marker" },
      { t: 3, name: "Verse" },
      { t: 0, name: "Out" },
    ]);
    expect(report.markers).toBe(4);
  });

  it("takes the session version from the root, else the application's", () => {
    expect(run(session(tracks())).report.sessionVersion).toBe("1.9");
    expect(run(session(tracks(), { root: {}, rate: null })).report.sessionVersion).toBe("12.0");
    expect(run(session(tracks(), { root: {} })).report.sessionVersion).toBe("unknown");
  });
});

describe("files", () => {
  it.each([
    ["file:///home/u/My%20Take.wav", "/home/u/My Take.wav"],
    ["file:///home/u/100%.wav", "/home/u/100%.wav"],
    ["/plain/a%20b.wav", "/plain/a%20b.wav"],
  ])("%s reads as %s", (written, path) => {
    expect(fileUrlPath(written)).toBe(path);
  });

  it.each([
    [
      "an absolute and a relative path",
      { id: "1", absolutePath: "/rec/take.wav", relativePath: "Audio/take.wav" },
      "/rec/take.wav",
      ["Audio/take.wav", "take.wav", "Imported Files/take.wav", "Conformed Files/take.wav"],
    ],
    [
      "only a relative path",
      { id: "1", relativePath: "take.wav" },
      "take.wav",
      ["Imported Files/take.wav", "Conformed Files/take.wav"],
    ],
    [
      "a Windows path",
      { id: "1", absolutePath: "C:\\Audio\\take.wav" },
      "C:\\Audio\\take.wav",
      ["take.wav", "Imported Files/take.wav", "Conformed Files/take.wav"],
    ],
  ])("%s", (_, f, primary, alternates) => {
    expect(sessionFile(f)).toEqual({ primary, alternates, name: "take.wav" });
  });

  it("skips a file with neither path", () => {
    expect(sessionFile({ id: "1" })).toBeUndefined();
  });

  it("drops a clip whose file is not listed and counts it", () => {
    const body = tracks(audioTrack(clip({ id: "a", fileID: "9" }) + clip({ id: "b", fileID: "1" })));
    const { project, report } = run(session(body));
    expect(project.tracks[0]!.clips.map((c) => c.sourcePath)).toEqual(["/audio/take.wav"]);
    expect([report.clips, report.missingFileReferences, report.sources]).toEqual([1, 1, 1]);
  });
});

describe("clips", () => {
  it("places a clip from its sample positions", () => {
    const c = oneClip("", {
      startPoint: 96000,
      endPoint: 144000,
      sourceInPoint: 48000,
      sourceOutPoint: 96000,
      name: "Take 2",
    });
    expect(c).toMatchObject({ name: "Take 2", start: 2, off: 1, dur: 1, src: 2, gain: 1, pan: 0 });
    expect(c.sourceAlternates).toEqual(["take.wav", "Imported Files/take.wav", "Conformed Files/take.wav"]);
  });

  it("reads positions at 48,000 samples a second without a sample rate", () => {
    const c = oneClip("", { startPoint: 48000, endPoint: 72000 }, null);
    expect([c.start, c.dur]).toEqual([1, 0.5]);
  });

  it.each([
    ["no source out point is not stretched", { sourceOutPoint: "" }, 0],
    ["equal spans are not stretched", {}, 0],
    ["a span 0.03 s longer is stretched", { sourceOutPoint: 48000 + 1440 }, 1],
    [
      "a span 0.03 s longer is not stretched when looped",
      { sourceOutPoint: 48000 + 1440, looped: "true" },
      0,
    ],
    ["a span 0.015 s longer is not stretched", { sourceOutPoint: 48000 + 720 }, 0],
  ])("%s", (_, a, stretched) => {
    const a2: Attrs = { ...a };
    if (a2.sourceOutPoint === "") delete a2.sourceOutPoint;
    const body = tracks(
      audioTrack(
        `<audioClip${attrs({ id: "0", fileID: "1", startPoint: 0, endPoint: 48000, sourceInPoint: 0, ...a2 })}/>`,
      ),
    );
    const { project, report } = run(session(body));
    expect(report.unsupportedStretch).toBe(stretched);
    expect(project.tracks[0]!.clips[0]!.dur).toBe(1);
  });

  it.each([
    [50, "Cosine", 1.5, "cosine"],
    [250, "cosine", 3, "cosine"],
    [-400, "Linear", -3, "linear"],
    [0, "Logarithmic", 0, "linear"],
  ])("a fade of shape %d and type %s has curve %d, %s", (shape, type, curve, family) => {
    const fade = (tag: string) => `<${tag} startPoint="0" endPoint="12000" type="${type}" shape="${shape}"/>`;
    const c = oneClip(fade("fadeIn") + fade("fadeOut"));
    expect([c.fadeIn, c.fadeInCurve, c.fadeInFamily]).toEqual([0.25, curve, family]);
    expect([c.fadeOut, c.fadeOutCurve, c.fadeOutFamily]).toEqual([0.25, curve, family]);
  });

  it("limits a fade to the clip and counts only fades with length", () => {
    const body = tracks(
      audioTrack(
        clip(
          { id: "a" },
          `<fadeIn startPoint="0" endPoint="96000"/><fadeOut startPoint="10" endPoint="5"/>`,
        ) + clip({ id: "b" }),
      ),
    );
    const { project, report } = run(session(body));
    expect([project.tracks[0]!.clips[0]!.fadeIn, project.tracks[0]!.clips[0]!.fadeOut]).toEqual([1, 0]);
    expect(report.fades).toBe(1);
  });

  it("keeps clip keyframes within one sample of the source window", () => {
    const inner =
      comp("clipGain", [
        {
          name: "volume",
          index: 0,
          value: 0.5,
          keys: [
            [47998, 1],
            [96001, 4],
            [72000, 0.25],
            [48000 - 1, 0.5],
            [96000 + 2, 1],
          ],
        },
      ]) +
      comp("clipPan", [
        {
          name: "Pan",
          index: 0,
          value: 0.25,
          keys: [
            [72000, 0.75],
            [0, 0],
          ],
        },
      ]);
    const c = oneClip(inner, { sourceInPoint: 48000, sourceOutPoint: 96000 });
    expect(c.gain).toBe(0.5);
    expect(c.gainPoints).toEqual([
      { t: 0, g: 0.5 },
      { t: 0.5, g: 0.25 },
      { t: 1, g: 2 },
    ]);
    // The static clip pan is limited as it is; keyframes go through the pan mapping.
    expect(c.pan).toBe(0.25);
    expect(c.panPoints).toEqual([{ t: 0.5, p: 0.5 }]);
  });

  it("reads mute, locks, loops and cross-fade marks", () => {
    const muted = comp("clipMute", [{ name: "mute", index: 1, value: 1 }]);
    const body = tracks(
      audioTrack(
        clip({ id: "a", lockedInTime: "true", crossFadeHeadClipID: "-1", crossFadeTailClipID: "b" }, muted) +
          clip({ id: "b", looped: "1", crossFadeHeadClipID: "a" }),
      ),
    );
    const { project, report } = run(session(body));
    const [a, b] = project.tracks[0]!.clips;
    expect([a!.muted, a!.locked, a!.loop, a!.autoFadeIn, a!.autoFadeOut]).toEqual([
      true,
      true,
      false,
      false,
      true,
    ]);
    expect([b!.muted, b!.locked, b!.loop, b!.autoFadeIn, b!.autoFadeOut]).toEqual([
      false,
      false,
      true,
      true,
      false,
    ]);
    expect([report.mutedClips, report.lockedClips, report.loopedClips]).toEqual([1, 1, 1]);
  });

  it("orders clips by stacking order, ties in session order, and groups them", () => {
    const body =
      tracks(
        audioTrack(
          clip({ id: "1", name: "top", zOrder: 3 }) +
            clip({ id: "2", name: "low", zOrder: 1 }) +
            clip({ id: "3", name: "mid-a", zOrder: 2 }) +
            clip({ id: "4", name: "mid-b", zOrder: 2 }),
          { id: "T" },
        ),
      ) +
      `<clipGroups><clipGroup id="7"><item trackID="T" clipID="1"/><item trackID="T" clipID="4"/></clipGroup>` +
      `<clipGroup><item trackID="T" clipID="2"/></clipGroup></clipGroups>`;
    const { project, report } = run(session(body));
    expect(project.tracks[0]!.clips.map((c) => [c.name, c.groupId])).toEqual([
      ["low", "sesx-group-2"],
      ["mid-a", undefined],
      ["mid-b", "sesx-group-7"],
      ["top", "sesx-group-7"],
    ]);
    expect(report.groups).toBe(2);
  });

  it("keeps every number finite for extreme positions", () => {
    const c = oneClip(`<fadeIn startPoint="-1e308" endPoint="1e308"/>`, {
      startPoint: "-1e308",
      endPoint: "1e308",
      sourceInPoint: "1e308",
      sourceOutPoint: "-1e308",
    });
    for (const v of [c.start, c.off, c.dur, c.src, c.fadeIn, c.gain]) expect(Number.isFinite(v)).toBe(true);
  });
});

describe("the imported project in the document", () => {
  beforeEach(() => resetIdCounterForTests());

  it("migrates curves to the fader and keeps placeholders out of the edit graph", () => {
    const audio =
      comp("trackFader", [{ name: "volume", index: 0, value: 0.5, keys: [[48000, 0.25]] }]) +
      comp("reverb", [], { powered: "true" });
    const gain = comp("clipGain", [{ name: "volume", index: 0, value: 2, keys: [[24000, 1]] }]);
    const body =
      tracks(audioTrack(clip({}, gain), {}, {}, audio)) +
      `<clipGroups><clipGroup id="3"><item trackID="" clipID="0"/></clipGroup></clipGroups>`;
    const { project } = run(session(body));
    const source: SourceEntry = {
      id: "s1",
      path: "/audio/take.wav",
      durationSec: 4,
      channels: 2,
      sampleRate: 48000,
      peaks: [],
    };
    const { doc } = applyProject(project as unknown as ProjectObject, {
      loaded: new Map([["/audio/take.wav", source]]),
      filePath: null,
      fallbackName: "Project",
    });
    const t = doc.tracks[0]!;
    expect(t.volPoints).toEqual([{ t: 1, v: 0.5 }]);
    expect(t.clips[0]!.gainPoints).toEqual([{ t: 0.5, g: 0.5 }]);
    expect(t.clips[0]!.groupId).toBe("sesx-group-3");
    expect(t.pluginSlots?.[0]).toMatchObject({ kind: "session", missing: true });
    expect(doc.name).toBe("Show");

    const graph = buildEditGraph(doc);
    expect(graph.tracks[0]!.audioUnits).toEqual([]);
    expect(graph.tracks[0]!.clips[0]).toMatchObject({ sourceId: "s1", start: 0, dur: 1, gain: 2 });
    const numbers: number[] = [];
    JSON.stringify(graph, (_, v: unknown) => {
      if (typeof v === "number") numbers.push(v);
      return v;
    });
    expect(numbers.every(Number.isFinite)).toBe(true);
  });
});

describe("the report as the dialog shows it", () => {
  it("lists six figures and only the warnings that apply", () => {
    const { report } = run(
      session(tracks(audioTrack(clip({ sourceOutPoint: 96000 }) + clip({ fileID: "x" })), "<videoClip/>")),
    );
    const view = reportView(report);
    expect(view.figures).toEqual([
      { n: 1, label: "sesx.tracks" },
      { n: 1, label: "sesx.clips" },
      { n: 1, label: "sesx.sources" },
      { n: 0, label: "sesx.volumePoints" },
      { n: 0, label: "sesx.fades" },
      { n: 0, label: "sesx.groups" },
    ]);
    expect(view.preserved).toEqual({ rate: 48000, muted: 0, locked: 0, loops: 0 });
    expect(view.warnings).toEqual([
      { key: "sesx.warnStretch", n: 1 },
      { key: "sesx.warnVideo", n: 1 },
      { key: "sesx.warnMissingRefs", n: 1 },
    ]);
    expect(reportView(run(session(tracks(audioTrack()))).report).warnings).toEqual([]);
  });

  it.each([
    ["Show", "/a/Show.sesx", "Show"],
    ["", "/a/Show.sesx", "Show.sesx"],
    ["", "", "SESX"],
  ])("speaks of %j from %j as %s", (projectName, path, want) => {
    expect(hintName(projectName, path)).toBe(want);
  });
});
