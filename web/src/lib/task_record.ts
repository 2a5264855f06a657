// Made from src/taskrecord/fields.h by `make task-record-ts`; edit that list, not this.
import type {
  DeclaredProcessState,
  HTTPProbeState,
  ProcessState,
  TaskUsage,
} from "./types";

/** A task as the API answers it. */
export interface TaskRecord {
  declaredProcesses?: DeclaredProcessState[];
  description?: string;
  httpProbes?: HTTPProbeState[];
  keepAliveForever?: boolean;
  keepAliveUntil?: string;
  key: string;
  lastError?: string;
  logDir?: string;
  logURLBase?: string;
  name: string;
  processes?: ProcessState[];
  project?: string;
  ready?: boolean;
  readyAt?: string;
  restartFiles?: string[];
  runId?: string;
  running: boolean;
  sourcePath: string;
  startedAt?: string;
  stateFile?: string;
  status?: string;
  stopFile?: string;
  stoppedAt?: string;
  tags?: string[];
  usage?: TaskUsage;
  version: string;
  workdir?: string;
}
