// The store's editor actions: the bin the editor starts from, and the scenes'
// narration with its voice.
import type { StateBox } from './state';
import type { Shot } from '../lib/types';
import type { ActionDeps } from './actions';
import * as bridge from '../lib/bridge';
import { translate } from '../i18n';
import { generateNarration as narrateScenes } from '../lib/tools/operations';
import type { NarratedScene, Narration } from '../lib/tools/narration';

export function createEditorActions(box: StateBox, deps: ActionDeps) {
  const { get, set } = box;

  /** Adds hits to the editor's bin; the editor then starts from the bin alone. */
  function addToBin(hits: Shot[]): void {
    const s = get();
    const have = new Set(s.bin.map((b) => b.id));
    const added = hits.filter((h) => {
      if (have.has(h.id)) return false;
      have.add(h.id);
      return true;
    });
    set({
      scenes: [],
      bin: [...s.bin, ...added],
      editorDraft: null,
      currentProject: { id: null, name: '' },
      projectDirty: false,
    });
  }

  // The narration voice follows the settings until the user picks one.
  let voiceChosen = false;

  function setVoiceId(id: string): void {
    voiceChosen = true;
    set({ voiceId: id });
    const settings = get().settings;
    if (settings && deps.desktop) deps.invoke('save_settings', { settings: { ...settings, voice_id: id } }).catch(() => {});
  }

  /** The settings' voice, unless the user has chosen one. */
  function followSettingsVoice(voiceId: string | undefined): void {
    if (!voiceChosen && voiceId) set({ voiceId });
  }

  function setSceneNarrationText(sceneId: string, text: string): void {
    const scenes = (get().scenes as NarratedScene[]).map((s) =>
      s.id !== sceneId ? s : { ...s, narrationText: text, ...(s.narration ? { narration: { ...s.narration, status: 'stale' as const } } : {}) },
    );
    set({ scenes });
  }

  async function generateNarration(): Promise<void> {
    if (!deps.desktop || get().generatingNarration) return;
    set({ generatingNarration: true });
    const update = (sceneId: string, narration: Narration) =>
      set({ scenes: (get().scenes as NarratedScene[]).map((s) => (s.id === sceneId ? { ...s, narration } : s)) });
    try {
      const toolDeps = { ...deps, chooseSavePath: bridge.chooseSavePath, t: (key: string, v?: Record<string, string | number>) => translate(get().lang, key, v) };
      await narrateScenes(get().scenes as NarratedScene[], get().voiceId, get().ttsLang, toolDeps, update);
    } finally {
      set({ generatingNarration: false });
    }
  }

  function removeFromBin(id: string): void {
    set({ bin: get().bin.filter((b) => b.id !== id) });
  }

  function replaceBin(bin: Shot[]): void {
    set({ bin });
  }

  return {
    setVoiceId,
    followSettingsVoice,
    setSceneNarrationText,
    generateNarration,
    addToBin,
    removeFromBin,
    replaceBin,
  };
}
