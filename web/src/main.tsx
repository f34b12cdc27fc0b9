import { lazy, StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter, Route, Routes } from "react-router";
import "./index.css";
import { NotFoundPage } from "./pages/status-pages";
import { RootLayout } from "./root-layout";

// One code chunk per route; the slot shows a spinner while one loads.
const StartPage = lazy(() => import("./pages/start"));
const ProjectListPage = lazy(() => import("./pages/projects"));
const ProjectWorkspacePage = lazy(() => import("./pages/project-workspace"));
const CharacterLibraryPage = lazy(() => import("./pages/characters"));
const CharacterPage = lazy(() => import("./pages/character"));
const StyleLibraryPage = lazy(() => import("./pages/styles"));
const SettingsPage = lazy(() => import("./pages/settings"));

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BrowserRouter>
      <Routes>
        <Route element={<RootLayout />}>
          <Route index element={<StartPage />} />
          <Route path="projects" element={<ProjectListPage />} />
          <Route path="projects/workspace" element={<ProjectWorkspacePage />} />
          <Route path="characters" element={<CharacterLibraryPage />} />
          <Route path="characters/workspace" element={<CharacterPage />} />
          <Route path="styles" element={<StyleLibraryPage />} />
          <Route path="settings" element={<SettingsPage />} />
          <Route path="*" element={<NotFoundPage />} />
        </Route>
      </Routes>
    </BrowserRouter>
  </StrictMode>,
);
