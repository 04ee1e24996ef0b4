// The editor's beat grid: grid lines, cut matching and the tap tempo.

export interface BeatGrid {
  bpm: number;
  beat_times: number[];
  downbeat_times: number[];
}

export type Granularity = 'beat' | 'bar' | 'phrase';

/** How many beats one grid step spans. */
export const GRANULARITY_STEP: Record<Granularity, number> = { beat: 1, bar: 4, phrase: 8 };

/** The index of the first downbeat among the beats (within a millisecond), else 0. */
export function phaseOfGrid(grid: BeatGrid): number {
  const first = grid.downbeat_times[0];
  if (first === undefined) return 0;
  const i = grid.beat_times.findIndex((t) => Math.abs(t - first) <= 0.001);
  return i < 0 ? 0 : i;
}

function onGrid(index: number, phase: number, step: number): boolean {
  return (((index - phase) % step) + step) % step === 0;
}

/** The beats that count as grid lines for the granularity and phase. */
export function gridTimes(beats: number[], gran: Granularity, phase: number): number[] {
  const step = GRANULARITY_STEP[gran];
  return beats.filter((_, i) => onGrid(i, phase, step));
}

export interface BeatLine {
  t: number;
  grid: boolean;
}

/** Every beat up to the editor's span, marked as grid line or not. */
export function beatLines(beats: number[], gran: Granularity, phase: number, span: number): BeatLine[] {
  const step = GRANULARITY_STEP[gran];
  const lines: BeatLine[] = [];
  beats.forEach((t, i) => {
    if (t <= span + 0.001) lines.push({ t, grid: onGrid(i, phase, step) });
  });
  return lines;
}

/** The beat the downbeat marker sits on (the last one when the phase lies beyond). */
export function markerIndex(phase: number, beatCount: number): number {
  return Math.max(0, Math.min(phase, beatCount - 1));
}

/** The index of the beat nearest to a time (-1 without beats). */
export function nearestBeatIndex(beats: number[], t: number): number {
  let best = -1;
  let bestGap = Infinity;
  beats.forEach((b, i) => {
    const gap = Math.abs(b - t);
    if (gap < bestGap) {
      best = i;
      bestGap = gap;
    }
  });
  return best;
}

export interface TrimmableClip {
  srcStart: number;
  srcEnd: number;
}

/**
 * Moves every cut onto the next grid line at least 0.35 s after the previous
 * cut. A clip with no such line keeps its length; later clips follow the new cuts.
 */
export function beatMatch<C extends TrimmableClip>(clips: C[], grid: number[]): C[] {
  const sorted = [...grid].sort((a, b) => a - b);
  let cut = 0;
  return clips.map((clip) => {
    const next = sorted.find((g) => g > cut + 0.35);
    if (next === undefined) {
      cut += Math.max(0.1, clip.srcEnd - clip.srcStart);
      return clip;
    }
    const out = { ...clip, srcEnd: clip.srcStart + (next - cut) };
    cut = next;
    return out;
  });
}

export interface TapState {
  taps: number[];
  count: number;
  bpm: number;
}

export const NO_TAPS: TapState = { taps: [], count: 0, bpm: 0 };

/** One tap at `now` milliseconds; a pause of more than 2.5 s starts over. */
export function tap(state: TapState, now: number): TapState {
  const last = state.taps[state.taps.length - 1];
  const fresh = last !== undefined && now - last > 2500;
  const taps = [...(fresh ? [] : state.taps), now].slice(-8);
  const count = (fresh ? 0 : state.count) + 1;
  if (taps.length < 2) return { taps, count, bpm: 0 };
  const meanGap = (taps[taps.length - 1] - taps[0]) / (taps.length - 1);
  return { taps, count, bpm: Math.round((60000 / meanGap) * 10) / 10 };
}

/** A regular grid from a tapped tempo: beats from 0 to one step past the span, a downbeat every 4th. */
export function gridFromTempo(bpm: number, span: number): BeatGrid | null {
  if (!(bpm > 0)) return null;
  const step = 60 / bpm;
  const beat_times: number[] = [];
  for (let i = 0; i * step <= span + step + 1e-9; i++) beat_times.push(Math.round(i * step * 1000) / 1000);
  const downbeat_times = beat_times.filter((_, i) => i % 4 === 0);
  return { bpm, beat_times, downbeat_times };
}
