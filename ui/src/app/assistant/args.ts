// Reading a tool call's arguments. Every refusal is a `ToolError` whose message is written for
// the assistant and goes back to it as it stands.

export class ToolError extends Error {}

export type Args = Record<string, unknown>;

function given(v: unknown): boolean {
  return v !== undefined && v !== null;
}

export function optNumber(args: Args, key: string): number | undefined {
  const v = args[key];
  if (!given(v)) return undefined;
  if (typeof v !== "number" || !Number.isFinite(v)) throw new ToolError(`${key} must be a number.`);
  return v;
}

export function number(args: Args, key: string): number {
  const v = optNumber(args, key);
  if (v === undefined) throw new ToolError(`${key} is required (a number).`);
  return v;
}

export function optText(args: Args, key: string): string | undefined {
  const v = args[key];
  if (!given(v) || v === "") return undefined;
  if (typeof v !== "string") throw new ToolError(`${key} must be a string.`);
  return v;
}

export function text(args: Args, key: string): string {
  const v = optText(args, key);
  if (v === undefined) throw new ToolError(`${key} is required (a string).`);
  return v;
}

export function optFlag(args: Args, key: string): boolean | undefined {
  const v = args[key];
  if (!given(v)) return undefined;
  if (typeof v !== "boolean") throw new ToolError(`${key} must be true or false.`);
  return v;
}

export function texts(args: Args, key: string): string[] {
  const v = args[key];
  if (!Array.isArray(v) || v.length === 0 || !v.every((x) => typeof x === "string")) {
    throw new ToolError(`${key} must be a non-empty list of strings.`);
  }
  return v as string[];
}
