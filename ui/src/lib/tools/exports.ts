// What the editor sends to render a film or write a timeline file, and the
// small requests of transcription and speech synthesis.
import type { AudioTrack as EditorAudioTrack } from '../editor/project';
import type { Crop } from './reframe';
import { narratedClips, splitNarration, type LaidClip, type NarratedScene, type TimedText } from './narration';

export interface SubStyle {
  size: number;
  color: string;
  position: 'top' | 'bottom';
}

/** An audio track as the exports read it: the editor's track, where id and label may be missing. */
export type AudioTrack = Omit<EditorAudioTrack, 'id' | 'label'> & Partial<Pick<EditorAudioTrack, 'id' | 'label'>>;

export interface Subtitle {
  start: number;
  end: number;
  text: string;
  style?: SubStyle | null;
  id?: string;
}

export interface ExportClip {
  path: string;
  start: number;
  end: number;
  reframe?: Crop | null;
}

export interface ExportRequest {
  clips: ExportClip[];
  out: string;
  aspect: string;
  resolution: number;
  audio: { path: string; gain: number; inPoint: number; offset: number; dur: number } | null;
  subtitles: { start: number; end: number; text: string; style: SubStyle }[];
  subtitleStyle: SubStyle;
  burnSubtitles: true;
  keepSourceAudio: boolean;
  narration: { path: string; start: number; dur: number; gain?: number }[];
  duck: boolean;
}

export type NleFormat = 'fcpxml' | 'edl';

export interface NleRequest {
  clips: { path: string; start: number; end: number }[];
  out: string;
  format: NleFormat;
  aspect: string;
  resolution: number;
  title: string;
}

export const EXPORT_ASPECTS = ['16:9', '9:16', '1:1'] as const;
export const SINGLE_EXPORT_NAME = 'tovimar_export.mp4';
export const FILM_EXPORT_NAME = 'tovimar_film.mp4';
export const NLE_TITLE = 'Tovimar Cut';

/**
 * The file name a save dialog proposes for a film: the project's name as a
 * file name (no folder separators or control characters), else the fallback.
 */
export function exportFileName(title: string | null | undefined, fallback: string): string {
  const name = (title ?? '').replace(/[\\/\u0000-\u001f\u007f]+/g, ' ').replace(/\s+/g, ' ').trim().replace(/^\.+/, '');
  return name ? `${name}.mp4` : fallback;
}

/** The track that drives the beat grid and plays under the film: the beat track, else the first music track. */
export function beatTrack<T extends AudioTrack>(audios: T[]): T | undefined {
  return audios.find((a) => a.beat) ?? audios.find((a) => a.kind === 'music');
}

/** The editor data an export reads. */
export interface ExportSource {
  clips: ExportClip[];
  laid: LaidClip[];
  scenes: NarratedScene[];
  audios: AudioTrack[];
  subtitles: Subtitle[];
  subStyle: SubStyle;
  aspect: string;
  resolution: number;
  keepSourceAudio: boolean;
}

function byStart<T extends { start: number }>(list: T[]): T[] {
  return list.map((v, i) => [v, i] as const).sort((a, b) => a[0].start - b[0].start || a[1] - b[1]).map(([v]) => v);
}

/**
 * The `export_timeline` request. The single film carries the scene narration
 * and its subtitle pieces; the all-formats export (`withNarration` false)
 * carries only the extra audio tracks.
 */
export function exportRequest(src: ExportSource, out: string, withNarration: boolean): ExportRequest {
  const bg = beatTrack(src.audios);
  const extras = src.audios
    .filter((a) => a !== bg)
    .map((a) => ({ path: a.path, start: a.offset, dur: a.dur, gain: a.gain }));
  const narrated = withNarration ? narratedClips(src.laid, src.scenes) : [];
  const narration = [
    ...narrated.map(({ clip, narration: n }) => ({ path: n.audioPath, start: clip.start, dur: n.dur })),
    ...extras,
  ];
  const subs = src.subtitles.map((s) => ({ start: s.start, end: s.end, text: s.text, style: s.style ?? src.subStyle }));
  const cues: TimedText[] = narrated.flatMap(({ clip, narration: n, text }) => splitNarration(text, clip.start, n.dur));
  return {
    clips: src.clips,
    out,
    aspect: src.aspect,
    resolution: src.resolution,
    audio: bg ? { path: bg.path, gain: bg.gain, inPoint: bg.inPoint, offset: bg.offset, dur: bg.dur } : null,
    subtitles: byStart([...subs, ...cues.map((c) => ({ ...c, style: src.subStyle }))]),
    subtitleStyle: src.subStyle,
    burnSubtitles: true,
    keepSourceAudio: src.keepSourceAudio,
    narration,
    duck: narration.length > 0,
  };
}

/**
 * The file of one format in the all-formats export: "_16x9" and so on before
 * the extension of the chosen name, or the suffix and ".mp4" when it has none.
 */
export function aspectFileName(chosen: string, aspect: string): string {
  const suffix = '_' + aspect.replace(/:/g, 'x');
  const slash = Math.max(chosen.lastIndexOf('/'), chosen.lastIndexOf('\\'));
  const dot = chosen.lastIndexOf('.');
  if (dot > slash) return chosen.slice(0, dot) + suffix + chosen.slice(dot);
  return chosen + suffix + '.mp4';
}

export function nleSaveOptions(format: NleFormat): { name: string; filter: { name: string; extensions: string[] } } {
  return {
    name: `tovimar_cut.${format}`,
    filter: format === 'fcpxml' ? { name: 'FCPXML', extensions: ['fcpxml'] } : { name: 'EDL', extensions: ['edl'] },
  };
}

export function nleRequest(
  clips: { path: string; srcStart: number; srcEnd: number }[],
  out: string,
  format: NleFormat,
  aspect: string,
  resolution: number,
): NleRequest {
  return {
    clips: clips.map((c) => ({ path: c.path, start: c.srcStart, end: c.srcEnd })),
    out,
    format,
    aspect,
    resolution,
    title: NLE_TITLE,
  };
}

/** Transcript segments of an audio track placed on the timeline as subtitles. */
export function transcriptSubtitles(
  segments: { start: number; end: number; text: string }[],
  track: { offset: number; inPoint: number; dur: number },
): TimedText[] {
  const r2 = (v: number) => Math.round(v * 100) / 100;
  const out: TimedText[] = [];
  for (const seg of segments) {
    const start = Math.max(track.offset, track.offset + seg.start - track.inPoint);
    const end = Math.min(track.offset + track.dur, track.offset + seg.end - track.inPoint);
    const text = String(seg.text ?? '').trim();
    if (end - start < 0.2 || text === '') continue;
    out.push({ start: r2(start), end: r2(end), text });
  }
  return out;
}

export interface TtsRequest {
  text: string;
  voiceId: string;
  language: string;
}

export const ttsRequest = (text: string, voiceId: string, language: string): TtsRequest => ({ text, voiceId, language });
export const ttsCloneRequest = (refAudioPath: string) => ({ refAudioPath });

export interface Progress {
  stage: string;
  done: number;
  total: number;
}

/** The bar's fraction: done / total, 5 % without a total. */
export const progressFraction = (p: Progress) => (p.total > 0 ? Math.min(1, p.done / p.total) : 0.05);

/** The text key and values of an export stage. */
export function exportStageText(p: Progress): [string, Record<string, number>?] {
  if (p.stage === 'trim') return ['editor.stage.trim', { i: p.done + 1, n: p.total }];
  if (p.stage === 'concat' || p.stage === 'compose') return ['editor.stage.concat'];
  return ['editor.stage.done'];
}

export function eraseStageText(p: Progress): [string, Record<string, number>?] {
  if (p.stage === 'extract') return ['editor.erase.extract'];
  if (p.stage === 'inpaint') return ['editor.erase.inpaint', { i: p.done, n: p.total }];
  if (p.stage === 'encode') return ['editor.erase.encode'];
  return ['editor.erase.running'];
}

export const NARRATION_LANGUAGES: [string, string][] = [
  ['en', 'English'],
  ['zh', '中文'],
  ['es', 'Español'],
  ['fr', 'Français'],
  ['de', 'Deutsch'],
  ['it', 'Italiano'],
  ['pt', 'Português'],
  ['nl', 'Nederlands'],
  ['pl', 'Polski'],
  ['ru', 'Русский'],
  ['tr', 'Türkçe'],
  ['el', 'Ελληνικά'],
  ['da', 'Dansk'],
  ['fi', 'Suomi'],
  ['no', 'Norsk'],
  ['sv', 'Svenska'],
  ['ko', '한국어'],
];
