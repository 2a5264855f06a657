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
      { to: '/', label: 'Velmora 项目', icon: 'folder' },
      { to: '/tasks', label: '运行中任务', icon: 'list' },
    ];
  }
  return [
    { to: '/repos', label: 'Git 仓库', icon: 'git' },
    { to: '/resources', label: '链接资源', icon: 'link' },
    { to: '/tasks', label: '任务列表', icon: 'list' },
    { to: '/settings', label: '设置', icon: 'settings' },
  ];
}
