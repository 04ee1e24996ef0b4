// Pure pieces of searching: merging the answers of the semantic and text
// searches, the local split of a script into shots, rough-cut scenes and the
// preview window's match range.
import type { PreviewSubject, Shot } from './types';

export const SEARCH_TOP_K = 48;
export const SCRIPT_TOP_K = 6;
export const MAX_RESULTS = 60;
export const MAX_PER_FILE = 3;
export const SCENE_PICKS = 3;

/** The codes of the search failures the page acts on: the index is missing, or no longer fits the model. */
export const REBUILD_ERROR_CODES = ['not_indexed', 'reindex_required'] as const;

/** Whether a search error's code means the index is missing or no longer fits the model. */
export function isRebuildError(code: string | null | undefined): boolean {
  return (REBUILD_ERROR_CODES as readonly string[]).includes(code ?? '');
}

/**
 * Rescales text hits against the semantic ones: M is the best semantic score
 * (not below 0), or 1 when that is 0; a text hit scores M × (0.7 + 0.4 × its score).
 */
export function rescaleTextHits(semantic: Shot[], text: Shot[]): Shot[] {
  let best = 0;
  for (const h of semantic) if (h.score > best) best = h.score;
  const m = best > 0 ? best : 1;
  return text.map((h) => ({ ...h, score: m * (0.7 + 0.4 * h.score) }));
}

/**
 * One ranked list: the best hit of each id (the first met on a tie), sorted by
 * score with ties kept in first-met order, at most three per file and sixty in all.
 */
export function mergeHits(lists: Shot[][], limit = MAX_RESULTS, perFile = MAX_PER_FILE): Shot[] {
  const best = new Map<string, Shot>();
  const order = new Map<string, number>();
  for (const list of lists) {
    for (const hit of list) {
      if (!order.has(hit.id)) order.set(hit.id, order.size);
      const kept = best.get(hit.id);
      if (!kept || hit.score > kept.score) best.set(hit.id, hit);
    }
  }
  const ranked = [...best.values()].sort((a, b) => b.score - a.score || order.get(a.id)! - order.get(b.id)!);
  const perPath = new Map<string, number>();
  const out: Shot[] = [];
  for (const hit of ranked) {
    const n = perPath.get(hit.path) ?? 0;
    if (n >= perFile) continue;
    perPath.set(hit.path, n + 1);
    out.push(hit);
    if (out.length >= limit) break;
  }
  return out;
}

/** The semantic lists (in term order) and the text hits merged into the shown results. */
export function mergeSearch(semantic: Shot[][], text: Shot[]): Shot[] {
  const rescaled = rescaleTextHits(semantic.flat(), text);
  return mergeHits([...semantic, rescaled]);
}

const SENTENCE_ENDS = '。．.!?！？';
const LIST_MARKS = /^[-•0-9.、)）\s]+/;

/**
 * The script's shots without any backend: cut at runs of newlines and
 * semicolons and after each sentence end; list marks at a piece's start go.
 */
export function splitScript(script: string): string[] {
  const pieces: string[] = [];
  let cur = '';
  const flush = () => {
    pieces.push(cur);
    cur = '';
  };
  const chars = [...script];
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (c === '\n' || c === '\r' || c === ';' || c === '；') {
      flush();
      while (i + 1 < chars.length && /[\n\r;；]/.test(chars[i + 1])) i++;
    } else if (SENTENCE_ENDS.includes(c)) {
      cur += c;
      flush();
      while (i + 1 < chars.length && /[ \t\u3000]/.test(chars[i + 1])) i++;
    } else {
      cur += c;
    }
  }
  flush();
  return pieces
    .map((p) => p.trim().replace(LIST_MARKS, '').trim())
    .filter((p) => [...p].length > 1);
}

export interface Narration {
  audioPath: string;
  dur: number;
  status: 'none' | 'generating' | 'ready' | 'stale';
  cues: unknown[];
}

export interface Scene {
  id: string;
  line: string;
  picks: Shot[];
  chosen: number;
  narrationText: string;
  narration?: Narration;
}

/**
 * The rough-cut scenes of the phrases and their search hits: up to three picks
 * each. A scene starts on its best hit that no earlier scene has chosen, so two
 * scenes never share a shot while another is at hand; that hit becomes the last
 * of the three picks when it ranks lower. A scene whose hits are all taken keeps
 * its best one (the bin holds it once, and the scene says it has no shot of its own).
 */
export function makeScenes(phrases: string[], hits: Shot[][], now: number): Scene[] {
  const taken = new Set<string>();
  return phrases.map((line, i) => {
    const all = hits[i] ?? [];
    const free = all.findIndex((h) => !taken.has(h.id));
    let picks = all.slice(0, SCENE_PICKS);
    let chosen = 0;
    if (free >= SCENE_PICKS) {
      picks = [...all.slice(0, SCENE_PICKS - 1), all[free]];
      chosen = SCENE_PICKS - 1;
    } else if (free > 0) {
      chosen = free;
    }
    if (picks[chosen]) taken.add(picks[chosen].id);
    return { id: `sc${now}_${i}`, line, picks, chosen, narrationText: line };
  });
}

/** Each scene's chosen pick in scene order, marked when an earlier scene chose the same hit. */
function chosenPicks(scenes: Scene[]): { scene: Scene; pick: Shot; repeated: boolean }[] {
  const seen = new Set<string>();
  return scenes.flatMap((scene) => {
    const pick = scene.picks[scene.chosen];
    if (!pick) return [];
    const repeated = seen.has(pick.id);
    seen.add(pick.id);
    return [{ scene, pick, repeated }];
  });
}

/** The ids of the scenes whose chosen pick an earlier scene has chosen already. */
export function scenesWithoutOwnShot(scenes: Scene[]): Set<string> {
  return new Set(chosenPicks(scenes).flatMap((c) => (c.repeated ? [c.scene.id] : [])));
}

/** The bin of a rough cut: each scene's chosen pick in scene order, each hit once. */
export function binFromScenes(scenes: Scene[]): Shot[] {
  return chosenPicks(scenes).flatMap((c) => (c.repeated ? [] : [c.pick]));
}

/** The scenes with one moved a place earlier (−1) or later (+1); unchanged at the ends. */
export function moveScene(scenes: Scene[], id: string, dir: -1 | 1): Scene[] {
  const i = scenes.findIndex((s) => s.id === id);
  const j = i + dir;
  if (i < 0 || j < 0 || j >= scenes.length) return scenes;
  const out = [...scenes];
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

/** The preview subject of a hit. */
export function previewFromHit(hit: Shot, name?: string): PreviewSubject {
  const subject: PreviewSubject = { path: hit.path, kind: hit.kind, name: name ?? hit.source };
  if (hit.kind === 'clip' && hit.end > hit.start) {
    subject.start = hit.start;
    subject.end = hit.end;
    subject.hint = hit.speech || hit.onscreen || hit.caption || null;
  }
  return subject;
}

/** The preview subject of a library card: its hit when it has one. */
export function previewFromCard(card: { path?: string; kind: Shot['kind']; name: string; hit?: Shot }): PreviewSubject | null {
  if (card.hit) return previewFromHit(card.hit, card.name);
  return card.path ? { path: card.path, kind: card.kind, name: card.name } : null;
}

/** The range a preview loops, given the video's duration once known. */
export function matchRange(start: number, end: number, duration: number | null): { start: number; end: number } {
  if (duration === null || !Number.isFinite(duration) || duration <= 0) return { start, end: Math.max(end, start + 1) };
  return {
    start: Math.min(start, Math.max(0, duration - 1)),
    end: Math.min(Math.max(end, start + 1), duration),
  };
}

/** Where a looping preview jumps back: the range end, or 0.3 s earlier when it is at the file's end. */
export function loopPoint(rangeEnd: number, duration: number | null): number {
  return duration !== null && Math.abs(duration - rangeEnd) <= 0.05 ? rangeEnd - 0.3 : rangeEnd;
}

/** The match percentage of a hit against the top score. */
export function matchPercent(score: number, top: number): number {
  const t = top && top !== 0 ? top : 1;
  return Math.max(1, Math.round((score / t) * 100));
}
