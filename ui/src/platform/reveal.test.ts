import { beforeEach, describe, expect, it } from "vitest";
import { setCurrentLang } from "./i18n";
import { revealInFolder } from "./reveal";
import { toast } from "./toast";

beforeEach(() => {
  setCurrentLang("en");
  toast.value = null;
});

describe("revealInFolder", () => {
  it.each([
    ["shown", null, null],
    [
      "an OS error",
      "No such file or directory (os error 2)",
      "Could not show it in the file manager: No such file or directory (os error 2)",
    ],
    [
      "a text key",
      "err.sourceNotFound",
      "Could not show it in the file manager: The audio for this clip isn't loaded. Relink the file and try again.",
    ],
  ])("%s", async (_, failure, want) => {
    const calls: unknown[] = [];
    await revealInFolder("/out/a.m4a", (cmd, args) => {
      calls.push([cmd, args]);
      return failure === null ? Promise.resolve(null) : Promise.reject(failure);
    });
    expect(calls).toEqual([["show_in_folder", { path: "/out/a.m4a" }]]);
    expect(toast.value?.text ?? null).toBe(want);
  });
});
