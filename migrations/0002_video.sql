-- Video projects: a project type (existing projects are comics), narration
-- tracks and composed clips.

ALTER TABLE projects ADD COLUMN type TEXT NOT NULL DEFAULT 'comic';

CREATE TABLE audio_tracks (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    "index" INTEGER NOT NULL,
    text TEXT NOT NULL,
    storage_key TEXT NOT NULL,
    duration REAL NOT NULL DEFAULT 0,
    original_duration REAL NOT NULL DEFAULT 0,
    subtitle TEXT,
    speaker TEXT,
    speech_rate INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE TABLE video_clips (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    storage_key TEXT NOT NULL,
    duration REAL NOT NULL DEFAULT 0,
    format TEXT NOT NULL DEFAULT 'mp4',
    params TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE INDEX ix_audio_tracks_project_id ON audio_tracks(project_id);
CREATE INDEX ix_video_clips_project_id ON video_clips(project_id);
