// The editor's project data: what a saved project holds, how older saved data
// is read back, and the signature that tells whether the editor has changed.
import type { MediaKind, Shot } from '../types';
import type { Scene } from '../search';
import { fileName } from '../format';

export type Aspect = '16:9' | '9:16' | '1:1';
export type Resolution = 720 | 1080 | 2160;
export const ASPECTS: Aspect[] = ['16:9', '9:16', '1:1'];
export const RESOLUTIONS: Resolution[] = [720, 1080, 2160];

export interface Clip {
  id: string;
  binId: string;
  label: string;
  thumb: string;
  path: string;
  kind: MediaKind;
  srcStart: number;
  srcEnd: number;
  narrationDriven: boolean;
}

export interface AudioTrack {
  id: string;
  path: string;
  gain: number;
  offset: number;
  inPoint: number;
  dur: number;
  kind: 'music' | 'voice';
  beat: boolean;
  label: string;
}

export interface SubStyle {
  size: number;
  color: string;
  position: 'top' | 'bottom';
}

export interface Subtitle {
  id: string;
  start: number;
  end: number;
  text: string;
  style?: SubStyle;
}

export interface ProjectData {
  clips: Clip[];
  bin: Shot[];
  scenes: Scene[];
  aspect: Aspect;
  resolution: Resolution;
  audios: AudioTrack[];
  subtitles: Subtitle[];
  subStyle: SubStyle;
  keepSourceAudio: boolean;
  voiceId: string;
}

export const DEFAULT_SUB_STYLE: SubStyle = { size: 64, color: '#FFFFFF', position: 'bottom' };

export function newProjectData(): ProjectData {
  return {
    clips: [],
    bin: [],
    scenes: [],
    aspect: '16:9',
    resolution: 1080,
    audios: [],
    subtitles: [],
    subStyle: { ...DEFAULT_SUB_STYLE },
    keepSourceAudio: true,
    voiceId: 'aria',
  };
}

// Ids of clips ("tl"), audio tracks ("au") and subtitles ("tx") share one page-wide counter.
let counter = 0;
export function nextId(prefix: 'tl' | 'au' | 'tx'): string {
  counter += 1;
  return `${prefix}${counter}`;
}

/** Moves the counter past the ids of restored data, so a new id never repeats a saved one. */
function reserveIds(...groups: unknown[]): void {
  for (const group of groups) {
    if (!Array.isArray(group)) continue;
    for (const entry of group) {
      const m = /^(?:tl|au|tx)(\d+)$/.exec(String((entry as { id?: unknown } | null)?.id ?? ''));
      if (m) counter = Math.max(counter, Number(m[1]));
    }
  }
}

type Loose = Record<string, unknown>;
const num = (v: unknown, fallback: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const str = (v: unknown, fallback: string): string => (typeof v === 'string' ? v : fallback);
const list = (v: unknown): Loose[] => (Array.isArray(v) ? v.filter((x): x is Loose => !!x && typeof x === 'object') : []);

/** Audio tracks from data saved before tracks were a list: one `audio` and `voiceovers`. */
function legacyAudios(data: Loose): AudioTrack[] {
  const out: AudioTrack[] = [];
  const a = data.audio as Loose | null | undefined;
  if (a && typeof a === 'object' && typeof a.path === 'string') {
    out.push({
      id: nextId('au'),
      path: a.path,
      gain: num(a.gain, 1),
      offset: num(a.offset, 0),
      inPoint: num(a.inPoint, 0),
      dur: num(a.dur, 0),
      kind: 'music',
      beat: true,
      label: fileName(a.path) || 'audio',
    });
  }
  for (const v of list(data.voiceovers)) {
    out.push({
      id: typeof v.id === 'string' && v.id ? v.id : nextId('au'),
      path: str(v.path, ''),
      gain: 1,
      offset: num(v.start, 0),
      inPoint: 0,
      dur: num(v.dur, 0),
      kind: 'voice',
      beat: false,
      label: str(v.label, '') || 'voice',
    });
  }
  return out;
}

/** Project data as stored, read back with every missing field at its new-project value. */
export function restoreProject(raw: unknown): ProjectData {
  const base = newProjectData();
  const data: Loose = raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Loose) : {};
  reserveIds(data.clips, data.audios, data.voiceovers, data.subtitles);
  const audios = Array.isArray(data.audios) && data.audios.length > 0 ? (list(data.audios) as unknown as AudioTrack[]) : legacyAudios(data);
  const subtitles = list(data.subtitles).map((s) => ({
    ...(s as unknown as Subtitle),
    id: typeof s.id === 'string' && s.id ? s.id : nextId('tx'),
  }));
  const aspect = ASPECTS.includes(data.aspect as Aspect) ? (data.aspect as Aspect) : base.aspect;
  const resolution = RESOLUTIONS.includes(data.resolution as Resolution) ? (data.resolution as Resolution) : base.resolution;
  const style = data.subStyle && typeof data.subStyle === 'object' ? (data.subStyle as SubStyle) : base.subStyle;
  return {
    clips: Array.isArray(data.clips) ? (list(data.clips) as unknown as Clip[]) : base.clips,
    bin: Array.isArray(data.bin) ? (list(data.bin) as unknown as Shot[]) : base.bin,
    scenes: Array.isArray(data.scenes) ? (list(data.scenes) as unknown as Scene[]) : base.scenes,
    aspect,
    resolution,
    audios,
    subtitles,
    subStyle: style,
    keepSourceAudio: typeof data.keepSourceAudio === 'boolean' ? data.keepSourceAudio : base.keepSourceAudio,
    voiceId: typeof data.voiceId === 'string' ? data.voiceId : base.voiceId,
  };
}

const r3 = (t: number) => Math.round(t * 1000) / 1000;

/** The JSON text that changes exactly when the saved project would. */
export function projectSignature(d: ProjectData): string {
  return JSON.stringify([
    d.clips.map((c) => [c.binId, c.path, r3(c.srcStart), r3(c.srcEnd), c.kind]),
    d.bin.map((b) => b.id),
    d.scenes.map((s) => [s.id, s.chosen, s.narrationText]),
    d.aspect,
    d.resolution,
    d.audios.map((a) => [a.path, a.gain, r3(a.offset), r3(a.inPoint), r3(a.dur), a.kind, a.beat]),
    d.subtitles.map((s) => [r3(s.start), r3(s.end), s.text]),
    d.subStyle,
    d.keepSourceAudio,
    d.voiceId,
  ]);
}

/** A music track's label: its file name, or "audio". */
export function audioLabel(path: string): string {
  return fileName(path) || 'audio';
}

