import { texts } from './texts';

export type Mode = 'standalone' | 'host';

/** The shape is chosen once at load time from the page's path. */
export function modeFromPath(pathname: string): Mode {
  return pathname.startsWith('/vantor/velmora') ? 'host' : 'standalone';
}

export function basenameFor(mode: Mode): string {
  return mode === 'host' ? '/vantor/velmora' : '/vantor/web';
}

export interface NavEntry {
  to: string;
  label: string;
  icon: string;
}

export function navEntries(mode: Mode): NavEntry[] {
  if (mode === 'host') {
    return [
      { to: '/', label: texts.nav.hostProjects, icon: 'folder' },
      { to: '/tasks', label: texts.nav.hostTasks, icon: 'list' },
    ];
  }
  return [
    { to: '/repos', label: texts.nav.repos, icon: 'git' },
    { to: '/resources', label: texts.nav.resources, icon: 'link' },
    { to: '/tasks', label: texts.nav.tasks, icon: 'list' },
    { to: '/settings', label: texts.nav.settings, icon: 'settings' },
  ];
}
