import { vi } from "vitest";

export type Handler = (args: Record<string, unknown>) => unknown;

// A bridge that answers each command from `handlers` and records every call.
// A handler that throws an object answers 400 with it.
export function bridge(handlers: Record<string, Handler>) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      const name = url.replace("/ipc/", "");
      const args = JSON.parse(String(init.body));
      calls.push({ name, args });
      const handler = handlers[name];
      if (!handler) return new Response(JSON.stringify({ message: "no " + name, code: "error" }), { status: 400 });
      try {
        return new Response(JSON.stringify(handler(args) ?? null), { status: 200 });
      } catch (rejection) {
        return new Response(JSON.stringify(rejection), { status: 400 });
      }
    }),
  );
  return { calls, named: (name: string) => calls.filter((c) => c.name === name) };
}
