// The shape of the bridge's command call. Modules that call the core take it as a dependency, so
// they can be driven by a fake in tests and by the real bridge in the page.
export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
