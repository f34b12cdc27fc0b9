import { PageHeader } from "../components/page-header";

export default function StyleLibraryPage() {
  return (
    <div className="mx-auto w-full max-w-[80rem] px-6 py-14">
      <PageHeader
        title="画风库"
        description="画风 = 一段提示词 + 预览图。系统预设不可改；自定义可编辑/删除，生图时绑定使用。"
      />
    </div>
  );
}
