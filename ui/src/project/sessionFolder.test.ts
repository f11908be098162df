import { describe, expect, it } from "vitest";
import { fileUrlPath, sessionFile } from "./sesx/importer";
import { outsidePaths, sessionPlace } from "./sessionFolder";

const SESSION = "/home/u/show/Show.sesx";

describe("where a session's paths lead", () => {
  // Paths as the session writes them; "file://" URLs are decoded as the reader decodes them.
  it.each([
    ["a plain relative path", "take.wav", "/home/u/show/take.wav", true],
    [
      "a relative path into a subfolder",
      "Imported Files/take.wav",
      "/home/u/show/Imported Files/take.wav",
      true,
    ],
    ["a relative path that climbs back in", "a/../take.wav", "/home/u/show/take.wav", true],
    ["../x.wav", "../x.wav", "/home/u/x.wav", false],
    ["./../x.wav", "./../x.wav", "/home/u/x.wav", false],
    ["%2e%2e/x.wav in a file:// URL", "file://%2e%2e/x.wav", "/home/u/x.wav", false],
    ["%2E%2E%2Fx.wav in a file:// URL", "file://%2E%2E%2Fx.wav", "/home/u/x.wav", false],
    ["an encoded absolute file:// URL", "file:///etc/%73ecret.wav", "/etc/secret.wav", false],
    [
      "a double-encoded climb (read once, as the core does not decode)",
      "file://%252e%252e/x.wav",
      "/home/u/show/%2e%2e/x.wav",
      true,
    ],
    [
      "%2e%2e outside a file:// URL (a folder of that name)",
      "%2e%2e/x.wav",
      "/home/u/show/%2e%2e/x.wav",
      true,
    ],
    ["an absolute path inside the folder", "/home/u/show/take.wav", "/home/u/show/take.wav", true],
    [
      "an absolute path inside with redundant parts",
      "/home/u//show/./take.wav",
      "/home/u/show/take.wav",
      true,
    ],
    ["an absolute path outside", "/home/u/Music/take.wav", "/home/u/Music/take.wav", false],
    ["an absolute path that climbs out", "/home/u/show/../../v/take.wav", "/home/v/take.wav", false],
    [
      "a sibling folder sharing the folder's name as a prefix",
      "/home/u/show-old/take.wav",
      "/home/u/show-old/take.wav",
      false,
    ],
    ["a file:// URL of a file inside", "file:///home/u/show/My%20Take.wav", "/home/u/show/My Take.wav", true],
  ])("%s", (_, written, path, inside) => {
    expect(sessionPlace(fileUrlPath(written), SESSION)).toEqual({ path, inside });
  });

  // The loader never hands these to the core, so they lead nowhere.
  it.each([
    ["a Windows drive path", "C:\\Audio\\take.wav"],
    ["a Windows path with forward slashes", "C:/Audio/take.wav"],
    ["a Windows relative climb", "..\\x.wav"],
    ["a path with a NUL character", "take.wav\u0000/../../x.wav"],
    ["an empty path", ""],
  ])("%s leads nowhere", (_, written) => {
    expect(sessionPlace(fileUrlPath(written), SESSION)).toBeNull();
  });

  it("lists a file element's paths that lead out, once each", () => {
    const f = sessionFile({ id: "1", absolutePath: "/home/v/take.wav", relativePath: "../../v/take.wav" })!;
    expect(outsidePaths([f.primary, ...f.alternates], SESSION)).toEqual(["/home/v/take.wav"]);
    // The name alone and the "Imported Files/" folders stay beside the session.
    expect(f.alternates.slice(1).map((a) => sessionPlace(a, SESSION)?.inside)).toEqual([true, true, true]);
  });

  it("treats every absolute path as outside for a session whose folder is unknown", () => {
    expect(sessionPlace("/home/u/show/take.wav", "Show.sesx")).toEqual({
      path: "/home/u/show/take.wav",
      inside: false,
    });
    expect(sessionPlace("take.wav", "Show.sesx")).toBeNull();
  });
});
