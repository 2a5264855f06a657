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
  runReadiness,
  runReadinessLabels,
  runReadinessTooltip,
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

describe('runReadiness', () => {
  const r = (status: string, running: boolean, ready?: boolean, lastError?: string) => ({ status, running, ready, lastError });
  it.each([
    ['running, steps not yet passed', r('running', true), false, 'waiting'],
    ['running and ready', r('running', true, true), false, 'ready'],
    // The flag is cleared on every transition, but a record in flight may still carry it.
    ['starting shows its own spinner', r('starting', true, true), false, undefined],
    ['starting reads as running in the simple rules, and is not ready', r('starting', true), true, 'waiting'],
    ['stopping', r('stopping', true, true), false, undefined],
    ['a failed run kept alive is not called ready', r('running', true, true, 'boom'), false, undefined],
    ['a run that ended well needs no mark', r('done', false, true), false, undefined],
    ['stopped', r('stopped', false), false, undefined],
  ])('%s', (_name, task, simple, want) => {
    expect(runReadiness(task, simple as boolean)).toBe(want);
  });

  it('labels and tooltips', () => {
    expect(runReadinessLabels.ready).toBe('就绪');
    expect(runReadinessLabels.waiting).toBe('等待就绪');
    expect(runReadinessTooltip('ready', '2024-05-01 10:00:00')).toContain('2024-05-01 10:00:00');
    expect(runReadinessTooltip('ready', '')).not.toContain('（');
    expect(runReadinessTooltip('waiting', 'x')).not.toContain('x');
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
    expect(readinessLabels[readinessKind({ ...base, status: 'ready', ready: true })]).toBe('参数齐全');
    expect(readinessLabels[readinessKind({ ...base, status: 'missing_secret' })]).toBe('缺密钥');
    expect(readinessLabels[readinessKind({ ...base, status: 'missing_required' })]).toBe('缺参数');
    expect(readinessLabels[readinessKind({ ...base, status: 'warning' })]).toBe('警告');
    expect(readinessLabels[readinessKind(null)]).toBe('检查中');
  });
  it('tooltips', () => {
    expect(readinessTooltip(null, true)).toBe('检查任务上下文中');
    expect(readinessTooltip({ ...base, status: 'ready', ready: true }, false)).toBe('任务所需的参数和密钥都已设置');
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
