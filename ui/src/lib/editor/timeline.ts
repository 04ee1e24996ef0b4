// The timeline: laying clips end to end, keeping clips and bin together, and
// the editing operations. Everything here is pure; times are seconds.
import type { Shot } from '../types';
import type { Scene } from '../search';
import { nextId, type AudioTrack, type Clip, type Subtitle } from './project';

export const MIN_CLIP = 0.2;
export const MIN_SUBTITLE = 0.3;
export const MIN_AUDIO = 0.5;
export const SPLIT_MARGIN = 0.05;
export const ZOOM_MIN = 24;
export const ZOOM_MAX = 120;
export const ZOOM_STEP = 12;
export const SNAP_PX = 8;

export const r2 = (t: number) => Math.round(t * 100) / 100;

export interface LaidClip extends Clip {
  start: number;
  dur: number;
}

export function clipLength(c: Clip): number {
  return Math.max(0.1, c.srcEnd - c.srcStart);
}

/** Clips end to end from 0 in list order. */
export function layout(clips: Clip[]): LaidClip[] {
  let t = 0;
  return clips.map((c) => {
    const dur = clipLength(c);
    const laid = { ...c, start: t, dur };
    t += dur;
    return laid;
  });
}

export function filmLength(clips: Clip[]): number {
  return clips.reduce((sum, c) => sum + clipLength(c), 0);
}

/** The editor's span: the film, every audio track and subtitle, and at least 8 s. */
export function editorSpan(clips: Clip[], audios: AudioTrack[], subtitles: Subtitle[]): number {
  let span = filmLength(clips);
  for (const a of audios) span = Math.max(span, a.offset + a.dur);
  for (const s of subtitles) span = Math.max(span, s.end);
  return Math.max(8, span);
}

/** The clip under a time: start ≤ t < start + length. */
export function clipAt(laid: LaidClip[], t: number): LaidClip | null {
  return laid.find((c) => c.start <= t && t < c.start + c.dur) ?? null;
}

/** The narration length of each bin entry that is a ready scene's chosen pick. */
export function narrationLengths(scenes: Scene[]): Map<string, number> {
  const out = new Map<string, number>();
  for (const s of scenes) {
    const pick = s.picks[s.chosen];
    if (pick && s.narration?.status === 'ready' && !out.has(pick.id)) out.set(pick.id, s.narration.dur);
  }
  return out;
}

const near = (a: number, b: number) => Math.abs(a - b) <= 0.001;

/**
 * The clips again in bin order after the bin or scenes changed: split entries
 * keep their clips, a single clip follows its narration while it still covers
 * its hit, new entries get a clip, and clips of departed entries go.
 */
export function rebuildClips(clips: Clip[], bin: Shot[], scenes: Scene[]): Clip[] {
  const lengths = narrationLengths(scenes);
  const byEntry = new Map<string, Clip[]>();
  for (const c of clips) {
    const l = byEntry.get(c.binId);
    if (l) l.push(c);
    else byEntry.set(c.binId, [c]);
  }
  const out: Clip[] = [];
  for (const hit of bin) {
    const own = byEntry.get(hit.id) ?? [];
    const nar = lengths.get(hit.id);
    if (own.length > 1) {
      out.push(...own);
    } else if (own.length === 1) {
      const c = own[0];
      const whole = near(c.srcStart, hit.start) && near(c.srcEnd, hit.end);
      if (c.narrationDriven || whole) {
        if (nar !== undefined) out.push({ ...c, srcEnd: c.srcStart + nar, narrationDriven: true });
        else if (c.narrationDriven) out.push({ ...c, srcEnd: hit.end, narrationDriven: false });
        else out.push(c);
      } else {
        out.push(c);
      }
    } else {
      out.push({
        id: nextId('tl'),
        binId: hit.id,
        label: hit.source,
        thumb: hit.thumb,
        path: hit.path,
        kind: hit.kind,
        srcStart: hit.start,
        srcEnd: hit.start + (nar ?? hit.end - hit.start),
        narrationDriven: nar !== undefined,
      });
    }
  }
  return out;
}

/** Whether two clip lists hold the same clips (the rebuild is idempotent; this avoids needless updates). */
export function sameClips(a: Clip[], b: Clip[]): boolean {
  return (
    a.length === b.length &&
    a.every((c, i) => {
      const d = b[i];
      return c.id === d.id && c.srcStart === d.srcStart && c.srcEnd === d.srcEnd && c.narrationDriven === d.narrationDriven;
    })
  );
}

/** The clips with the one under the playhead split there, or null when the playhead is too near an edge. */
export function splitAt(clips: Clip[], playhead: number): Clip[] | null {
  const laid = layout(clips);
  const c = clipAt(laid, playhead);
  if (!c) return null;
  if (!(playhead - c.start > SPLIT_MARGIN && c.start + c.dur - playhead > SPLIT_MARGIN)) return null;
  const cut = c.srcStart + (playhead - c.start);
  const i = clips.findIndex((x) => x.id === c.id);
  const { start: _s, dur: _d, ...orig } = c;
  const first: Clip = { ...orig, id: nextId('tl'), srcEnd: cut };
  const second: Clip = { ...orig, id: nextId('tl'), srcStart: cut };
  return [...clips.slice(0, i), first, second, ...clips.slice(i + 1)];
}

/** Removes a clip; its bin entry goes too when no other clip belongs to it. */
export function removeClip(clips: Clip[], bin: Shot[], id: string): { clips: Clip[]; bin: Shot[] } {
  const gone = clips.find((c) => c.id === id);
  if (!gone) return { clips, bin };
  const rest = clips.filter((c) => c.id !== id);
  const keepsEntry = rest.some((c) => c.binId === gone.binId);
  return { clips: rest, bin: keepsEntry ? bin : bin.filter((b) => b.id !== gone.binId) };
}

/** Moves a clip to another's position; the bin follows the clips' new order. */
export function reorderClips(clips: Clip[], bin: Shot[], fromId: string, toId: string): { clips: Clip[]; bin: Shot[] } {
  const from = clips.findIndex((c) => c.id === fromId);
  const to = clips.findIndex((c) => c.id === toId);
  if (from < 0 || to < 0 || from === to) return { clips, bin };
  const next = [...clips];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  const firstSeen: string[] = [];
  for (const c of next) if (!firstSeen.includes(c.binId)) firstSeen.push(c.binId);
  const byId = new Map(bin.map((b) => [b.id, b]));
  const ordered = firstSeen.map((id) => byId.get(id)).filter((b): b is Shot => !!b);
  const without = bin.filter((b) => !firstSeen.includes(b.id));
  return { clips: next, bin: [...ordered, ...without] };
}

/** The nearest candidate within reach of t, else t. */
export function snapTo(t: number, candidates: number[], reach: number): number {
  let best = t;
  let dist = reach;
  for (const c of candidates) {
    const d = Math.abs(c - t);
    if (d <= dist) {
      dist = d;
      best = c;
    }
  }
  return best;
}

/** A trimmed clip: the edge moved by `shift` seconds from where the drag began. */
export function trimClip(
  orig: Clip,
  edge: 'left' | 'right',
  shift: number,
  opts: { clipStart?: number; beats?: number[]; snapping?: boolean; zoom?: number } = {},
): Clip {
  if (edge === 'left') {
    const srcStart = Math.min(orig.srcEnd - MIN_CLIP, Math.max(0, orig.srcStart + shift));
    return { ...orig, srcStart, narrationDriven: false };
  }
  let srcEnd = Math.max(orig.srcStart + MIN_CLIP, orig.srcEnd + shift);
  const beats = opts.beats ?? [];
  if (opts.snapping && beats.length > 0 && opts.zoom && opts.clipStart !== undefined) {
    const end = opts.clipStart + (srcEnd - orig.srcStart);
    const snapped = snapTo(end, beats, SNAP_PX / opts.zoom);
    srcEnd = Math.max(orig.srcStart + MIN_CLIP, orig.srcStart + (snapped - opts.clipStart));
  }
  return { ...orig, srcEnd, narrationDriven: false };
}

/** The playhead time of a click: kept within the span, snapped, 2 decimals. */
export function seekTime(
  t: number,
  span: number,
  opts: { snapping: boolean; zoom: number; clips: Clip[]; beats?: number[] },
): number {
  let time = Math.min(span, Math.max(0, t));
  if (opts.snapping) {
    const points = [0];
    for (const c of layout(opts.clips)) points.push(c.start, c.start + c.dur);
    time = snapTo(time, [...points, ...(opts.beats ?? [])], SNAP_PX / opts.zoom);
  }
  return r2(time);
}

export function zoomBy(zoom: number, dir: -1 | 1): number {
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom + dir * ZOOM_STEP));
}

// Subtitles.

export function moveSubtitle(s: Subtitle, time: number): Subtitle {
  const len = Math.max(MIN_SUBTITLE, s.end - s.start);
  const start = r2(Math.max(0, time));
  return { ...s, start, end: r2(start + len) };
}

export function trimSubtitle(s: Subtitle, edge: 'left' | 'right', time: number): Subtitle {
  if (edge === 'left') return { ...s, start: r2(Math.max(0, Math.min(s.end - MIN_SUBTITLE, time))) };
  return { ...s, end: r2(Math.max(s.start + MIN_SUBTITLE, time)) };
}

/** The first subtitle showing at a time. */
export function subtitleAt(subs: Subtitle[], t: number): Subtitle | null {
  return subs.find((s) => s.start <= t && t < s.end) ?? null;
}

// Audio tracks.

export function moveAudio(a: AudioTrack, time: number): AudioTrack {
  return { ...a, offset: r2(Math.max(0, time)) };
}

export function trimAudio(a: AudioTrack, edge: 'left' | 'right', time: number): AudioTrack {
  const end = a.offset + a.dur;
  if (edge === 'left') {
    const offset = r2(Math.max(0, Math.min(end - MIN_AUDIO, time)));
    const inPoint = r2(Math.max(0, a.inPoint + (offset - a.offset)));
    return { ...a, offset, inPoint, dur: r2(end - offset) };
  }
  return { ...a, dur: r2(Math.max(a.offset + MIN_AUDIO, time) - a.offset) };
}

/** Packs items into lanes by start: each into the first lane free by its start (+0.001 s). */
export function packLanes<T>(items: T[], start: (x: T) => number, end: (x: T) => number): T[][] {
  const lanes: { last: number; items: T[] }[] = [];
  const sorted = items
    .map((x, i) => ({ x, i }))
    .sort((a, b) => start(a.x) - start(b.x) || a.i - b.i)
    .map((e) => e.x);
  for (const x of sorted) {
    const lane = lanes.find((l) => l.last <= start(x) + 0.001);
    if (lane) {
      lane.items.push(x);
      lane.last = end(x);
    } else {
      lanes.push({ last: end(x), items: [x] });
    }
  }
  return lanes.map((l) => l.items);
}

// Undo history of clips, bin and scenes.

export interface Snapshot {
  clips: Clip[];
  bin: Shot[];
  scenes: Scene[];
}

export const UNDO_LIMIT = 50;

export interface History {
  undo: Snapshot[];
  redo: Snapshot[];
}

export const emptyHistory = (): History => ({ undo: [], redo: [] });

/** The history after a change: the snapshot pushed (oldest dropped past the cap), redo emptied. */
export function pushHistory(h: History, s: Snapshot): History {
  const undo = [...h.undo, s];
  if (undo.length > UNDO_LIMIT) undo.splice(0, undo.length - UNDO_LIMIT);
  return { undo, redo: [] };
}

/** Undo (or, with `redo`, redo): the state to restore and the history after, or null when there is none. */
export function stepHistory(h: History, current: Snapshot, redo = false): { state: Snapshot; history: History } | null {
  const from = redo ? h.redo : h.undo;
  if (from.length === 0) return null;
  const state = from[from.length - 1];
  const rest = from.slice(0, -1);
  return redo
    ? { state, history: { undo: [...h.undo, current], redo: rest } }
    : { state, history: { undo: rest, redo: [...h.redo, current] } };
}
