import { useRef, useState, type MouseEvent } from "react";
import { PageHeader } from "../components/page-header";
import { CharacterCard } from "../features/characters/character-card";
import { NewCharacterPanel } from "../features/characters/new-character-panel";
import { invokeCmd } from "../lib/api";
import type { CharacterOut, StyleOut } from "../lib/commands";
import { useConfirmDelete, useErrorToast } from "../lib/use-feedback";
import { useLoad, useMounted } from "../lib/use-load";

export default function CharacterLibraryPage() {
  const showError = useErrorToast();
  const confirmDelete = useConfirmDelete();
  const [characters, setCharacters] = useState<CharacterOut[] | null>(null);
  const [styles, setStyles] = useState<StyleOut[]>([]);
  const mounted = useMounted();
  const shown = useRef<CharacterOut[] | null>(null);
  shown.current = characters;

  useLoad(() => Promise.all([invokeCmd("list_characters"), invokeCmd("list_styles")]), [], {
    onData: ([characterList, styleList]) => {
      setCharacters(characterList);
      setStyles(styleList);
    },
    // A failed load is not reported: the library shows as empty.
    onError: () => setCharacters([]),
  });

  const remove = async (e: MouseEvent, character: CharacterOut) => {
    e.preventDefault();
    e.stopPropagation();
    const yes = await confirmDelete("删除角色", "删除后无法恢复，确定删除该角色及其所有参考图？");
    if (!yes || !mounted()) return;
    // Each deletion puts back, on failure, the list it saw when it began.
    const before = shown.current;
    setCharacters((list) => list && list.filter((c) => c.id !== character.id));
    try {
      await invokeCmd("delete_character", { characterId: character.id });
    } catch (error) {
      if (!mounted()) return;
      setCharacters(before);
      showError(error, "删除失败");
    }
  };

  return (
    <div className="mx-auto w-full max-w-[80rem] px-6 py-14">
      <PageHeader title="角色库" description="管理角色，生成白底参考图用于后续一致性生图。" />
      <div className="mt-8 grid items-start gap-8 lg:grid-cols-[360px_minmax(0,1fr)]">
        <aside className="lg:sticky lg:top-24">
          <NewCharacterPanel styles={styles} />
        </aside>
        <section>
          {characters === null ? (
            <p className="py-16 text-center text-sm text-muted-foreground">加载中…</p>
          ) : characters.length === 0 ? (
            <div className="rounded-xl border-2 border-dashed border-border px-6 py-16 text-center text-sm text-muted-foreground">
              还没有角色，在左侧创建第一个吧。
            </div>
          ) : (
            <div className="grid grid-cols-1 gap-5 sm:grid-cols-2 xl:grid-cols-3">
              {characters.map((character) => (
                <CharacterCard key={character.id} character={character} onDelete={(e, character) => void remove(e, character)} />
              ))}
            </div>
          )}
        </section>
      </div>
    </div>
  );
}
