import { Download, X } from "lucide-react";
import { useEffect, useState } from "react";
import { invokeCmd } from "../lib/api";
import type { Update } from "../lib/commands";
import { dismissToast, emitToast } from "../lib/feedback";
import { Dialog, DialogPanel } from "./dialog";
import { Spinner } from "./spinner";
import { Button } from "./ui/button";

// The window's bridge leaves this marker when the desktop window loads its
// page; a plain browser never has it, so it never checks for updates.
export function inDesktopShell(): boolean {
  return document.cookie.split(";").some((c) => c.trim() === "qelvo_desktop=1");
}

const RESTART_DELAY_MS = 1200;

// Asks the shell once per page load whether a newer signed release is out,
// and offers to install it and restart.
export function UpdateChecker() {
  const [update, setUpdate] = useState<Update | null>(null);
  const [installing, setInstalling] = useState(false);

  useEffect(() => {
    if (!inDesktopShell()) return;
    let mounted = true;
    invokeCmd("plugin:updater|check").then(
      (found) => {
        if (mounted && found) setUpdate(found);
      },
      () => {}, // a failed check is no update, and says nothing
    );
    return () => {
      mounted = false;
    };
  }, []);

  if (!update) return null;

  const close = () => setUpdate(null);

  const install = async () => {
    setInstalling(true);
    const progress = emitToast("info", "正在下载更新…", 0);
    try {
      await invokeCmd("plugin:updater|download_and_install", { rid: update.rid, onEvent: null });
      dismissToast(progress);
      emitToast("success", "下载完成，即将重启…", 3000);
      await new Promise((resolve) => window.setTimeout(resolve, RESTART_DELAY_MS));
      await invokeCmd("plugin:process|restart");
    } catch {
      dismissToast(progress);
      emitToast("error", "下载失败，请稍后重试", 4000);
      setInstalling(false);
    }
  };

  return (
    <Dialog
      onClose={close}
      labelledBy="qelvo-update-title"
      closeOnEscape={!installing}
      closeOnBackdrop={!installing}
      backdropClassName="bg-black/30"
      backdropTestId="update-backdrop"
    >
      <DialogPanel className="max-w-[28rem] bg-background p-7 text-left dark:bg-card">
        <div className="flex items-center gap-3">
          <div className="flex size-10 shrink-0 items-center justify-center rounded-lg bg-primary/10 text-primary">
            <Download className="size-5" />
          </div>
          <h2 id="qelvo-update-title" className="flex-1 text-lg font-semibold">
            发现新版本
          </h2>
          {!installing && (
            <button
              type="button"
              aria-label="关闭"
              onClick={close}
              className="-m-1 cursor-pointer rounded-sm p-1 text-muted-foreground transition-colors hover:text-foreground"
            >
              <X className="size-4" />
            </button>
          )}
        </div>
        <p className="mt-4 text-sm text-muted-foreground">
          新版本 <span className="font-medium text-foreground">v{update.version}</span> 已发布，建议立即更新。
        </p>
        {update.body && (
          <div className="mt-4 max-h-48 overflow-y-auto rounded-md bg-muted/50 p-3 text-sm whitespace-pre-wrap">
            {update.body}
          </div>
        )}
        <div className="mt-6 flex justify-end gap-2">
          <Button variant="ghost" className="h-11" disabled={installing} onClick={close}>
            稍后
          </Button>
          <Button className="h-11" disabled={installing} onClick={() => void install()}>
            {installing ? (
              <>
                <Spinner className="size-4 border-primary-foreground/30 border-t-primary-foreground" />
                更新中…
              </>
            ) : (
              <>
                <Download />
                立即更新
              </>
            )}
          </Button>
        </div>
      </DialogPanel>
    </Dialog>
  );
}
