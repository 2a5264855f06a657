import { sizeText } from '../lib/format';
import { texts } from '../lib/texts';
import type { ProcessUsage } from '../lib/types';
import { sparkPath, type UsageHistory } from '../lib/usage';

const W = 120;
const H = 24;

function Spark({ kind, label, values, floor, value }: { kind: string; label: string; values: number[]; floor: number; value: string }) {
  return (
    <div className="spark-row" data-spark={kind} data-samples={values.length}>
      <span className="spark-label small muted">{label}</span>
      <svg className="spark" width={W} height={H} viewBox={`-1 -1 ${W + 2} ${H + 2}`} preserveAspectRatio="none" role="img" aria-label={`${label} ${value}`}>
        <path d={sparkPath(values, W, H, floor)} />
      </svg>
      <span className="spark-value small mono nowrap">{value}</span>
    </div>
  );
}

/** CPU and memory of the last minutes as two small line charts, the latest figure beside each. */
export function UsageSparks({ history }: { history: UsageHistory }) {
  const s = history.samples;
  if (!s.length) return null;
  const last = s[s.length - 1];
  return (
    <div className="usage-sparks" title={texts.usageWindow}>
      {/* CPU is drawn against at least 10 %, so an idle task does not look busy. */}
      <Spark kind="cpu" label="CPU" values={s.map((x) => x.cpuPercent)} floor={10} value={`${last.cpuPercent.toFixed(1)}%`} />
      <Spark kind="rss" label={texts.memory} values={s.map((x) => x.rssBytes)} floor={0} value={sizeText(last.rssBytes)} />
    </div>
  );
}

/** The run's processes with what each of them uses, busiest first. */
export function ProcessUsageTable({ procs }: { procs: ProcessUsage[] }) {
  if (!procs.length) return null;
  const rows = [...procs].sort((a, b) => b.cpuPercent - a.cpuPercent || b.rssBytes - a.rssBytes);
  return (
    <table className="proc-usage small" data-proc-usage>
      <thead>
        <tr>
          <th>PID</th>
          <th>{texts.command}</th>
          <th className="num">CPU</th>
          <th className="num">{texts.memory}</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((p) => (
          <tr key={p.pid} data-pid={p.pid}>
            <td className="mono">{p.pid}</td>
            <td className="mono ellipsis" title={p.command}>
              {p.command}
            </td>
            <td className="num mono nowrap">{p.cpuPercent.toFixed(1)}%</td>
            <td className="num mono nowrap">{sizeText(p.rssBytes)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
