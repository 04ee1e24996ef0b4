import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useSyncExternalStore, type ReactNode } from 'react';
import { StateBox, initialState, type StoreState } from './state';
import { bridgeDeps, createActions, type ActionDeps, type Actions } from './actions';
import { createSearchActions, type SearchActions } from './searchActions';
import { isDesktop, listenEvent } from '../lib/bridge';
import { translate, type TextFn } from '../i18n';
import type { ScanProgress } from '../lib/types';
import { Selection } from './select';

type Setters = {
  [K in keyof StoreState as `set${Capitalize<string & K>}`]: (value: StoreState[K]) => void;
};

/** What a selector sees: the state, its setters, the actions and the outside world. */
export type Store = StoreState & Setters & Actions & SearchActions & { box: StateBox; deps: ActionDeps };

/** The parts of the store that never change for the page's life, and the whole store of a state. */
type Fixed = Setters & Actions & SearchActions & { box: StateBox; deps: ActionDeps; view: (state: StoreState) => Store };

const StoreContext = createContext<Fixed | null>(null);

function makeSetters(box: StateBox): Setters {
  const setters: Record<string, (v: unknown) => void> = {};
  for (const key of Object.keys(box.get())) {
    setters[`set${key[0].toUpperCase()}${key.slice(1)}`] = (value: unknown) => box.set({ [key]: value });
  }
  return setters as Setters;
}

export function StoreProvider({ children, deps = bridgeDeps }: { children: ReactNode; deps?: ActionDeps }) {
  const boxRef = useRef<StateBox>();
  if (!boxRef.current) boxRef.current = new StateBox(initialState(navigator.language));
  const box = boxRef.current;
  const fixed = useMemo<Fixed>(() => {
    const parts = { ...makeSetters(box), ...createActions(box, deps), ...createSearchActions(box, deps), box, deps };
    // One merged store per state, shared by every selector that runs on it.
    let seen: { state: StoreState; store: Store } | null = null;
    const view = (state: StoreState): Store => {
      if (seen?.state !== state) seen = { state, store: { ...state, ...parts } };
      return seen.store;
    };
    return { ...parts, view };
  }, [box, deps]);

  // Page-life listeners of the store, and the library titles.
  useEffect(() => {
    if (!isDesktop) return;
    const stops: Promise<() => void>[] = [
      listenEvent<ScanProgress>('scan-progress', (p) => box.set({ scanProgress: p })),
      listenEvent<string>('source-changed', (folder) => {
        if (typeof folder === 'string' && folder) void fixed.autoSyncSource(folder);
      }),
    ];
    void fixed.loadTitles();
    return () => {
      for (const s of stops) s.then((stop) => stop()).catch(() => {});
    };
  }, [box, fixed]);

  return <StoreContext.Provider value={fixed}>{children}</StoreContext.Provider>;
}

/**
 * Reads from the store: the component re-renders only when what the selector
 * answers changes (compared entry by entry, so a selector may answer a small
 * object of the fields it reads).
 */
export function useStore<T>(selector: (store: Store) => T): T {
  const fixed = useContext(StoreContext);
  if (!fixed) throw new Error('useStore must be used within StoreProvider');
  const selection = useRef<Selection<StoreState, Store, T>>();
  if (!selection.current) selection.current = new Selection();
  const reader = selection.current;
  const snapshot = useCallback(() => reader.read(fixed.box.get(), fixed.view, selector), [fixed, reader, selector]);
  return useSyncExternalStore(fixed.box.subscribe, snapshot);
}

/** The store's setters, actions and outside world: fixed for the page's life, so reading them never re-renders. */
export function useStoreActions(): Omit<Store, keyof StoreState> {
  const fixed = useContext(StoreContext);
  if (!fixed) throw new Error('useStoreActions must be used within StoreProvider');
  return fixed;
}

/** The text function of the current interface language. */
export function useT(): TextFn {
  const lang = useStore(selectLang);
  return useMemo<TextFn>(() => (key, values) => translate(lang, key, values), [lang]);
}

const selectLang = (s: Store) => s.lang;
