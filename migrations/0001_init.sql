-- The first schema: styles, projects with their shots and shot images, and
-- the character library. shots and shot_images refer to each other; SQLite
-- accepts a reference to a table created later in the same script.

CREATE TABLE styles (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    prompt TEXT NOT NULL,
    preview_storage_key TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT 'custom',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE TABLE projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    script TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'draft',
    style_id TEXT DEFAULT NULL REFERENCES styles(id) ON DELETE SET NULL,
    aspect_ratio TEXT NOT NULL DEFAULT '1:1',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE TABLE shots (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    "index" INTEGER NOT NULL,
    content TEXT NOT NULL DEFAULT '',
    prompt TEXT,
    style_hint TEXT,
    style_id TEXT REFERENCES styles(id) ON DELETE SET NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    selected_image_id TEXT REFERENCES shot_images(id) ON DELETE SET NULL,
    video_clip_id TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE TABLE shot_images (
    id TEXT PRIMARY KEY,
    shot_id TEXT NOT NULL REFERENCES shots(id) ON DELETE CASCADE,
    storage_key TEXT NOT NULL,
    prompt TEXT,
    params TEXT,
    is_selected INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE TABLE shot_characters (
    shot_id TEXT NOT NULL REFERENCES shots(id) ON DELETE CASCADE,
    character_id TEXT NOT NULL REFERENCES characters(id) ON DELETE CASCADE,
    PRIMARY KEY (shot_id, character_id)
);

CREATE TABLE characters (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    age TEXT,
    gender TEXT,
    appearance TEXT NOT NULL,
    style_id TEXT REFERENCES styles(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE TABLE character_images (
    id TEXT PRIMARY KEY,
    character_id TEXT NOT NULL REFERENCES characters(id) ON DELETE CASCADE,
    storage_key TEXT NOT NULL,
    prompt TEXT,
    params TEXT,
    is_primary INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE INDEX ix_shots_project_id ON shots(project_id);
CREATE INDEX ix_shot_images_shot_id ON shot_images(shot_id);
CREATE INDEX ix_character_images_character_id ON character_images(character_id);
