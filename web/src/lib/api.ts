// The one way the pages reach the core: POST /ipc/<command> on the loopback
// bridge. 200 carries the reply, 400 the rejection (an AppError object, or a
// plain string from the bridge itself). Every failure becomes an ApiError.
import type { CommandArgsParam, CommandName, CommandReply } from "./commands";
import { emitConfirm } from "./feedback";

export class ApiError extends Error {
  code?: string;

  constructor(message: string, code?: string) {
    super(message);
    this.name = "ApiError";
    this.code = code;
  }
}

// Shown when the bridge did not answer at all, or answered outside its protocol.
export const REQUEST_FAILED_TEXT = "请求失败，请检查网络";

type CommandArgs = object;

function fromRejection(rejection: unknown): ApiError {
  const isObject = typeof rejection === "object" && rejection !== null;
  const record = rejection as Record<string, unknown>;
  const message =
    isObject && "message" in record
      ? String(record.message)
      : typeof rejection === "string"
        ? rejection
        : JSON.stringify(rejection);
  const code = isObject && "code" in record ? String(record.code) : undefined;
  return new ApiError(message, code);
}

// File contents cross the bridge in binary: a `bytes` argument given as a
// File or Blob goes as the part `bytes` of a multipart form (the other
// arguments as JSON in the part `args`), and the commands that reply with a
// file ask for it as raw bytes, named in Content-Disposition.
const FILE_REPLY_COMMANDS = new Set(["read_clip_bytes", "export_zip", "export_comic_strip"]);

function request(name: string, args: CommandArgs | undefined): RequestInit {
  const headers: Record<string, string> = {};
  if (FILE_REPLY_COMMANDS.has(name)) headers.Accept = "application/octet-stream";
  const { bytes, ...rest } = (args ?? {}) as Record<string, unknown>;
  let body: BodyInit;
  if (bytes instanceof Blob) {
    const form = new FormData();
    form.append("args", JSON.stringify(rest));
    form.append("bytes", bytes);
    body = form; // the browser writes the multipart Content-Type with its boundary
  } else {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(args ?? {});
  }
  return { method: "POST", headers, body, credentials: "same-origin" };
}

async function post(name: string, args: CommandArgs | undefined): Promise<Response> {
  try {
    return await fetch(`/ipc/${encodeURIComponent(name)}`, request(name, args));
  } catch {
    throw new ApiError(REQUEST_FAILED_TEXT);
  }
}

// The name in `attachment; filename*=UTF-8''<percent-encoded name>`.
function attachmentName(disposition: string | null): string {
  const match = /filename\*=UTF-8''([^;]*)/i.exec(disposition ?? "");
  if (!match) return "";
  try {
    return decodeURIComponent(match[1].trim());
  } catch {
    return match[1].trim();
  }
}

// A file reply sent as raw bytes, handed over as {filename, data}.
async function fileReply(response: Response): Promise<{ filename: string; data: Uint8Array }> {
  try {
    const data = new Uint8Array(await response.arrayBuffer());
    return { filename: attachmentName(response.headers.get("Content-Disposition")), data };
  } catch {
    throw new ApiError(REQUEST_FAILED_TEXT);
  }
}

// Calls a command of the map in ./commands: its name, arguments and reply are
// checked there.
export async function invokeCmd<N extends CommandName>(
  name: N,
  ...[args]: CommandArgsParam<N>
): Promise<CommandReply<N>> {
  const response = await post(name, args);
  const type = response.headers.get("Content-Type") ?? "";
  if (response.status === 200 && type.startsWith("application/octet-stream")) {
    return await fileReply(response);
  }
  let text: string;
  try {
    text = await response.text();
  } catch {
    throw new ApiError(REQUEST_FAILED_TEXT);
  }
  if (response.status === 200) {
    try {
      return JSON.parse(text) as CommandReply<N>;
    } catch {
      throw new ApiError(REQUEST_FAILED_TEXT);
    }
  }
  if (response.status !== 400) throw new ApiError(REQUEST_FAILED_TEXT);

  let rejection: unknown;
  try {
    rejection = JSON.parse(text);
  } catch {
    rejection = text;
  }
  const error = fromRejection(rejection);
  if (error.code === "model_not_configured" && window.location.pathname !== "/settings") {
    const goToSettings = await emitConfirm(
      "未配置模型",
      error.message + "是否前往设置页配置？",
      "去设置",
      "取消",
      false,
    );
    // A full page load: the settings page reads the stores afresh.
    if (goToSettings) window.location.assign("/settings");
    throw new ApiError("", "cancelled");
  }
  throw error;
}

export function errorText(error: unknown, fallback: string): string {
  if (error instanceof ApiError) return error.code === "cancelled" ? "" : error.message;
  return fallback;
}
