import type { StateBox } from './state';
import type { LibrarySummary, MediaItem, PendingImport } from '../lib/types';
import { isUnder, sameFolder } from '../lib/format';
import { translate } from '../i18n';
import * as bridge from '../lib/bridge';
import type { ClassifyAnswer, Invoke, TrashAnswer } from '../lib/commands';
import { createEditorActions } from './editorActions';

/** What the actions need of the outside world (the bridge, or a test's fake). */
export interface ActionDeps {
  /** False in the browser preview, where nothing reaches a backend. */
  desktop: boolean;
  invoke: Invoke;
  /** Follows a backend event until the answered function is called. */
  listen<T>(event: string, handler: (payload: T) => void): Promise<() => void>;
  showMessage(text: string): Promise<void>;
  logFrontend(level: bridge.LogLevel, message: string): void;
}

export const bridgeDeps: ActionDeps = {
  desktop: bridge.isDesktop,
  invoke: bridge.invoke,
  listen: bridge.listenEvent,
  showMessage: bridge.showMessage,
  logFrontend: bridge.logFrontend,
};

function summaryOrNull(s: LibrarySummary | null | undefined): LibrarySummary | null {
  return s && Number(s.frames) !== 0 ? s : null;
}

/** The library's actions: folders, scanning and indexing, status, titles and removing items. */
export function createLibraryActions(box: StateBox, deps: ActionDeps = bridgeDeps) {
  const { get, set } = box;
  const err = (e: unknown) => bridge.errorText(e);

  const saveSession = (sources: string[], items: MediaItem[]) => {
    deps.invoke('save_session', { sources, items }).catch(() => {});
  };

  async function refreshLibraryStatus(sources?: string[], items?: MediaItem[]): Promise<void> {
    const s = sources ?? get().sources;
    const paths = (items ?? get().items).map((i) => i.path).filter((p): p is string => !!p);
    try {
      const answer = await deps.invoke('library_status', { sources: s, paths });
      set({ missingPaths: new Set(answer?.missing_paths ?? []), offlineSources: new Set(answer?.offline_sources ?? []) });
    } catch (e) {
      console.error('library status failed', e);
    }
  }

  function setClassification(answer: ClassifyAnswer | null): void {
    set({ smartFolders: answer?.folders ?? [], smartTags: answer?.tags ?? [], colorBuckets: answer?.colors ?? [] });
  }

  async function refreshClassification(): Promise<void> {
    try {
      setClassification(await deps.invoke('classify'));
    } catch (e) {
      console.error('classify failed', e);
    }
  }

  async function refreshCovers(): Promise<void> {
    try {
      const covers = await deps.invoke('best_covers');
      if (!covers || covers.length === 0) return;
      const byPath = new Map(covers.map((c) => [c.path, c.thumb]));
      let changed = false;
      const items = get().items.map((item) => {
        const cover = item.path ? byPath.get(item.path) : undefined;
        if (cover !== undefined && cover !== item.thumb) {
          changed = true;
          return { ...item, thumb: cover };
        }
        return item;
      });
      if (changed) set({ items });
    } catch (e) {
      console.error('covers failed', e);
    }
  }

  async function buildIndexNow(folder?: string | null, quiet = false): Promise<void> {
    if (!deps.desktop) return;
    const folders = folder ? [folder] : get().sources;
    if (folders.length === 0) return;
    set({ indexing: true });
    let current = folders[0];
    try {
      let last: LibrarySummary | null | undefined;
      for (const f of folders) {
        current = f;
        last = await deps.invoke('index_source', { root: f });
      }
      if (last !== undefined) set({ indexed: last });
      void refreshClassification();
      void refreshCovers();
      void refreshLibraryStatus();
    } catch (e) {
      console.error(e);
      if (quiet) deps.logFrontend('error', `index failed for ${current}: ${err(e)}`);
      else await deps.showMessage(err(e));
    } finally {
      set({ indexing: false });
    }
  }

  /**
   * Adds a folder through the backend's one operation (`add_folder`): it scans the
   * folder, records it and its items in the session, announces `library-changed`
   * (the root then reloads the session), indexes it and announces again. The page
   * shows the scan until the session is recorded, then the indexing until the answer.
   * A failure before the session was recorded is the scan's (`onScanFailure`); one
   * after it is the indexing's, shown, or only logged when `quiet`.
   */
  async function addFolder(
    folder: string,
    opts: { quiet: boolean; showScan: boolean; onScanFailure: (e: unknown) => Promise<void> },
  ): Promise<void> {
    if (opts.showScan) set({ scanning: true, scanProgress: { done: 0, total: 0 } });
    let recorded = false;
    const stop = await deps.listen<string>('library-changed', (changed) => {
      if (recorded || typeof changed !== 'string' || !sameFolder(changed, folder)) return;
      recorded = true;
      set({ scanning: false, indexing: true });
    });
    try {
      const summary = await deps.invoke('add_folder', { root: folder });
      if (summary !== undefined) set({ indexed: summary });
    } catch (e) {
      console.error(e);
      if (!recorded) await opts.onScanFailure(e);
      else if (opts.quiet) deps.logFrontend('error', `index failed for ${folder}: ${err(e)}`);
      else await deps.showMessage(err(e));
    } finally {
      stop();
      set({ scanning: false, indexing: false });
    }
  }

  // Auto-sync: one run per folder at a time; requests during a run queue exactly one more.
  const syncing = new Set<string>();
  const syncAgain = new Set<string>();

  async function autoSyncSource(folder: string, quiet = false): Promise<void> {
    if (syncing.has(folder)) {
      syncAgain.add(folder);
      return;
    }
    syncing.add(folder);
    try {
      await addFolder(folder, {
        quiet,
        showScan: false,
        onScanFailure: async (e) => {
          console.error('auto-sync failed', e);
          deps.logFrontend('error', `auto-sync failed for ${folder}: ${err(e)}`);
        },
      });
    } finally {
      syncing.delete(folder);
    }
    if (syncAgain.delete(folder)) await autoSyncSource(folder, false);
  }

  let resumed = false;
  async function resumeImports(): Promise<void> {
    if (resumed) return;
    resumed = true;
    let pending: PendingImport[] = [];
    try {
      pending = (await deps.invoke('pending_imports')) ?? [];
    } catch {
      pending = [];
    }
    for (const entry of pending) {
      if (entry.stage === 'scan') {
        set({ scanning: true, scanProgress: { done: 0, total: 0 } });
        try {
          await autoSyncSource(entry.root, true);
        } finally {
          set({ scanning: false });
        }
      } else if (get().sources.includes(entry.root)) {
        await buildIndexNow(entry.root, true);
      }
    }
  }

  async function importFolder(): Promise<void> {
    if (!deps.desktop) {
      await deps.showMessage(translate(get().lang, 'common.desktopOnly'));
      return;
    }
    let folder: string | null;
    try {
      folder = await deps.invoke('pick_folder');
    } catch (e) {
      console.error(e);
      await deps.showMessage(err(e));
      return;
    }
    if (!folder) return;
    await addFolder(folder, { quiet: false, showScan: true, onScanFailure: (e) => deps.showMessage(err(e)) });
  }

  async function removeSource(folder: string): Promise<void> {
    let summary: LibrarySummary | null;
    try {
      summary = await deps.invoke('remove_source', { root: folder });
    } catch (e) {
      console.error(e);
      await deps.showMessage(err(e));
      return;
    }
    const s = get();
    const sources = s.sources.filter((x) => x !== folder);
    const items = s.items.filter((i) => !(i.path && isUnder(i.path, folder)));
    const folderFilter = s.folderFilter && isUnder(s.folderFilter, folder) ? null : s.folderFilter;
    set({ sources, items, indexed: summaryOrNull(summary), folderFilter });
    saveSession(sources, items);
    void refreshClassification();
    void refreshLibraryStatus(sources, items);
  }

  function dropPaths(paths: string[], summary: LibrarySummary | null | undefined): void {
    const gone = new Set(paths);
    const s = get();
    const items = s.items.filter((i) => !(i.path && gone.has(i.path)));
    const missingPaths = new Set([...s.missingPaths].filter((p) => !gone.has(p)));
    set({ items, missingPaths, indexed: summaryOrNull(summary) });
    saveSession(get().sources, items);
  }

  async function removeItems(paths: string[], exclude = false): Promise<void> {
    try {
      const summary = await deps.invoke('remove_items', { paths, exclude });
      dropPaths(paths, summary);
    } catch (e) {
      console.error(e);
      await deps.showMessage(err(e));
    }
  }

  async function trashItems(paths: string[]): Promise<void> {
    let answer: TrashAnswer;
    try {
      answer = await deps.invoke('trash_items', { paths });
    } catch (e) {
      console.error(e);
      await deps.showMessage(err(e));
      return;
    }
    const failed = new Set(answer?.failed ?? []);
    dropPaths(
      paths.filter((p) => !failed.has(p)),
      answer?.summary,
    );
    if (failed.size > 0) await deps.showMessage(translate(get().lang, 'files.trashFailed', { n: failed.size }));
  }

  async function setTitle(path: string, title: string): Promise<void> {
    const text = title.trim();
    const titles = new Map(get().titles);
    if (text === '') titles.delete(path);
    else titles.set(path, text);
    set({ titles });
    try {
      await deps.invoke('set_item_title', { path, title: text });
    } catch (e) {
      console.error(e);
      await deps.showMessage(err(e));
    }
  }

  async function loadTitles(): Promise<void> {
    try {
      const answer = await deps.invoke('list_item_titles');
      set({ titles: new Map(Object.entries(answer ?? {})) });
    } catch {
      // titles are a nicety; without them the file names show
    }
  }

  /** The session and library summary again, after a folder was added or removed elsewhere. */
  async function reloadLibrary(): Promise<void> {
    try {
      const session = await deps.invoke('load_session');
      if (session) {
        const items = session.items ?? [];
        const sources = session.sources ?? [];
        set({ items, sources });
        void refreshLibraryStatus(sources, items);
      }
      const indexed = await deps.invoke('load_library');
      set({ indexed });
      if (indexed) {
        void refreshClassification();
        void refreshCovers();
      }
    } catch (e) {
      console.error(e);
    }
  }

  return {
    refreshLibraryStatus,
    setClassification,
    refreshClassification,
    refreshCovers,
    buildIndexNow,
    autoSyncSource,
    resumeImports,
    importFolder,
    removeSource,
    removeItems,
    trashItems,
    setTitle,
    loadTitles,
    reloadLibrary,
  };
}

/** Every action of the store but the search ones: the library's and the editor's. */
export function createActions(box: StateBox, deps: ActionDeps = bridgeDeps) {
  return { ...createLibraryActions(box, deps), ...createEditorActions(box, deps) };
}

export type Actions = ReturnType<typeof createActions>;
