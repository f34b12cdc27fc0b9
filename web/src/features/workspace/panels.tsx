import type { ComponentType } from "react";
import type { ProjectType } from "../../lib/commands";
import { ExportTab } from "./export/export-tab";
import { ImageTab } from "./image/image-tab";
import { StoryboardTab } from "./storyboard/storyboard-tab";
import { VideoTab } from "./video/video-tab";

export type WorkspaceTabKey = "storyboard" | "generate" | "compose" | "export";

export interface PanelProps {
  projectId: string;
  projectType: ProjectType;
}

// The panel each workspace tab shows. Only the shown one is mounted; a tab
// whose panel is not built yet shows an empty slot.
export const WORKSPACE_PANELS: Record<WorkspaceTabKey, ComponentType<PanelProps> | null> = {
  storyboard: StoryboardTab,
  generate: ImageTab,
  compose: VideoTab,
  export: ExportTab,
};
