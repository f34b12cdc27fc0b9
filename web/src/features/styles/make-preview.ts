import { invokeCmd } from "../../lib/api";
import { byokStyle } from "../../lib/settings";

// A preview picture for a style prompt, drawn with the stored image
// credentials (a placeholder without them); the reply is its storage key.
export async function makePreview(prompt: string): Promise<string> {
  const reply = await invokeCmd("preview_style", { prompt, ...(await byokStyle()) });
  return reply.preview_storage_key;
}
