import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter, Link, Route, Routes } from 'react-router';
import './styles.css';
import { AppContext } from './lib/app';
import { texts } from './lib/texts';
import { api } from './lib/api';
import { adoptTokenFromURL } from './lib/auth';
import { basenameFor, modeFromPath, type Mode } from './lib/mode';
import type { RunnerInfo } from './lib/types';
import { Shell } from './components/Shell';
import { ReposPage } from './pages/Repos';
import { TasksPage } from './pages/Tasks';
import { WorkspacePage } from './pages/Workspace';
import { TaskPage } from './pages/Task';
import { ResourcesPage } from './pages/Resources';
import { SettingsPage } from './pages/Settings';
import { HostScopePage } from './pages/HostScope';

function NotFound() {
  return (
    <div className="state-box notfound">
      <div className="big">404</div>
      <div className="state-title">{texts.notFound}</div>
      <Link to="/" className="btn">
        {texts.home}
      </Link>
    </div>
  );
}

function App({ mode }: { mode: Mode }) {
  const [runner, setRunner] = useState<RunnerInfo | null>(null);
  useEffect(() => {
    api.runner().then(setRunner, () => setRunner(null));
  }, []);
  return (
    <AppContext.Provider value={{ mode, runner }}>
      <BrowserRouter basename={basenameFor(mode)}>
        <Routes>
          <Route element={<Shell />}>
            {mode === 'host' ? (
              <>
                <Route index element={<ReposPage />} />
                <Route path="tasks" element={<TasksPage />} />
                <Route path="tasks/:taskKey" element={<TaskPage />} />
                <Route path="projects/:projectId" element={<HostScopePage />} />
                <Route path="projects/:projectId/tasks/:taskId" element={<HostScopePage />} />
                <Route path="workspaces/:workspaceKey" element={<WorkspacePage />} />
              </>
            ) : (
              <>
                <Route index element={<ReposPage />} />
                <Route path="repos" element={<ReposPage />} />
                <Route path="tasks" element={<TasksPage />} />
                <Route path="resources" element={<ResourcesPage />} />
                <Route path="tasks/:taskKey" element={<TaskPage />} />
                <Route path="workspaces/:workspaceKey" element={<WorkspacePage />} />
                <Route path="settings" element={<SettingsPage />} />
              </>
            )}
            <Route path="*" element={<NotFound />} />
          </Route>
        </Routes>
      </BrowserRouter>
    </AppContext.Provider>
  );
}

// Before the first request: the token of a daemon beyond loopback comes in the fragment.
adoptTokenFromURL();
const mode = modeFromPath(window.location.pathname);
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App mode={mode} />
  </StrictMode>,
);
