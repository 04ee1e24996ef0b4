// The store's search actions: text searches, a person's clips, and turning a
// script into rough-cut scenes. Only the newest request may write its answer.
import type { StateBox } from './state';
import type { ActionDeps } from './actions';
import type { Shot } from '../lib/types';
import { errorCode, errorText } from '../lib/bridge';
import { isUnder } from '../lib/format';
import {
  binFromScenes,
  isRebuildError,
  makeScenes,
  mergeSearch,
  moveScene,
  SEARCH_TOP_K,
  SCRIPT_TOP_K,
  splitScript,
  type Scene,
} from '../lib/search';

type LastRequest = { kind: 'query'; text: string } | { kind: 'person'; id: string; label: string } | null;

const nonEmpty = (list: unknown): string[] =>
  Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string' && x.trim() !== '') : [];

export function createSearchActions(box: StateBox, deps: ActionDeps) {
  const { get, set } = box;
  let seq = 0;
  let last: LastRequest = null;

  async function runSearch(text: string): Promise<void> {
    set({ query: text, searchPerson: null });
    last = { kind: 'query', text };
    const q = text.trim();
    const mine = ++seq;
    const current = () => mine === seq;
    if (q.length < 2) {
      set({ searching: false, searchResults: [], searchTerms: [], searchError: null });
      return;
    }
    set({ searching: true, searchError: null });
    if (!deps.desktop) {
      set({ searchTerms: [q], searchResults: [], searching: false });
      return;
    }
    try {
      let terms: string[];
      try {
        terms = nonEmpty(await deps.invoke('expand_query', { script: q }));
      } catch {
        terms = [];
      }
      if (terms.length === 0) terms = [q];
      if (!current()) return;
      set({ searchTerms: terms });

      const folder = get().folderFilter ?? null;
      let lastError: { text: string; code: string } | null = null;
      const semantic = terms.map((term) =>
        deps.invoke('search', { query: term, topK: SEARCH_TOP_K, folder }).then(
          (hits) => hits ?? [],
          (e) => {
            lastError = { text: errorText(e), code: errorCode(e) };
            return [] as Shot[];
          },
        ),
      );
      const textHits = deps
        .invoke('search_text', { query: q, topK: SEARCH_TOP_K, folder })
        .then((hits) => hits ?? [], () => [] as Shot[]);
      const [lists, texts] = await Promise.all([Promise.all(semantic), textHits]);
      if (!current()) return;
      const merged = mergeSearch(lists, texts);
      // A missing or outdated index is always shown, even when text hits came back.
      const failed = lastError as { text: string; code: string } | null;
      const error = failed !== null && (merged.length === 0 || isRebuildError(failed.code)) ? failed.text : null;
      set({ searchResults: merged, searchError: error });
    } catch (e) {
      console.error('search failed', e);
      if (current()) set({ searchResults: [], searchError: errorText(e) });
    } finally {
      if (current()) set({ searching: false });
    }
  }

  function clearSearch(): void {
    seq++;
    last = null;
    set({ query: '', searching: false, searchResults: [], searchTerms: [], searchError: null, searchPerson: null });
  }

  async function showPerson(id: string, label: string): Promise<void> {
    const mine = ++seq;
    last = { kind: 'person', id, label };
    set({ query: label, searchTerms: [label], searchError: null, searching: true, searchPerson: id });
    try {
      const hits = (await deps.invoke('person_clips', { id })) ?? [];
      if (mine !== seq) return;
      const folder = get().folderFilter;
      set({ searchResults: folder ? hits.filter((h) => isUnder(h.path, folder)) : hits });
    } catch (e) {
      if (mine === seq) set({ searchResults: [], searchError: errorText(e) });
    } finally {
      if (mine === seq) set({ searching: false });
    }
  }

  // The last request runs again when the folder filter changes.
  let folder = get().folderFilter;
  box.subscribe(() => {
    const now = get().folderFilter;
    if (now === folder) return;
    folder = now;
    const req = last;
    if (req?.kind === 'query') void runSearch(req.text);
    else if (req?.kind === 'person') void showPerson(req.id, req.label);
  });

  const resetProject = { editorDraft: null, currentProject: { id: null, name: '' }, projectDirty: false };

  async function assembleScript(script: string): Promise<void> {
    const text = script.trim();
    if (!text) return;
    set({ assembling: true });
    try {
      const fallback = splitScript(text);
      let phrases: string[];
      let scenes: Scene[];
      if (deps.desktop) {
        try {
          phrases = nonEmpty(await deps.invoke('expand_query', { script: text }));
        } catch {
          phrases = fallback;
        }
        if (phrases.length === 0) phrases = [text];
        const folder = get().folderFilter ?? null;
        const hits = await Promise.all(
          phrases.map((query) =>
            deps.invoke('search', { query, topK: SCRIPT_TOP_K, folder }).then(
              (h) => h ?? [],
              () => [] as Shot[],
            ),
          ),
        );
        scenes = makeScenes(phrases, hits, Date.now());
      } else {
        phrases = fallback.length > 0 ? fallback : [text];
        scenes = phrases.map((line, i) => ({ id: `sc${i}`, line, picks: [], chosen: 0, narrationText: line }));
      }
      set({ scenes, bin: binFromScenes(scenes), ...resetProject, scriptOpen: false, screen: 'editor' });
    } finally {
      set({ assembling: false });
    }
  }

  /** A person was renamed: a search showing their clips shows the new label. */
  function personRenamed(id: string, label: string): void {
    if (last?.kind !== 'person' || last.id !== id || get().searchPerson !== id) return;
    last = { ...last, label };
    set({ query: label, searchTerms: [label] });
  }

  function setScenes(scenes: Scene[]): void {
    set({ scenes, bin: binFromScenes(scenes) });
  }

  function chooseScenePick(sceneId: string, index: number): void {
    const scenes = (get().scenes as Scene[]).map((s) => (s.id === sceneId ? { ...s, chosen: index } : s));
    setScenes(scenes);
  }

  function reorderScene(sceneId: string, dir: -1 | 1): void {
    const scenes = get().scenes as Scene[];
    const moved = moveScene(scenes, sceneId, dir);
    if (moved !== scenes) setScenes(moved);
  }

  return { runSearch, clearSearch, showPerson, personRenamed, assembleScript, chooseScenePick, reorderScene };
}

export type SearchActions = ReturnType<typeof createSearchActions>;
