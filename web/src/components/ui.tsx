import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Icon } from './Icon';
import { copyText } from '../lib/copy';
import { texts } from '../lib/texts';
import { absTime } from '../lib/format';
import type { ReadinessReport } from '../lib/types';
import {
  readinessKind,
  readinessLabels,
  readinessTooltip,
  runReadinessLabels,
  runReadinessTooltip,
  type RunReadiness,
  statusLabels,
  statusSpins,
  type DisplayStatus,
  type TabKey,
  tabs,
} from '../lib/status';

export function Spinner({ size = 14 }: { size?: number }) {
  return <Icon name="loader" size={size} className="spin" />;
}

/**
 * A task's status; a running one also says whether its run is ready, and keeps spinning until it
 * is, so "running" right after a restart does not read as "serving".
 */
export function StatusBadge({ status, ready, readyAt }: { status: DisplayStatus; ready?: RunReadiness; readyAt?: string }) {
  const spins = statusSpins(status) && ready !== 'ready';
  return (
    <span
      className={`badge status-${status}` + (ready ? ` run-${ready}` : '')}
      data-status={status}
      data-ready={ready}
      title={ready && runReadinessTooltip(ready, readyAt ? absTime(readyAt) : '')}
    >
      {spins && <Spinner size={11} />}
      {statusLabels[status]}
      {ready && <span className="ready-mark">{runReadinessLabels[ready]}</span>}
    </span>
  );
}

export function ReadinessBadge({ report, loading }: { report: ReadinessReport | null | undefined; loading: boolean }) {
  // A finished check without a report means the task could not be checked (a broken task file).
  if (!loading && !report)
    return (
      <span className="badge ready-checking" title={texts.readinessUnknownTip} data-readiness="unknown">
        {texts.readinessUnknown}
      </span>
    );
  const kind = loading ? 'checking' : readinessKind(report);
  return (
    <span className={`badge ready-${kind}`} title={readinessTooltip(report, loading)} data-readiness={kind}>
      {readinessLabels[kind]}
    </span>
  );
}

export function KeepAliveBadge() {
  return (
    <span className="badge badge-muted" title={texts.keepAliveTip}>
      {texts.keepAlive}
    </span>
  );
}

export function Chip({ children, active, onClick, title }: { children: ReactNode; active?: boolean; onClick?: () => void; title?: string }) {
  if (onClick) {
    return (
      <button type="button" className={'chip' + (active ? ' active' : '')} onClick={onClick} title={title}>
        {children}
      </button>
    );
  }
  return (
    <span className="chip" title={title}>
      {children}
    </span>
  );
}

export function ErrorState({ message, onRetry }: { message: string; onRetry: () => void }) {
  return (
    <div className="state-box error-state" role="alert">
      <Icon name="alert" size={28} />
      <div className="state-title">{texts.loadFailed}</div>
      <div className="state-text">{message}</div>
      <button type="button" className="btn" onClick={onRetry}>
        <Icon name="refresh" /> {texts.retry}
      </button>
    </div>
  );
}

/** A page whose task or workspace the daemon does not know: nothing to retry, a way back. */
export function MissingState({ title, text }: { title: string; text: string }) {
  return (
    <div className="state-box" role="alert" data-missing>
      <Icon name="info" size={28} />
      <div className="state-title">{title}</div>
      <div className="state-text">{text}</div>
    </div>
  );
}

export function EmptyState({ title, text, icon = 'box' }: { title: string; text?: ReactNode; icon?: string }) {
  return (
    <div className="state-box">
      <Icon name={icon} size={28} />
      <div className="state-title">{title}</div>
      {text && <div className="state-text">{text}</div>}
    </div>
  );
}

export function Loading({ text = texts.loading }: { text?: string }) {
  return (
    <div className="state-box loading-state">
      <Spinner size={22} />
      <div className="state-text">{text}</div>
    </div>
  );
}

export function Tabs({ value, counts, onChange }: { value: TabKey; counts: Record<TabKey, number>; onChange: (t: TabKey) => void }) {
  return (
    <div className="tabs" role="tablist">
      {tabs.map((t) => (
        <button
          key={t.key}
          type="button"
          role="tab"
          aria-selected={value === t.key}
          className={'tab' + (value === t.key ? ' active' : '')}
          onClick={() => onChange(t.key)}
        >
          {t.label}
          <span className="tab-count">{counts[t.key]}</span>
        </button>
      ))}
    </div>
  );
}

export function SearchBox({ value, onChange, placeholder }: { value: string; onChange: (v: string) => void; placeholder: string }) {
  return (
    <label className="search">
      <Icon name="search" />
      <input type="search" value={value} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}

export function CopyButton({ text, label = texts.copy, className = 'btn' }: { text: string; label?: string; className?: string }) {
  const [done, setDone] = useState(false);
  return (
    <button
      type="button"
      className={className}
      onClick={async () => {
        await copyText(text);
        setDone(true);
        window.setTimeout(() => setDone(false), 1200);
      }}
    >
      <Icon name={done ? 'check' : 'copy'} /> {label}
    </button>
  );
}

export function Dialog({
  title,
  onClose,
  children,
  wide,
  actions,
}: {
  title: ReactNode;
  onClose: () => void;
  children: ReactNode;
  wide?: boolean;
  actions?: ReactNode;
}) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className={'dialog' + (wide ? ' wide' : '')} role="dialog" aria-modal="true" aria-label={typeof title === 'string' ? title : undefined}>
        <div className="dialog-head">
          <div className="dialog-title">{title}</div>
          <div className="dialog-actions">{actions}</div>
          <button type="button" className="icon-btn" onClick={onClose} aria-label={texts.close}>
            <Icon name="x" />
          </button>
        </div>
        <div className="dialog-body">{children}</div>
      </div>
    </div>
  );
}

/** A read-only field whose text is selected on open and on focus. */
export function SelectedField({ value, multiline }: { value: string; multiline?: boolean }) {
  const ref = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (el) {
      el.focus();
      el.select();
    }
  }, [value]);
  const select = () => ref.current?.select();
  return multiline ? (
    <textarea ref={ref} className="field mono" readOnly value={value} onFocus={select} rows={3} />
  ) : (
    <input ref={ref} className="field mono" readOnly value={value} onFocus={select} />
  );
}

export function Menu({ label, children }: { label: ReactNode; children: (close: () => void) => ReactNode }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);
  return (
    <div className="menu-wrap" ref={ref}>
      <button type="button" className="btn" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {label}
      </button>
      {open && (
        <div className="menu" role="menu">
          {children(() => setOpen(false))}
        </div>
      )}
    </div>
  );
}

export function MenuItem({ onClick, icon, children }: { onClick: () => void; icon?: string; children: ReactNode }) {
  return (
    <button type="button" role="menuitem" className="menu-item" onClick={onClick}>
      {icon && <Icon name={icon} />}
      {children}
    </button>
  );
}

export function PageHeader({ title, description, actions, children }: { title: ReactNode; description?: ReactNode; actions?: ReactNode; children?: ReactNode }) {
  return (
    <div className="page-header">
      <div className="page-header-main">
        <h1>{title}</h1>
        {description && <p className="muted">{description}</p>}
        {children}
      </div>
      {actions && <div className="page-actions">{actions}</div>}
    </div>
  );
}
