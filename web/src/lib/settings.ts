// The user's model settings. The two API keys live in the system keychain,
// reached through the shell's keychain service on the bridge; the model ids
// live in local storage. Every read goes to the store, so a value saved on the
// settings page applies to the next command without a reload.
//
// A keychain that fails rejects with its ApiError: the credential functions
// pass it on to the caller's toast, and the command that needed the key is
// never sent without it.
import { invokeCmd } from "./api";

export const MODEL_KINDS = ["text", "voice", "image", "video"] as const;
export type ModelKind = (typeof MODEL_KINDS)[number];
export type UserModels = Partial<Record<ModelKind, string | null>>;

const PROVIDER_KEY = "qelvo_provider_key";
const TTS_API_KEY = "qelvo_tts_api_key";

export function modelStorageKey(kind: ModelKind): string {
  return `qelvo_${kind}_model`;
}

async function readKeychain(entry: string): Promise<string | null> {
  const value = await invokeCmd("keychain_get", { entry });
  return value ? value : null;
}

// Where a written key is kept: the keychain, or only the running studio's
// memory when the session has no keychain at all (the key is gone once the
// studio stops).
export type KeyPlace = "keychain" | "memory";

async function writeKeychain(entry: string, value: string): Promise<KeyPlace> {
  const reply = await invokeCmd("keychain_set", { entry, value });
  return reply === "memory" ? "memory" : "keychain";
}

export const getProviderKey = () => readKeychain(PROVIDER_KEY);
export const getTtsApiKey = () => readKeychain(TTS_API_KEY);
export const setProviderKey = (value: string) => writeKeychain(PROVIDER_KEY, value);
export const setTtsApiKey = (value: string) => writeKeychain(TTS_API_KEY, value);

export function getModelId(kind: ModelKind): string | null {
  try {
    return window.localStorage.getItem(modelStorageKey(kind)) || null;
  } catch {
    return null;
  }
}

export function setUserModels(models: UserModels): void {
  for (const kind of MODEL_KINDS) {
    const value = (models[kind] ?? "").trim();
    if (value) window.localStorage.setItem(modelStorageKey(kind), value);
    else window.localStorage.removeItem(modelStorageKey(kind));
  }
}

export async function byok(kind: ModelKind): Promise<{ apiKey: string | null; modelId: string | null }> {
  return { apiKey: await getProviderKey(), modelId: getModelId(kind) };
}

export async function byokStyle(): Promise<{ providerKey: string | null; imageModelId: string | null }> {
  return { providerKey: await getProviderKey(), imageModelId: getModelId("image") };
}

export async function byokTts(): Promise<{ apiKey: string | null }> {
  return { apiKey: await getTtsApiKey() };
}
