// The backend commands of each area of the interface, one hook per area, over
// the store's typed command client.
import { useMemo } from 'react';
import { useStoreActions } from './Store';
import type { ArgsOf } from '../lib/commands';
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
      frames: (path: string) => deps.invoke('get_frames', { path }),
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

/** The editor tools' commands: the beat grid, reframing, voices and narration. */
export function useEditorToolCommands() {
  const { deps } = useStoreActions();
  return useMemo(
    () => ({
      detectBeats: (path: string) => deps.invoke('detect_beats', { path }),
      reframe: (req: unknown) => deps.invoke('reframe_clip', { req }),
      voices: () => deps.invoke('tts_voices'),
      setClone: (req: unknown) => deps.invoke('tts_set_clone', { req }),
      speak: (req: unknown) => deps.invoke('tts_generate', { req }),
      installedModels: () => deps.invoke('installed_models'),
    }),
    [deps],
  );
}

/** The editor's commands: projects, the project waiting to open, sound lengths and the editor's settings. */
export function useEditorCommands() {
  const { deps } = useStoreActions();
  return useMemo(
    () => ({
      listProjects: () => deps.invoke('list_projects'),
      saveProject: (input: unknown) => deps.invoke('save_project', { input }),
      loadProject: (id: string) => deps.invoke('load_project', { id }),
      deleteProject: (id: string) => deps.invoke('delete_project', { id }),
      takePendingOpen: () => deps.invoke('take_pending_open'),
      audioDuration: (path: string) => deps.invoke('audio_duration', { path }),
      saveSettings: (settings: Settings) => deps.invoke('save_settings', { settings }),
    }),
    [deps],
  );
}

/** The places' commands: the list of places and setting or clearing items' places. */
export function usePlaceCommands() {
  const { deps } = useStoreActions();
  return useMemo(
    () => ({
      list: () => deps.invoke('list_places'),
      set: (paths: string[], lat: number, lon: number) => deps.invoke('set_place', { paths, lat, lon }),
      clear: (paths: string[]) => deps.invoke('clear_place', { paths }),
    }),
    [deps],
  );
}

/** The people's commands: the list of people, renaming one, and the installed models. */
export function usePeopleCommands() {
  const { deps } = useStoreActions();
  return useMemo(
    () => ({
      list: () => deps.invoke('list_people'),
      rename: (id: string, name: string) => deps.invoke('rename_person', { id, name }),
      installedModels: () => deps.invoke('installed_models'),
    }),
    [deps],
  );
}

/** The sharing page's commands: its state, its settings and a new access code. */
export function useShareCommands() {
  const { deps } = useStoreActions();
  return useMemo(
    () => ({
      status: () => deps.invoke('share_status'),
      update: (change: ArgsOf<'share_update'>) => deps.invoke('share_update', change),
      newCode: () => deps.invoke('share_new_code'),
    }),
    [deps],
  );
}
