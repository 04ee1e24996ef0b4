// The backend commands of each area of the interface, one hook per area, over
// the store's typed command client.
import { useMemo } from 'react';
import { useStoreActions } from './Store';
import type { MediaKind, Settings } from '../lib/types';

/** A library item's own commands: its folder, rating and tags, analysis and recording date. */
export function useItemCommands() {
  const { deps } = useStoreActions();
  return useMemo(
    () => ({
      reveal: (path: string) => deps.invoke('reveal_item', { path }),
      meta: (path: string) => deps.invoke('get_item_meta', { path }),
      saveMeta: (path: string, tags: string[], rating: number) => deps.invoke('set_item_meta', { path, tags, rating }),
      analyze: (thumb: unknown, file: string) => deps.invoke('analyze_item', { thumb, file }),
      recordedDate: (path: string, kind: MediaKind) => deps.invoke('recorded_date', { path, kind }),
    }),
    [deps],
  );
}

/** The settings window's commands: models, the machine measurement, the cache, logs and updates. */
export function useSettingsCommands() {
  const { deps } = useStoreActions();
  return useMemo(
    () => ({
      desktop: deps.desktop,
      installedModels: () => deps.invoke('installed_models'),
      cacheInfo: () => deps.invoke('cache_info'),
      benchmark: () => deps.invoke('benchmark_machine'),
      download: (id: string) => deps.invoke('download_model', { id }),
      cancelDownload: (id: string) => deps.invoke('cancel_download', { id }),
      clearCache: () => deps.invoke('clear_cache'),
      checkUpdate: () => deps.invoke('check_update'),
      installUpdate: () => deps.invoke('install_update'),
      openLogs: () => deps.invoke('open_log_dir'),
      save: (settings: Settings) => deps.invoke('save_settings', { settings }),
    }),
    [deps],
  );
}
