// The page's side of the assistant bridge: the tools registered with the core once the page
// starts, and every "mcp://call" run against the live document and answered exactly once.

import { ToolError, type Args } from "./args";
import type { AssistantHost } from "./host";
import { INSTRUCTIONS, TOOLS, type ToolDef } from "./tools";

export interface ToolResult {
  content: { type: "text"; text: string }[];
  structuredContent?: unknown;
  isError?: true;
}

function errorResult(text: string): ToolResult {
  return { content: [{ type: "text", text }], isError: true };
}

function messageOf(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** The refusal of an argument the tool's schema does not name (none are allowed), or null. */
function unknownArgument(tool: ToolDef, args: Args): string | null {
  const props = tool.inputSchema.properties;
  const known = props && typeof props === "object" ? Object.keys(props) : [];
  const extra = Object.keys(args).find((k) => !known.includes(k));
  if (extra === undefined) return null;
  return known.length === 0
    ? `${tool.name} takes no arguments; leave out ${extra}.`
    : `${tool.name} has no argument ${extra}. It takes ${known.join(", ")}.`;
}

/** Runs one call; never fails: every failure becomes an error result for the assistant. */
export async function runToolCall(
  host: AssistantHost,
  name: string,
  args: unknown,
  tools: readonly ToolDef[] = TOOLS,
): Promise<ToolResult> {
  const tool = tools.find((t) => t.name === name);
  if (!tool) return errorResult(`Unknown tool ${name}. Call tools/list for the tools Morvane has.`);
  const callArgs: Args = args && typeof args === "object" && !Array.isArray(args) ? (args as Args) : {};
  const refused = unknownArgument(tool, callArgs);
  if (refused !== null) return errorResult(refused);
  try {
    const result = await tool.run(callArgs, host);
    return { content: [{ type: "text", text: JSON.stringify(result) }], structuredContent: result };
  } catch (e) {
    if (e instanceof ToolError) return errorResult(e.message);
    return errorResult(
      `${name} failed in Morvane: ${messageOf(e)}. Read the project (get_project) before you retry.`,
    );
  }
}

/** What registration sends: each tool's name, title, description, schema and hints. */
export function toolDefinitions(tools: readonly ToolDef[] = TOOLS) {
  return tools.map(({ name, title, description, inputSchema, annotations }) => ({
    name,
    title,
    description,
    inputSchema,
    annotations,
  }));
}

export interface CallPayload {
  callId: string;
  name: string;
  arguments?: unknown;
}

export interface AssistantBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: { payload: CallPayload }) => void): Promise<() => void>;
}

/**
 * Subscribes to "mcp://call" and registers the tools; answers the function that stops
 * listening. Registration failures are ignored (the bridge may be off in this build).
 */
export function startAssistant(bridge: AssistantBridge, host: AssistantHost): () => void {
  let stop: (() => void) | null = null;
  let stopped = false;
  void bridge
    .listen("mcp://call", ({ payload }) => {
      void runToolCall(host, payload.name, payload.arguments ?? {}).then((result) =>
        bridge.invoke("mcp_call_result", { callId: payload.callId, result }).catch(() => undefined),
      );
    })
    .then((unlisten) => {
      if (stopped) unlisten();
      else stop = unlisten;
      return bridge.invoke("mcp_register_tools", { tools: toolDefinitions(), instructions: INSTRUCTIONS });
    })
    .catch(() => undefined);
  return () => {
    stopped = true;
    stop?.();
  };
}
