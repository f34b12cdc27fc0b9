import { vi } from "vitest";

// A handler answers at once, or when the promise it returns settles.
export type Handler = (args: Record<string, unknown>) => unknown;

// What a handler throws to have the core refuse the call: 400 with the
// message and code, as the core writes its refusals.
export class Refusal extends Error {
  constructor(
    message: string,
    readonly code: string,
  ) {
    super(message);
  }
}

// The JSON arguments a stubbed fetch was called with.
export function sentJson<T = Record<string, unknown>>(init: RequestInit): T {
  if (typeof init.body !== "string") throw new Error("the call sent no JSON text");
  return JSON.parse(init.body) as T;
}

// A bridge that answers each command from `handlers` and records every call.
// A handler that throws a Refusal answers 400 with it.
export function bridge(handlers: Record<string, Handler>) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const answer = async (url: string, init: RequestInit): Promise<Response> => {
    const name = url.replace("/ipc/", "");
    const args = sentJson(init);
    calls.push({ name, args });
    const handler = handlers[name];
    if (!handler) return new Response(JSON.stringify({ message: "no " + name, code: "error" }), { status: 400 });
    try {
      return new Response(JSON.stringify((await handler(args)) ?? null), { status: 200 });
    } catch (rejection) {
      if (!(rejection instanceof Refusal)) throw rejection;
      return new Response(JSON.stringify({ message: rejection.message, code: rejection.code }), { status: 400 });
    }
  };
  vi.stubGlobal(
    "fetch",
    vi.fn((url: string, init: RequestInit) => answer(url, init)),
  );
  return { calls, named: (name: string) => calls.filter((c) => c.name === name) };
}
