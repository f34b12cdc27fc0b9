-- Each shot's place in the project's video, in milliseconds.

ALTER TABLE shots ADD COLUMN start_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shots ADD COLUMN end_ms INTEGER NOT NULL DEFAULT 0;
