// Reply records of the core, as the pages read them.
export interface ProjectOut {
  id: string;
  name: string;
  script: string | null;
  type: string;
  status: string;
  shot_count: number;
  cover_storage_key: string | null;
  updated_at: string;
  [key: string]: unknown;
}

export interface ModelTestOut {
  ok: boolean;
  message: string;
}
