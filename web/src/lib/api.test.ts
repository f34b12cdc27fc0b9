import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, errorText, invokeCmd, REQUEST_FAILED_TEXT } from "./api";
import { sentJson } from "./fake-bridge";
import { getSnapshot, resolveConfirm } from "./feedback";

type Answer = { status: number; body: string } | Error;

function bridge(answer: Answer) {
  const calls: { url: string; body: unknown }[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn((url: string, init: RequestInit) => {
      calls.push({ url, body: sentJson(init) });
      if (answer instanceof Error) return Promise.reject(answer);
      return Promise.resolve(new Response(answer.body, { status: answer.status }));
    }),
  );
  return calls;
}

async function failure(promise: Promise<unknown>): Promise<ApiError> {
  try {
    await promise;
  } catch (e) {
    expect(e).toBeInstanceOf(ApiError);
    return e as ApiError;
  }
  throw new Error("the call did not fail");
}

const NO_KEYS = { apiKey: null, modelId: null };
const MODEL_ERROR = JSON.stringify({ message: "未配置文本模型，请前往设置页填写", code: "model_not_configured" });

beforeEach(() => {
  window.history.replaceState(null, "", "/projects/workspace?id=p1");
});

afterEach(() => {
  resolveConfirm(false);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("invokeCmd", () => {
  it("posts the arguments to the command's route and passes replies through unchanged", async () => {
    for (const reply of ["null", "[]", '{"id":"p1","shot_count":0}', '"pong"']) {
      const calls = bridge({ status: 200, body: reply });
      expect(await invokeCmd("update_project", { projectId: "p1", body: { name: "x" } })).toEqual(JSON.parse(reply));
      expect(calls).toEqual([{ url: "/ipc/update_project", body: { projectId: "p1", body: { name: "x" } } }]);
    }
    const calls = bridge({ status: 200, body: "[]" });
    await invokeCmd("list_projects");
    expect(calls[0].body).toEqual({});
  });

  it("turns rejections into ApiError by status alone", async () => {
    const cases: { body: string; message: string; code: string | undefined }[] = [
      { body: '{"message":"项目不存在","code":"not_found"}', message: "项目不存在", code: "not_found" },
      { body: '"Command ping2 not found"', message: "Command ping2 not found", code: undefined },
      { body: "not json at all", message: "not json at all", code: undefined },
      { body: '{"message":"","code":"error"}', message: "", code: "error" },
    ];
    for (const c of cases) {
      bridge({ status: 400, body: c.body });
      const e = await failure(invokeCmd("get_project", { projectId: "x" }));
      expect(e.name).toBe("ApiError");
      expect([e.message, e.code]).toEqual([c.message, c.code]);
    }
  });

  it("reports a bridge that does not answer, or answers outside its protocol, as a request failure", async () => {
    for (const answer of [new TypeError("Failed to fetch"), { status: 401, body: "unauthorized" }, { status: 200, body: "<html>" }]) {
      bridge(answer);
      const e = await failure(invokeCmd("list_projects"));
      expect([e.message, e.code]).toEqual([REQUEST_FAILED_TEXT, undefined]);
    }
  });
});

describe("the model dialog", () => {
  it("asks with the core's message and, declined, fails as cancelled", async () => {
    bridge({ status: 400, body: MODEL_ERROR });
    const call = failure(invokeCmd("split_storyboard", { projectId: "p1", body: {}, ...NO_KEYS }));
    await vi.waitFor(() => expect(getSnapshot().confirm).not.toBeNull());
    const asked = getSnapshot().confirm!;
    expect(asked).toMatchObject({
      title: "未配置模型",
      message: "未配置文本模型，请前往设置页填写是否前往设置页配置？",
      confirmText: "去设置",
      cancelText: "取消",
      danger: false,
    });
    resolveConfirm(false);
    const e = await call;
    expect([e.message, e.code]).toEqual(["", "cancelled"]);
    expect(errorText(e, "操作失败")).toBe("");
  });

  it("opens the settings page with a full load when accepted", async () => {
    const assign = vi.fn();
    vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, pathname: "/projects", assign });
    bridge({ status: 400, body: MODEL_ERROR });
    const call = failure(invokeCmd("generate_shot", { shotId: "s1", body: {}, ...NO_KEYS }));
    await vi.waitFor(() => expect(getSnapshot().confirm).not.toBeNull());
    resolveConfirm(true);
    expect((await call).code).toBe("cancelled");
    expect(assign).toHaveBeenCalledWith("/settings");
  });

  it("a second failure replaces the open dialog and the first caller gets cancelled", async () => {
    bridge({ status: 400, body: MODEL_ERROR });
    const first = failure(invokeCmd("generate_shot", { shotId: "s1", body: {}, ...NO_KEYS }));
    await vi.waitFor(() => expect(getSnapshot().confirm).not.toBeNull());
    const firstId = getSnapshot().confirm!.id;
    const second = failure(invokeCmd("generate_batch", { projectId: "p1", body: { only_pending: true }, ...NO_KEYS }));
    await vi.waitFor(() => expect(getSnapshot().confirm?.id).not.toBe(firstId));
    expect((await first).code).toBe("cancelled");
    resolveConfirm(false);
    expect((await second).code).toBe("cancelled");
  });

  it("stays away on the settings page, where the failure is an ordinary one", async () => {
    window.history.replaceState(null, "", "/settings");
    bridge({ status: 400, body: MODEL_ERROR });
    const e = await failure(invokeCmd("test_model", { kind: "text", modelId: "", providerKey: null }));
    expect(getSnapshot().confirm).toBeNull();
    expect([e.message, e.code]).toEqual(["未配置文本模型，请前往设置页填写", "model_not_configured"]);
  });
});

describe("the binary transport", () => {
  function transport(answer: Response) {
    const calls: { url: string; init: RequestInit }[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn((url: string, init: RequestInit) => {
        calls.push({ url, init });
        return Promise.resolve(answer);
      }),
    );
    return calls;
  }

  it("sends a picked file as a multipart part beside the other arguments", async () => {
    const calls = transport(new Response('{"id":"i1"}', { status: 200 }));
    const file = new File([new Uint8Array([1, 2, 3])], "照片.PNG", { type: "image/png" });
    const args = { shotId: "s1", bytes: file, filename: "照片.PNG" };
    expect(await invokeCmd("upload_shot_image", args)).toEqual({ id: "i1" });
    const form = calls[0].init.body as FormData;
    expect(form).toBeInstanceOf(FormData);
    expect(JSON.parse(form.get("args") as string)).toEqual({ shotId: "s1", filename: "照片.PNG" });
    const part = form.get("bytes") as File;
    expect([part.name, part.size, part.type]).toEqual(["照片.PNG", 3, "image/png"]);
    // The browser writes the multipart type with its boundary.
    expect(calls[0].init.headers).not.toHaveProperty("Content-Type");
    expect(args.bytes).toBe(file);

    // A byte array still goes as JSON.
    const json = transport(new Response('{"id":"i2"}', { status: 200 }));
    await invokeCmd("upload_shot_image", { shotId: "s1", bytes: [1, 2], filename: "a.png" });
    expect(json[0].init.headers).toEqual({ "Content-Type": "application/json" });
    expect(sentJson(json[0].init)).toEqual({ shotId: "s1", bytes: [1, 2], filename: "a.png" });
  });

  it("asks for file replies as raw bytes and hands over the name and a Uint8Array", async () => {
    const calls = [
      () => invokeCmd("read_clip_bytes", { clipId: "c1" }),
      () => invokeCmd("export_zip", { projectId: "p1" }),
      () => invokeCmd("export_comic_strip", { projectId: "p1", mode: "strip" }),
    ];
    for (const call of calls) {
      const sent = transport(
        new Response(new Uint8Array([0, 137, 255]), {
          status: 200,
          headers: {
            "Content-Type": "application/octet-stream",
            "Content-Disposition": "attachment; filename*=UTF-8''%E6%BC%AB%E7%94%BB%20%231.png",
          },
        }),
      );
      const reply = await call();
      expect(sent[0].init.headers).toEqual({ Accept: "application/octet-stream", "Content-Type": "application/json" });
      expect(reply.filename).toBe("漫画 #1.png");
      expect(reply.data).toBeInstanceOf(Uint8Array);
      expect(Array.from(reply.data)).toEqual([0, 137, 255]);
    }
    // Failures keep their JSON form, message and code.
    transport(new Response('{"message":"没有可导出的分镜图","code":"no_images"}', { status: 400 }));
    const e = await failure(invokeCmd("export_zip", { projectId: "p1" }));
    expect([e.message, e.code]).toEqual(["没有可导出的分镜图", "no_images"]);
    // Other commands do not ask.
    const other = transport(new Response("[]", { status: 200 }));
    await invokeCmd("list_projects");
    expect(other[0].init.headers).toEqual({ "Content-Type": "application/json" });
  });
});

describe("errorText", () => {
  it("gives the message of an ApiError, nothing for cancelled, else the page's fallback", () => {
    expect(errorText(new ApiError("项目不存在", "not_found"), "删除失败")).toBe("项目不存在");
    expect(errorText(new ApiError("Command x not found"), "操作失败")).toBe("Command x not found");
    expect(errorText(new ApiError("", "cancelled"), "操作失败")).toBe("");
    expect(errorText(new Error("boom"), "保存失败")).toBe("保存失败");
    expect(errorText("text", "创建失败")).toBe("创建失败");
  });
});

// Compile-time checks of the command map: each line below must fail the type
// check, which `tsc` reports when the expected error is missing.
export async function commandMapRejects(): Promise<void> {
  // @ts-expect-error a misspelt command name
  await invokeCmd("get_projects", { projectId: "p1" });
  // @ts-expect-error a missing argument key
  await invokeCmd("update_shot", { shotId: "s1" });
  // @ts-expect-error an argument key the command does not take
  await invokeCmd("delete_shot", { shotId: "s1", projectId: "p1" });
  // @ts-expect-error credentials are sent as stored, null when absent, never left out
  await invokeCmd("split_storyboard", { projectId: "p1", body: {} });
  const shot = await invokeCmd("add_shot", { projectId: "p1", body: { content: "" } });
  // @ts-expect-error a reply field the core does not send
  void shot.video_clip_id;
  const job = await invokeCmd("get_job", { jobId: "j" });
  // @ts-expect-error a job status the core does not have
  void (job.status === "cancelled");
}
