// The editor tools' operations: exports, erasing, transcription and scene
// narration. They read the editor's data from a host and report through
// callbacks, so the editor screen and the tests drive them the same way.
import type { TextFn } from '../../i18n';
import type { DialogFilter } from '../bridge';
import { errorText } from '../bridge';
import type { Invoke } from '../commands';
import { cropOfResult, reframeActive, reframeRequest, reframeSignature, type Crop, type ReframeMode } from './reframe';
import { eraseBoxUsable, eraseOutputName, eraseRequest, type Box } from './erase';
import {
  aspectFileName,
  EXPORT_ASPECTS,
  exportRequest,
  exportFileName,
  FILM_EXPORT_NAME,
  nleRequest,
  nleSaveOptions,
  SINGLE_EXPORT_NAME,
  transcriptSubtitles,
  ttsRequest,
  type ExportClip,
  type ExportSource,
  type NleFormat,
  type Progress,
} from './exports';
import { scenesToNarrate, type LaidClip, type NarratedScene, type Narration } from './narration';

export interface ToolDeps {
  desktop: boolean;
  invoke: Invoke;
  showMessage(text: string): Promise<void>;
  chooseSavePath(defaultName: string, filter: DialogFilter): Promise<string | null>;
  t: TextFn;
}

export interface ToolClip {
  id: string;
  binId: string;
  label: string;
  path: string;
  kind?: string;
  srcStart: number;
  srcEnd: number;
  thumb?: string;
  narrationDriven?: boolean;
}

export interface ReframeEntry {
  mode: ReframeMode;
  offset: number;
  crop: Crop | null;
  source: string;
  tracked: number;
  computing: boolean;
  sig: string;
}

/** The editor data the exports read: the clips as edited and their reframe entries. */
export interface ExportHost extends Omit<ExportSource, 'clips' | 'laid'> {
  clips: ToolClip[];
  reframe: Record<string, ReframeEntry>;
  /** The open project's name; the save dialog proposes it as the file name. */
  title?: string;
}

/** What an export shows while it runs. */
export interface ExportView {
  setExporting(on: boolean): void;
  setPreparing(on: boolean): void;
  setProgress(p: Progress | null): void;
}

export const clipLength = (c: { srcStart: number; srcEnd: number }) => Math.max(0.1, c.srcEnd - c.srcStart);

/** Clips end to end from 0 in list order. */
export function layClips<C extends ToolClip>(clips: C[]): (C & LaidClip)[] {
  let at = 0;
  return clips.map((c) => {
    const laid = { ...c, start: at, dur: clipLength(c) };
    at += laid.dur;
    return laid;
  });
}

/**
 * The clips of an export in one aspect: as they are for 16:9, otherwise each
 * with its crop, the stored one when it is current, else asked for now (not stored).
 */
export async function buildClipsForAspect(host: ExportHost, aspect: string, deps: ToolDeps): Promise<ExportClip[]> {
  if (!reframeActive(aspect)) return host.clips.map((c) => ({ path: c.path, start: c.srcStart, end: c.srcEnd }));
  const out: ExportClip[] = [];
  for (const c of host.clips) {
    const entry = host.reframe[c.id];
    const mode = entry?.mode ?? 'auto';
    const offset = entry?.offset ?? 0;
    let crop: Crop | null;
    if (entry && entry.sig === reframeSignature(c, aspect, mode, offset) && !entry.computing) {
      crop = entry.crop;
    } else {
      try {
        crop = cropOfResult(await deps.invoke('reframe_clip', { req: reframeRequest(c, aspect, mode, offset) }));
      } catch {
        crop = null;
      }
    }
    out.push({ path: c.path, start: c.srcStart, end: c.srcEnd, reframe: crop });
  }
  return out;
}

function exportSource(host: ExportHost, clips: ExportClip[], aspect: string): ExportSource {
  const { reframe: _unused, ...rest } = host;
  return { ...rest, clips, laid: layClips(host.clips), aspect };
}

/**
 * The frame of every render: shell and clips checked, the file chosen, the
 * export shown as running while `body` renders, and its outcome reported once
 * the running state is cleared.
 */
async function renderExport(
  host: ExportHost,
  view: ExportView,
  deps: ToolDeps,
  defaultName: string,
  body: (out: string) => Promise<string>,
): Promise<void> {
  const { t } = deps;
  if (!deps.desktop) return deps.showMessage(t('common.desktopOnly'));
  if (host.clips.length === 0) return;
  const out = await deps.chooseSavePath(defaultName, videoFilter(t));
  if (!out) return;
  view.setExporting(true);
  let outcome: string;
  try {
    outcome = await body(out);
  } catch (e) {
    outcome = t('editor.exportFailed', { e: errorText(e) });
  } finally {
    view.setExporting(false);
    view.setPreparing(false);
    view.setProgress(null);
  }
  await deps.showMessage(outcome);
}

/** The save dialog's filter of MP4 files, named in the interface language. */
export function videoFilter(t: TextFn): DialogFilter {
  return { name: t('common.videoFilter'), extensions: ['mp4'] };
}

/** One MP4 of the film in the current aspect, with the scene narration. */
export function handleExport(host: ExportHost, view: ExportView, deps: ToolDeps): Promise<void> {
  return renderExport(host, view, deps, exportFileName(host.title, SINGLE_EXPORT_NAME), async (out) => {
    view.setPreparing(reframeActive(host.aspect));
    const clips = await buildClipsForAspect(host, host.aspect, deps);
    view.setPreparing(false);
    view.setProgress({ stage: 'trim', done: 0, total: clips.length });
    const req = exportRequest(exportSource(host, clips, host.aspect), out, true);
    const path = await deps.invoke('export_timeline', { req });
    return deps.t('editor.exportDone', { path: String(path ?? out) });
  });
}

/** The film in 16:9, 9:16 and 1:1, named after the chosen file; no scene narration. */
export function handleExportAllAspects(host: ExportHost, view: ExportView, deps: ToolDeps): Promise<void> {
  return renderExport(host, view, deps, exportFileName(host.title, FILM_EXPORT_NAME), async (chosen) => {
    for (const [i, aspect] of EXPORT_ASPECTS.entries()) {
      view.setProgress({ stage: 'compose', done: i, total: EXPORT_ASPECTS.length });
      view.setPreparing(reframeActive(aspect));
      const clips = await buildClipsForAspect(host, aspect, deps);
      view.setPreparing(false);
      const req = exportRequest(exportSource(host, clips, aspect), aspectFileName(chosen, aspect), false);
      await deps.invoke('export_timeline', { req });
    }
    return deps.t('editor.reframe.batchDone', { n: EXPORT_ASPECTS.length, path: chosen });
  });
}

/** A timeline file for an editing application. */
export async function handleExportNle(host: ExportHost, format: NleFormat, deps: ToolDeps): Promise<void> {
  const { t } = deps;
  if (!deps.desktop) return deps.showMessage(t('common.desktopOnly'));
  if (host.clips.length === 0) return;
  const { name, filter } = nleSaveOptions(format);
  const out = await deps.chooseSavePath(name, filter);
  if (!out) return;
  try {
    await deps.invoke('export_nle', { req: nleRequest(host.clips, out, format, host.aspect, host.resolution) });
    await deps.showMessage(t('editor.exportDone', { path: out }));
  } catch (e) {
    await deps.showMessage(t('editor.exportFailed', { e: errorText(e) }));
  }
}

/**
 * Erases the box from the clip into a new file; with `replace` the clip then
 * plays the new file over its old length. Answers the replacement clip, if any.
 */
export async function runErase<C extends ToolClip>(
  clip: C,
  box: Box | null,
  replace: boolean,
  deps: ToolDeps,
  onProgress: (p: Progress | null) => void,
): Promise<{ done: boolean; replaced: C | null }> {
  const { t } = deps;
  if (!deps.desktop) {
    await deps.showMessage(t('common.desktopOnly'));
    return { done: false, replaced: null };
  }
  if (!box || !eraseBoxUsable(box)) {
    await deps.showMessage(t('editor.erase.noBox'));
    return { done: false, replaced: null };
  }
  const out = await deps.chooseSavePath(eraseOutputName(clip.label), videoFilter(deps.t));
  if (!out) return { done: false, replaced: null };
  onProgress({ stage: 'extract', done: 0, total: 1 });
  try {
    const path = await deps.invoke('erase_clip', { req: eraseRequest(clip, out, box) });
    const written = String(path ?? out);
    const replaced = replace ? { ...clip, path: written, srcStart: 0, srcEnd: clipLength(clip) } : null;
    await deps.showMessage(t('editor.erase.done', { path: written }));
    return { done: true, replaced };
  } catch (e) {
    await deps.showMessage(t('editor.erase.failed', { e: errorText(e) }));
    return { done: false, replaced: null };
  } finally {
    onProgress(null);
  }
}

/**
 * Subtitles from the speech of an audio track. Without the transcription
 * model the settings open instead. Answers the new subtitles (empty on failure).
 */
export async function transcribeAudioClip(
  track: { path: string; offset: number; inPoint: number; dur: number },
  deps: ToolDeps,
  openSettings: () => void,
): Promise<{ start: number; end: number; text: string }[]> {
  const { t } = deps;
  if (!deps.desktop) {
    await deps.showMessage(t('common.desktopOnly'));
    return [];
  }
  let installed: string[] = [];
  try {
    installed = (await deps.invoke('installed_models')) ?? [];
  } catch {
    installed = [];
  }
  if (!installed.includes('whisper-base')) {
    openSettings();
    return [];
  }
  try {
    const segments = await deps.invoke('transcribe_audio', { path: track.path });
    const subs = transcriptSubtitles(Array.isArray(segments) ? segments : [], track);
    await deps.showMessage(subs.length === 0 ? t('editor.transcribe.empty') : t('editor.transcribe.done', { n: subs.length }));
    return subs;
  } catch (e) {
    await deps.showMessage(errorText(e));
    return [];
  }
}

/**
 * Speaks every scene that needs it, one after the other. `update` receives each
 * scene's new narration as it changes; a failed scene gets its old status back.
 */
export async function generateNarration(
  scenes: NarratedScene[],
  voiceId: string,
  language: string,
  deps: ToolDeps,
  update: (sceneId: string, narration: Narration) => void,
): Promise<void> {
  if (!deps.desktop) return;
  const todo = scenesToNarrate(scenes);
  const errors: string[] = [];
  for (const scene of todo) {
    const old = scene.narration;
    const fallback = old ? 'stale' : 'none';
    const base: Narration = old ?? { audioPath: '', dur: 0, status: 'none', cues: [] };
    update(scene.id, { ...base, status: 'generating' });
    try {
      const a = await deps.invoke('tts_generate', {
        req: ttsRequest(scene.narrationText ?? '', voiceId, language),
      });
      update(scene.id, { audioPath: a.audio_path, dur: Number(a.dur), status: 'ready', cues: [] });
    } catch (e) {
      update(scene.id, { ...base, status: fallback });
      errors.push(errorText(e));
    }
  }
  if (errors.length > 0) {
    console.error('narration generation errors', errors);
    await deps.showMessage(errors[0]);
  }
}
