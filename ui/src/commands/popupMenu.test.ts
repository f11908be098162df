import { afterEach, describe, expect, it } from "vitest";
import { registerCommand } from "../platform/commandRegistry";
import { shown, type MenuItem } from "./PopupMenu";

describe("popup menu entries", () => {
  const stops: (() => void)[] = [];
  afterEach(() => stops.splice(0).forEach((s) => s()));

  it("keeps a heading only over registered entries, however many follow it", () => {
    stops.push(
      registerCommand("a", () => {}),
      registerCommand("b", () => {}),
    );
    const items: MenuItem[] = [
      { heading: "one" },
      { id: "a", label: "a" },
      { id: "b", label: "b" },
      { id: "x", label: "x" },
      { heading: "two" },
      { id: "y", label: "y" },
      { heading: "three" },
      { submenu: "s", items: [{ id: "b", label: "b" }] },
    ];
    expect(shown(items).map((i) => ("heading" in i ? i.heading : "id" in i ? i.id : i.submenu))).toEqual([
      "one",
      "a",
      "b",
      "three",
      "s",
    ]);
  });
});
