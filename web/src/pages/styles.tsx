import { useState } from "react";
import { PageHeader } from "../components/page-header";
import { NewStylePanel } from "../features/styles/new-style-panel";
import { StyleCard } from "../features/styles/style-card";
import { StyleEditor } from "../features/styles/style-editor";
import { invokeCmd } from "../lib/api";
import type { StyleOut } from "../lib/commands";
import { useConfirmDelete, useErrorToast } from "../lib/use-feedback";
import { useLoad, useMounted } from "../lib/use-load";

export default function StyleLibraryPage() {
  const showError = useErrorToast();
  const confirmDelete = useConfirmDelete();
  const [styles, setStyles] = useState<StyleOut[] | null>(null);
  const mounted = useMounted();
  const [editingId, setEditingId] = useState<string | null>(null);

  const { reload } = useLoad(() => invokeCmd("list_styles"), [], {
    onData: setStyles,
    // A failed load is not reported: the list shows empty.
    onError: () => setStyles([]),
  });

  // Saved or not, a closed editor shows the list as the core now has it. A
  // save that ends after the editor moved to another card leaves that one open.
  const closeEditor = (styleId: string) => {
    setEditingId((current) => (current === styleId ? null : current));
    void reload();
  };

  const remove = async (style: StyleOut) => {
    const yes = await confirmDelete("删除画风", "删除该自定义画风？");
    if (!yes || !mounted()) return;
    try {
      await invokeCmd("delete_style", { styleId: style.id });
      if (mounted()) setStyles((list) => list && list.filter((s) => s.id !== style.id));
    } catch (error) {
      showError(error, "操作失败");
    }
  };

  return (
    <div className="mx-auto w-full max-w-[80rem] px-6 py-14">
      <PageHeader
        title="画风库"
        description="画风 = 一段提示词 + 预览图。系统预设不可改；自定义可编辑/删除，生图时绑定使用。"
      />
      <div className="mt-8 grid items-start gap-8 lg:grid-cols-[360px_minmax(0,1fr)]">
        <aside className="lg:sticky lg:top-24">
          <NewStylePanel onCreated={(style) => setStyles((list) => [style, ...(list ?? [])])} />
        </aside>
        <section>
          {styles === null ? (
            <p className="py-16 text-center text-sm text-muted-foreground">加载中…</p>
          ) : (
            <div className="grid grid-cols-1 gap-5 sm:grid-cols-2 xl:grid-cols-3">
              {styles.map((style) =>
                style.id === editingId ? (
                  <StyleEditor key={style.id} style={style} onClose={() => closeEditor(style.id)} />
                ) : (
                  <StyleCard
                    key={style.id}
                    style={style}
                    onEdit={() => setEditingId(style.id)}
                    onDelete={() => void remove(style)}
                  />
                ),
              )}
            </div>
          )}
        </section>
      </div>
    </div>
  );
}
