import { PageHeader } from "../components/page-header";

export default function CharacterLibraryPage() {
  return (
    <div className="mx-auto w-full max-w-[80rem] px-6 py-14">
      <PageHeader title="角色库" description="管理角色，生成白底参考图用于后续一致性生图。" />
    </div>
  );
}
