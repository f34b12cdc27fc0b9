import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "./api";
import { byok, byokStyle, byokTts, getModelId, getProviderKey, setProviderKey, setTtsApiKey, setUserModels } from "./settings";
import { sentJson } from "./fake-bridge";

// A stand-in for the shell's keychain service behind the bridge: a keychain,
// a session without one (the values are held in memory and writes say so),
// or a keychain that refuses every call.
let keychain: Map<string, string>;
let session: "keychain" | "memory" | "failing";
const FAILURE = { message: "保存密钥到系统钥匙串失败: Cannot create an item in a locked collection", code: "error" };

interface KeychainArgs {
  entry: string;
  value?: string | null;
}

function keychainAnswer(url: string, args: KeychainArgs): Response {
  const isKeychain = url === "/ipc/keychain_get" || url === "/ipc/keychain_set";
  if (isKeychain && session === "failing") return new Response(JSON.stringify(FAILURE), { status: 400 });
  if (url === "/ipc/keychain_get") return new Response(JSON.stringify(keychain.get(args.entry) ?? null));
  if (url === "/ipc/keychain_set") {
    if (args.value) keychain.set(args.entry, args.value);
    else keychain.delete(args.entry);
    return new Response(session === "memory" ? '"memory"' : "null");
  }
  return new Response(JSON.stringify(`Command ${url} not found`), { status: 400 });
}

beforeEach(() => {
  keychain = new Map();
  session = "keychain";
  window.localStorage.clear();
  vi.stubGlobal(
    "fetch",
    vi.fn((url: string, init: RequestInit) => Promise.resolve(keychainAnswer(url, sentJson<KeychainArgs>(init)))),
  );
});

afterEach(() => vi.unstubAllGlobals());

describe("model ids", () => {
  it("setUserModels trims, stores non-empty ids and removes empty or missing kinds", () => {
    window.localStorage.setItem("qelvo_voice_model", "old-voice");
    window.localStorage.setItem("qelvo_video_model", "old-video");
    setUserModels({ text: "  doubao-pro-32k \t", voice: "", image: "seedream" });
    expect(window.localStorage.getItem("qelvo_text_model")).toBe("doubao-pro-32k");
    expect(window.localStorage.getItem("qelvo_image_model")).toBe("seedream");
    expect(window.localStorage.getItem("qelvo_voice_model")).toBeNull();
    expect(window.localStorage.getItem("qelvo_video_model")).toBeNull();
    expect([getModelId("text"), getModelId("voice"), getModelId("image"), getModelId("video")]).toEqual([
      "doubao-pro-32k",
      null,
      "seedream",
      null,
    ]);
  });
});

describe("keys and credential objects", () => {
  it("with nothing stored, every credential is null", async () => {
    expect(await byokStyle()).toEqual({ providerKey: null, imageModelId: null });
    expect(await byok("text")).toEqual({ apiKey: null, modelId: null });
    expect(await byokTts()).toEqual({ apiKey: null });
  });

  it("keys go to the keychain, never to local storage, and are read afresh at every call", async () => {
    setUserModels({ text: "t-model", image: "i-model" });
    await setProviderKey("sk-provider");
    await setTtsApiKey("tts-key");
    expect(await byok("image")).toEqual({ apiKey: "sk-provider", modelId: "i-model" });
    expect(await byok("text")).toEqual({ apiKey: "sk-provider", modelId: "t-model" });
    expect(await byokStyle()).toEqual({ providerKey: "sk-provider", imageModelId: "i-model" });
    expect(await byokTts()).toEqual({ apiKey: "tts-key" });
    const stored = JSON.stringify({ ...window.localStorage });
    expect(stored).not.toContain("sk-provider");
    expect(stored).not.toContain("tts-key");

    await setProviderKey("");
    expect(await getProviderKey()).toBeNull();
    expect((await byok("image")).apiKey).toBeNull();
    expect(keychain.has("qelvo_provider_key")).toBe(false);
  });
});

describe("where the keys go", () => {
  it("a setter tells a keychain from the studio's memory", async () => {
    expect(await setProviderKey("sk-provider")).toBe("keychain");
    session = "memory";
    expect(await setTtsApiKey("tts-key")).toBe("memory");
    expect(await setProviderKey("")).toBe("memory");
    expect(await byokTts()).toEqual({ apiKey: "tts-key" });
  });

  it("a failing keychain rejects every getter, setter and credential object with its reason", async () => {
    session = "failing";
    const calls: [string, () => Promise<unknown>][] = [
      ["getProviderKey", () => getProviderKey()],
      ["setProviderKey", () => setProviderKey("sk")],
      ["setTtsApiKey", () => setTtsApiKey("")],
      ["byok", () => byok("image")],
      ["byokStyle", () => byokStyle()],
      ["byokTts", () => byokTts()],
    ];
    for (const [name, call] of calls) {
      const error = await call().then(
        () => undefined,
        (e: unknown) => e,
      );
      expect(error, name).toBeInstanceOf(ApiError);
      expect({ message: (error as ApiError).message, code: (error as ApiError).code }, name).toEqual(FAILURE);
    }
  });
});
