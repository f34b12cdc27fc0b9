import type { ComponentType } from "react";
import type { ProjectType } from "../../lib/commands";

export type WorkspaceTabKey = "storyboard" | "generate" | "compose" | "export";

export interface PanelProps {
  projectId: string;
  projectType: ProjectType;
}

// The panel each workspace tab shows. Only the shown one is mounted; a tab
// whose panel is not built yet shows an empty slot.
export const WORKSPACE_PANELS: Record<WorkspaceTabKey, ComponentType<PanelProps> | null> = {
  storyboard: null,
  generate: null,
  compose: null,
  export: null,
};
