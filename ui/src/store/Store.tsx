import { createContext, useContext, useEffect, useMemo, useRef, useSyncExternalStore, type ReactNode } from 'react';
import { StateBox, initialState, type StoreState } from './state';
import { bridgeDeps, createActions, type ActionDeps, type Actions } from './actions';
import { createSearchActions, type SearchActions } from './searchActions';
import { isDesktop, listenEvent } from '../lib/bridge';
import { translate, type TextFn } from '../i18n';
import type { ScanProgress } from '../lib/types';

type Setters = {
  [K in keyof StoreState as `set${Capitalize<string & K>}`]: (value: StoreState[K]) => void;
};

export type Store = StoreState & Setters & Actions & SearchActions & { box: StateBox; deps: ActionDeps };

const StoreContext = createContext<Store | null>(null);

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
  const actions = useMemo(() => ({ ...createActions(box, deps), ...createSearchActions(box, deps) }), [box, deps]);
  const setters = useMemo(() => makeSetters(box), [box]);
  const state = useSyncExternalStore(box.subscribe, box.get);

  // Page-life listeners of the store, and the library titles.
  useEffect(() => {
    if (!isDesktop) return;
    const stops: Promise<() => void>[] = [
      listenEvent<ScanProgress>('scan-progress', (p) => box.set({ scanProgress: p })),
      listenEvent<string>('source-changed', (folder) => {
        if (typeof folder === 'string' && folder) void actions.autoSyncSource(folder);
      }),
    ];
    void actions.loadTitles();
    return () => {
      for (const s of stops) s.then((stop) => stop()).catch(() => {});
    };
  }, [box, actions]);

  const store = useMemo<Store>(() => ({ ...state, ...setters, ...actions, box, deps }), [state, setters, actions, box, deps]);
  return <StoreContext.Provider value={store}>{children}</StoreContext.Provider>;
}

export function useStore(): Store {
  const store = useContext(StoreContext);
  if (!store) throw new Error('useStore must be used within StoreProvider');
  return store;
}

/** The text function of the current interface language. */
export function useT(): TextFn {
  const { lang } = useStore();
  return useMemo<TextFn>(() => (key, values) => translate(lang, key, values), [lang]);
}
