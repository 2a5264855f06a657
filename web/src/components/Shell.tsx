import { useEffect, useState } from 'react';
import { Link, NavLink, Outlet, useLocation } from 'react-router';
import { Icon } from './Icon';
import { useApp } from '../lib/app';
import { navEntries } from '../lib/mode';
import { bottomBarLabel, versionTooltip } from '../lib/labels';
import { useConnection } from '../lib/useLive';
import { texts } from '../lib/texts';

function readCollapsed(): boolean {
  try {
    return localStorage.getItem('vantor:sidebar') === 'collapsed';
  } catch {
    return false;
  }
}

export function Shell() {
  const { mode, runner } = useApp();
  const nav = navEntries(mode);
  const [collapsed, setCollapsed] = useState(readCollapsed);
  const [drawer, setDrawer] = useState(false);
  const loc = useLocation();
  const connection = useConnection();
  const offline = connection === 'down';

  useEffect(() => {
    setDrawer(false);
    // A new page starts at the top; list pages restore their own position after loading.
    window.scrollTo(0, 0);
  }, [loc.pathname]);
  useEffect(() => {
    try {
      localStorage.setItem('vantor:sidebar', collapsed ? 'collapsed' : 'expanded');
    } catch {
      /* storage unavailable */
    }
  }, [collapsed]);

  const brandName = mode === 'host' ? 'Velmora' : runner?.name ?? '';
  const isActive = (to: string) =>
    to === '/' ? loc.pathname === '/' || loc.pathname.startsWith('/projects') : loc.pathname === to || loc.pathname.startsWith(to + '/');

  return (
    <div className={'shell' + (collapsed ? ' collapsed' : '')}>
      <header className="topbar">
        <button type="button" className="icon-btn menu-btn" aria-label={texts.shell.menu} onClick={() => setDrawer((d) => !d)}>
          <Icon name="menu" size={18} />
        </button>
        <Link to="/" className="logo" aria-label={texts.home} title={texts.home}>
          <span className="logo-badge">V</span>
        </Link>
        <div className="brand">
          <span className="brand-name">Vantor</span>
          {brandName && (
            <>
              <span className="brand-dot">·</span>
              <span className="brand-runner" title={brandName}>
                {brandName}
              </span>
            </>
          )}
        </div>
        <span className="version-badge" title={versionTooltip(runner as unknown as Record<string, unknown> | null)}>
          {runner?.version || '-'}
        </span>
      </header>
      <aside className={'sidebar' + (drawer ? ' open' : '')}>
        <nav>
          {nav.map((n) => (
            <NavLink
              key={n.to}
              to={n.to}
              end={n.to === '/'}
              className={() => 'nav-item' + (isActive(n.to) ? ' active' : '')}
              title={n.label}
            >
              <Icon name={n.icon} size={18} />
              <span className="nav-label">{n.label}</span>
            </NavLink>
          ))}
        </nav>
        <button
          type="button"
          className="nav-item collapse-btn"
          onClick={() => setCollapsed((c) => !c)}
          title={collapsed ? texts.shell.expandSidebar : texts.shell.collapseSidebar}
          aria-label={collapsed ? texts.shell.expandSidebar : texts.shell.collapseSidebar}
        >
          <Icon name={collapsed ? 'chevronRight' : 'chevronLeft'} size={18} />
          <span className="nav-label">{texts.fold}</span>
        </button>
      </aside>
      {drawer && <div className="drawer-backdrop" onClick={() => setDrawer(false)} />}
      <main className={'content' + (offline ? ' offline' : '')} data-connection={connection}>
        {offline && (
          <div className="daemon-down" role="alert">
            <Icon name="alert" /> {texts.daemonDown}
          </div>
        )}
        <Outlet />
      </main>
      <nav className="bottombar">
        {nav.slice(0, 3).map((n) => (
          <NavLink key={n.to} to={n.to} end={n.to === '/'} className={() => 'bottom-item' + (isActive(n.to) ? ' active' : '')}>
            <Icon name={n.icon} size={20} />
            <span>{bottomBarLabel(n.label)}</span>
          </NavLink>
        ))}
      </nav>
    </div>
  );
}
