import { useEffect, useRef, useState } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { BackLink } from "../components/back-link";
import { ImagePreview } from "../components/image-preview";
import { PageHeader } from "../components/page-header";
import { PageLoader } from "../components/page-loader";
import { AppearancePanel } from "../features/characters/appearance-panel";
import { PortraitCard } from "../features/characters/portrait-card";
import { invokeCmd } from "../lib/api";
import { assetUrl } from "../lib/asset";
import type { CharacterImageOut, CharacterOut, StyleOut } from "../lib/commands";
import { byok } from "../lib/settings";
import { styleIdOrNull } from "../lib/style-options";
import { useBusyAction } from "../lib/use-busy-action";
import { useConfirmDelete, useErrorToast } from "../lib/use-feedback";
import { useLoad, useMounted } from "../lib/use-load";

export default function CharacterPage() {
  const [params] = useSearchParams();
  const id = params.get("id");
  const navigate = useNavigate();

  useEffect(() => {
    // Replaced, so that going back does not return to the empty page.
    if (!id) void navigate("/characters", { replace: true });
  }, [id, navigate]);

  if (!id) return <PageLoader />;
  // A new id starts a new page state.
  return <CharacterView key={id} id={id} />;
}

function CharacterView({ id }: { id: string }) {
  const confirmDelete = useConfirmDelete();
  const [character, setCharacter] = useState<CharacterOut | null>(null);
  const [images, setImages] = useState<CharacterImageOut[]>([]);
  const [styles, setStyles] = useState<StyleOut[]>([]);
  const [appearance, setAppearance] = useState("");
  const [styleId, setStyleId] = useState("");
  const saving = useBusyAction();
  const generating = useBusyAction();
  const [viewer, setViewer] = useState<number | null>(null);
  const mounted = useMounted();
  const shownImages = useRef(images);
  shownImages.current = images;

  const showError = useErrorToast();
  const fail = (error: unknown) => showError(error, "操作失败");

  useLoad(
    () =>
      Promise.all([
        invokeCmd("get_character", { characterId: id }),
        invokeCmd("list_character_images", { characterId: id }),
        invokeCmd("list_styles"),
      ]),
    [id],
    {
      onData: ([loaded, imageList, styleList]) => {
        setCharacter(loaded);
        setImages(imageList);
        setStyles(styleList);
        setAppearance(loaded.appearance);
        setStyleId(loaded.style_id ?? "");
      },
      onError: fail,
    },
  );

  // Stores the fields as typed; the fields keep what the user typed.
  const saveFields = async () => {
    const updated = await invokeCmd("update_character", {
      characterId: id,
      body: { appearance, style_id: styleIdOrNull(styleId) },
    });
    if (mounted()) setCharacter(updated);
  };

  const save = () => void saving.run(saveFields);

  // The core takes the style from the character as just saved.
  const generate = () =>
    void generating.run(async () => {
      await saveFields();
      const portrait = await invokeCmd("generate_character_image", {
        characterId: id,
        body: { appearance },
        ...(await byok("image")),
      });
      if (mounted()) setImages((list) => [portrait, ...list.map((image) => ({ ...image, is_primary: false }))]);
    });

  const makePrimary = async (imageId: string) => {
    try {
      await invokeCmd("set_primary_character_image", { characterId: id, imageId });
      if (mounted()) setImages((list) => list.map((image) => ({ ...image, is_primary: image.id === imageId })));
    } catch (error) {
      fail(error);
    }
  };

  const remove = async (imageId: string) => {
    const yes = await confirmDelete("删除参考图", "删除后无法恢复，确定删除该参考图？");
    if (!yes || !mounted()) return;
    const before = shownImages.current;
    setImages((list) => list.filter((image) => image.id !== imageId));
    try {
      await invokeCmd("delete_character_image", { characterId: id, imageId });
      // Deleting the primary portrait makes the core promote another one.
      const list = await invokeCmd("list_character_images", { characterId: id });
      if (mounted()) setImages(list);
    } catch (error) {
      if (mounted()) setImages(before);
      fail(error);
    }
  };

  const viewerIndex = viewer === null ? 0 : Math.min(viewer, images.length - 1);
  const selectInViewer = (position: number) => {
    const image = images[position];
    if (image && !image.is_primary) void makePrimary(image.id);
    setViewer(null);
  };

  return (
    <div className="mx-auto w-full max-w-[80rem] px-6 py-10">
      <BackLink href="/characters">角色库</BackLink>
      <PageHeader
        className="mt-6"
        title={character ? character.name : "角色"}
        description={character?.style_name ? `画风 · ${character.style_name}` : "管理参考图，用于后续一致性生图"}
      />
      <div className="mt-8 grid items-start gap-8 lg:grid-cols-[400px_minmax(0,1fr)]">
        <aside className="lg:sticky lg:top-24">
          <AppearancePanel
            appearance={appearance}
            styleId={styleId}
            styles={styles}
            saving={saving.busy}
            generating={generating.busy}
            onAppearance={setAppearance}
            onStyleId={setStyleId}
            onSave={save}
            onGenerate={generate}
          />
        </aside>
        <section>
          <h2 className="text-lg font-semibold">{`参考图（${images.length}）`}</h2>
          {images.length === 0 ? (
            <div className="mt-4 rounded-xl border-2 border-dashed border-border px-6 py-16 text-center text-sm text-muted-foreground">
              还没有参考图，点击「生成参考图」
            </div>
          ) : (
            <div className="mt-4 grid grid-cols-1 gap-5 sm:grid-cols-2 xl:grid-cols-3">
              {images.map((image, position) => (
                <PortraitCard
                  key={image.id}
                  image={image}
                  onPreview={() => setViewer(position)}
                  onMakePrimary={() => void makePrimary(image.id)}
                  onDelete={() => void remove(image.id)}
                />
              ))}
            </div>
          )}
        </section>
      </div>
      {viewer !== null && images.length > 0 && (
        <ImagePreview
          images={images.map((image) => ({ url: assetUrl(image.storage_key) ?? "", alt: character?.name ?? "" }))}
          index={viewerIndex}
          onClose={() => setViewer(null)}
          onIndex={setViewer}
          onSelect={selectInViewer}
          selectLabel="设为主图"
        />
      )}
    </div>
  );
}
