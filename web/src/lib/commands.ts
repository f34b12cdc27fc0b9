// Every command the pages call, with the arguments it takes and the reply it
// gives. `invokeCmd` is checked against this map, so a misspelt name, a
// missing or unknown argument key, or a reply field the core does not send
// fails the type check instead of failing at run time.
//
// Reply records list their keys in the order the core writes them.

// --- records: projects --------------------------------------------------------

export type ProjectType = "comic" | "video";

export interface ProjectOut {
  id: string;
  name: string;
  script: string;
  status: string;
  style_id: string | null;
  style_name: string | null;
  aspect_ratio: string;
  tts_speaker: string | null;
  tts_speech_rate: number;
  type: string;
  shot_count: number;
  cover_storage_key: string | null;
  created_at: string;
  updated_at: string;
}

export interface ProjectCreate {
  name: string;
  script?: string | null;
  type?: string | null;
}

// Absent keeps a column; null clears only `style_id` and `tts_speaker`.
export interface ProjectUpdate {
  name?: string | null;
  script?: string | null;
  status?: string | null;
  aspect_ratio?: string | null;
  style_id?: string | null;
  tts_speaker?: string | null;
  tts_speech_rate?: number | null;
}

export interface SubtitleSentence {
  start_ms: number;
  end_ms: number;
  text: string;
}

export interface AudioTrack {
  id: string;
  project_id: string;
  index: number;
  text: string;
  storage_key: string;
  duration: number;
  original_duration: number;
  subtitle: { text: string; sentences: SubtitleSentence[] } | null;
  speaker: string | null;
  speech_rate: number;
  created_at: string;
}

export interface VideoClip {
  id: string;
  project_id: string;
  storage_key: string;
  duration: number;
  format: string;
  params: Record<string, unknown> | null;
  created_at: string;
}

// A file for the user to save. `invokeCmd` asks for these replies as raw
// bytes, so `data` is always a Uint8Array here (JSON clients get an array of
// byte values instead).
export interface ExportOut {
  filename: string;
  data: Uint8Array;
}

// --- records: shots -------------------------------------------------------------

export interface CharacterRefOut {
  id: string;
  name: string;
  primary_image_storage_key: string | null;
}

export interface ShotOut {
  id: string;
  project_id: string;
  index: number;
  content: string;
  prompt: string | null;
  style_hint: string | null;
  style_id: string | null;
  style_name: string | null;
  status: string;
  character_ids: string[];
  characters: CharacterRefOut[];
  selected_image_storage_key: string | null;
  image_count: number;
  created_at: string;
  updated_at: string;
}

export interface ShotAdd {
  content?: string | null;
  prompt?: string | null;
}

export interface OrderIn {
  shot_ids: string[];
}

export interface ShotUpdate {
  content?: string | null;
  prompt?: string | null;
  style_hint?: string | null;
  style_id?: string | null;
  character_ids?: string[] | null;
}

export interface ShotImageOut {
  id: string;
  storage_key: string;
  prompt: string | null;
  params: Record<string, unknown> | null;
  is_selected: boolean;
  created_at: string;
}

export interface GenerateIn {
  aspect_ratio?: string | null;
  seed?: number | null;
  ref_strength?: number | null;
}

// --- records: characters and styles ---------------------------------------------

export interface CharacterImageOut {
  id: string;
  storage_key: string;
  prompt: string | null;
  is_primary: boolean;
  created_at: string;
}

export interface CharacterOut {
  id: string;
  name: string;
  age: string | null;
  gender: string | null;
  appearance: string;
  style_id: string | null;
  style_name: string | null;
  primary_image: CharacterImageOut | null;
  image_count: number;
  created_at: string;
}

export interface CharacterCreate {
  name: string;
  age?: string | null;
  gender?: string | null;
  appearance: string;
  style_id?: string | null;
}

export interface CharacterUpdate {
  name?: string | null;
  age?: string | null;
  gender?: string | null;
  appearance?: string | null;
  style_id?: string | null;
}

export interface GenerateImageIn {
  appearance?: string | null;
  style_hint?: string | null;
  // null is refused by the core: leave the key out for "1:1".
  aspect_ratio?: string;
}

export interface StyleOut {
  id: string;
  name: string;
  prompt: string;
  preview_storage_key: string;
  type: string;
  editable: boolean;
  created_at: string;
}

export interface StyleCreate {
  name: string;
  prompt: string;
  preview_storage_key?: string | null;
}

export interface StyleUpdate {
  name?: string | null;
  prompt?: string | null;
  preview_storage_key?: string | null;
}

export interface StylePreviewOut {
  preview_storage_key: string;
}

// --- records: jobs and connection tests -----------------------------------------

export type JobType = "split" | "tts" | "batch_generate" | "regenerate_shots" | "compose_video";
export type JobStatus = "pending" | "running" | "done" | "failed";

export interface JobResult {
  status: "ok" | "error";
  image_url?: string;
  error?: string;
}

export interface JobOut {
  id: string;
  type: JobType;
  status: JobStatus;
  total: number;
  done: number;
  failed: number;
  results: Record<string, JobResult>;
  error: string | null;
  created_at: string;
}

export interface BatchStartedOut {
  id: string;
  type: JobType;
  status: JobStatus;
  total: number;
  project_id: string;
}

export interface BatchGenerateIn {
  aspect_ratio?: string | null;
  only_pending?: boolean;
  seed?: number | null;
  ref_strength?: number | null;
}

export interface ModelTestOut {
  ok: boolean;
  message: string;
}

// --- records: the shell's updater ----------------------------------------------

// A newer release the update service offers; `rid` names it to the install.
export interface Update {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string;
  rawJson: Record<string, unknown>;
}

// --- the command map --------------------------------------------------------------

// A command without arguments.
export type NoArgs = Record<string, never>;

// Credentials travel as stored: null when the setting is absent.
type Credentials = { apiKey: string | null; modelId: string | null };
type StyleCredentials = { providerKey: string | null; imageModelId: string | null };

type ProjectArg = { projectId: string };
type ShotArg = { shotId: string };
type CharacterArg = { characterId: string };

export interface Commands {
  // Projects
  list_projects: { args: NoArgs; reply: ProjectOut[] };
  get_project: { args: ProjectArg; reply: ProjectOut };
  create_project: { args: { body: ProjectCreate }; reply: ProjectOut };
  update_project: { args: ProjectArg & { body: ProjectUpdate }; reply: ProjectOut };
  delete_project: { args: ProjectArg; reply: null };
  list_audio_tracks: { args: ProjectArg; reply: AudioTrack[] };
  list_video_clips: { args: ProjectArg; reply: VideoClip[] };
  read_clip_bytes: { args: { clipId: string }; reply: ExportOut };

  // Shots
  list_shots: { args: ProjectArg; reply: ShotOut[] };
  add_shot: { args: ProjectArg & { body: ShotAdd }; reply: ShotOut };
  reorder_shots: { args: ProjectArg & { body: OrderIn }; reply: ShotOut[] };
  update_shot: { args: ShotArg & { body: ShotUpdate }; reply: ShotOut };
  delete_shot: { args: ShotArg; reply: null };
  list_shot_images: { args: ShotArg; reply: ShotImageOut[] };
  select_shot_image: { args: ShotArg & { imageId: string }; reply: ShotImageOut };
  // A picked file goes as a Blob (binary transport); an array of byte values is the JSON form.
  upload_shot_image: { args: ShotArg & { bytes: number[] | Blob; filename: string }; reply: ShotImageOut };
  generate_shot: { args: ShotArg & { body: GenerateIn } & Credentials; reply: ShotImageOut };
  regenerate_shot: { args: ShotArg & { body: GenerateIn } & Credentials; reply: ShotImageOut };

  // Characters
  list_characters: { args: NoArgs; reply: CharacterOut[] };
  get_character: { args: CharacterArg; reply: CharacterOut };
  create_character: { args: { body: CharacterCreate }; reply: CharacterOut };
  update_character: { args: CharacterArg & { body: CharacterUpdate }; reply: CharacterOut };
  delete_character: { args: CharacterArg; reply: null };
  list_character_images: { args: CharacterArg; reply: CharacterImageOut[] };
  set_primary_character_image: { args: CharacterArg & { imageId: string }; reply: CharacterImageOut };
  delete_character_image: { args: CharacterArg & { imageId: string }; reply: null };
  generate_character_image: { args: CharacterArg & { body: GenerateImageIn } & Credentials; reply: CharacterImageOut };

  // Styles
  list_styles: { args: NoArgs; reply: StyleOut[] };
  preview_style: { args: { prompt: string } & StyleCredentials; reply: StylePreviewOut };
  create_style: { args: { body: StyleCreate } & StyleCredentials; reply: StyleOut };
  update_style: { args: { styleId: string; body: StyleUpdate } & StyleCredentials; reply: StyleOut };
  delete_style: { args: { styleId: string }; reply: null };

  // Exports
  export_comic_strip: { args: ProjectArg & { mode: string }; reply: ExportOut };
  export_zip: { args: ProjectArg; reply: ExportOut };

  // Jobs
  get_job: { args: { jobId: string }; reply: JobOut };
  list_active_jobs: { args: ProjectArg; reply: JobOut[] };
  split_storyboard: { args: ProjectArg & { body: { script?: string | null } } & Credentials; reply: BatchStartedOut };
  regenerate_shots_from_audio: { args: ProjectArg & Credentials; reply: BatchStartedOut };
  generate_audio: { args: ProjectArg & { body: Record<string, never>; apiKey: string | null }; reply: BatchStartedOut };
  generate_batch: { args: ProjectArg & { body: BatchGenerateIn } & Credentials; reply: BatchStartedOut };
  compose_video: { args: ProjectArg & { body: Record<string, never> }; reply: BatchStartedOut };

  // Connection tests
  test_model: { args: { kind: string; modelId: string; providerKey: string | null }; reply: ModelTestOut };
  test_tts: { args: { apiKey: string | null; speaker: string | null; speechRate: number | null }; reply: ModelTestOut };

  // The shell's keychain service (not a core command, same bridge). A write
  // answers "memory" when the session has no keychain and the value is held
  // by the running studio only; a failing keychain answers with an AppError.
  keychain_get: { args: { entry: string }; reply: string | null };
  keychain_set: { args: { entry: string; value: string }; reply: null | "memory" };

  // The shell's update and process plugins, answered to the window's pages only.
  // `onEvent` is the progress channel of the install, which nothing listens to.
  "plugin:updater|check": { args: NoArgs; reply: Update | null };
  "plugin:updater|download_and_install": { args: { rid: number; onEvent: null }; reply: null };
  "plugin:process|restart": { args: NoArgs; reply: null };
}

export type CommandName = keyof Commands;
export type CommandArgsOf<N extends CommandName> = Commands[N]["args"];
export type CommandReply<N extends CommandName> = Commands[N]["reply"];

// Commands without arguments may be called with none.
export type CommandArgsParam<N extends CommandName> = CommandArgsOf<N> extends NoArgs
  ? [args?: CommandArgsOf<N>]
  : [args: CommandArgsOf<N>];
