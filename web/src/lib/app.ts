import { createContext, useContext } from 'react';
import type { Mode } from './mode';
import type { RunnerInfo } from './types';

export interface AppState {
  mode: Mode;
  runner: RunnerInfo | null;
}

export const AppContext = createContext<AppState>({ mode: 'standalone', runner: null });

export function useApp(): AppState {
  return useContext(AppContext);
}
