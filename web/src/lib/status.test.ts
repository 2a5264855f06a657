import { describe, expect, it } from 'vitest';
import {
  missingForStart,
  canStop,
  displayStatus,
  isActive,
  matchesSearch,
  readinessKind,
  readinessLabels,
  readinessTooltip,
  statusLabels,
  tabCounts,
} from './status';

const t = (status: string | undefined, running: boolean, lastError?: string) => ({ status, running, lastError });

describe('displayStatus', () => {
  it.each([
    ['error', false, undefined, 'error'],
    ['running', true, 'boom', 'error'],
    ['error', true, undefined, 'error'],
    ['starting', true, undefined, 'starting'],
    ['stopping', true, undefined, 'stopping'],
    ['running', true, undefined, 'running'],
    ['done', false, undefined, 'success'],
    ['stopped', false, undefined, 'stopped'],
    [undefined, false, undefined, 'stopped'],
    ['weird', false, undefined, 'stopped'],
  ])('%s running=%s lastError=%s -> %s', (status, running, lastError, want) => {
    expect(displayStatus(t(status as string, running as boolean, lastError as string | undefined))).toBe(want);
  });

  it('simple rules drop starting and stopping', () => {
    expect(displayStatus(t('starting', true), true)).toBe('running');
    expect(displayStatus(t('stopping', false), true)).toBe('stopped');
    expect(displayStatus(t('starting', false), true)).toBe('stopped');
  });

  it('labels', () => {
    expect(statusLabels.error).toBe('失败');
    expect(statusLabels.success).toBe('已完成');
    expect(statusLabels.starting).toBe('启动中');
  });
});

describe('actions', () => {
  it('error while running offers restart, not stop', () => {
    expect(canStop(t('error', true))).toBe(false);
    expect(canStop(t('running', true))).toBe(true);
    expect(canStop(t('stopped', false))).toBe(false);
  });
});

describe('tabs', () => {
  it('counts starting, running and stopping as running', () => {
    const c = tabCounts(['starting', 'running', 'stopping', 'success', 'error', 'stopped', 'stopped']);
    expect(c).toEqual({ all: 7, running: 3, success: 1, stopped: 2, error: 1 });
  });
  it('host list keeps only active tasks', () => {
    expect(isActive(t('starting', false))).toBe(true);
    expect(isActive(t('stopping', true))).toBe(true);
    expect(isActive(t('error', true))).toBe(false);
    expect(isActive(t('done', false))).toBe(false);
  });
  it('search matches name or description case-insensitively', () => {
    expect(matchesSearch({ name: 'WebServer' }, 'webs')).toBe(true);
    expect(matchesSearch({ name: 'x', description: 'Runs The API' }, 'the api')).toBe(true);
    expect(matchesSearch({ name: 'x' }, 'y')).toBe(false);
    expect(matchesSearch({ name: 'x' }, '  ')).toBe(true);
  });
});

describe('readiness', () => {
  const base = { taskName: 'a', ready: false };
  it('labels', () => {
    expect(readinessLabels[readinessKind({ ...base, status: 'ready', ready: true })]).toBe('可启动');
    expect(readinessLabels[readinessKind({ ...base, status: 'missing_secret' })]).toBe('缺密钥');
    expect(readinessLabels[readinessKind({ ...base, status: 'missing_required' })]).toBe('缺参数');
    expect(readinessLabels[readinessKind({ ...base, status: 'warning' })]).toBe('警告');
    expect(readinessLabels[readinessKind(null)]).toBe('检查中');
  });
  it('tooltips', () => {
    expect(readinessTooltip(null, true)).toBe('检查任务上下文中');
    expect(readinessTooltip({ ...base, status: 'ready', ready: true }, false)).toBe('任务参数已就绪');
    expect(
      readinessTooltip(
        { ...base, status: 'missing_secret', missingSecrets: ['SECRET_A', 'SECRET_B'], missingRequired: ['DB_URL'], warnings: ['w1'] },
        false,
      ),
    ).toBe('缺密钥: SECRET_A, SECRET_B；缺参数: DB_URL；警告: w1');
    expect(readinessTooltip({ ...base, status: 'warning' }, false)).toBe('任务上下文存在问题');
  });
});

describe('missingForStart', () => {
  it('names the tasks a start-all would start without their required values', () => {
    const tasks = [
      { key: 'w:p:api', name: 'api', running: false },
      { key: 'w:p:web', name: 'web', running: true },
      { key: 'w:p:job', name: 'job', running: false },
      { key: 'w:p:new', name: 'new', running: false },
    ];
    const reports = {
      'w:p:api': { missingRequired: ['DB_URL', 'TOKEN'] },
      // Running: start-all leaves it alone, so its missing value does not matter.
      'w:p:web': { missingRequired: ['PORT'] },
      'w:p:job': { missingRequired: [] },
    };
    expect(missingForStart(tasks, reports)).toEqual([{ name: 'api', missing: ['DB_URL', 'TOKEN'] }]);
  });
});
