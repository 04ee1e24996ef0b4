// Reframing clips to other aspect ratios: the request, the answer's crop and
// where the viewer centres the picture.

export type Aspect = '16:9' | '9:16' | '1:1';
export type ReframeMode = 'auto' | 'lock';

export interface Keyframe {
  t: number;
  cx: number;
  cy: number;
}

export interface Crop {
  keyframes: Keyframe[];
  cropW: number;
  cropH: number;
}

/** The answer of `reframe_clip`. */
export interface ReframeResult {
  keyframes?: Keyframe[] | null;
  crop_w?: number;
  crop_h?: number;
  source?: string;
  tracked?: number;
}

export interface SourceRange {
  path: string;
  srcStart: number;
  srcEnd: number;
}

export interface ReframeRequest {
  path: string;
  start: number;
  end: number;
  aspect: string;
  mode: ReframeMode;
  offset: number;
}

export function reframeRequest(clip: SourceRange, aspect: string, mode: ReframeMode, offset: number): ReframeRequest {
  return { path: clip.path, start: clip.srcStart, end: clip.srcEnd, aspect, mode, offset };
}

/** Identifies one reframe computation; an answer for another signature is stale. */
export function reframeSignature(clip: SourceRange, aspect: string, mode: ReframeMode, offset: number): string {
  return [clip.path, clip.srcStart.toFixed(3), clip.srcEnd.toFixed(3), aspect, mode, offset.toFixed(2)].join('|');
}

export const reframeActive = (aspect: string) => aspect !== '16:9';

/** The crop of an answer; none when there are no keyframes or the crop is (nearly) the whole picture. */
export function cropOfResult(r: ReframeResult | null | undefined): Crop | null {
  const keys = r?.keyframes ?? [];
  const w = Number(r?.crop_w ?? 1);
  const h = Number(r?.crop_h ?? 1);
  if (keys.length === 0 || (w >= 0.999 && h >= 0.999)) return null;
  return { keyframes: keys, cropW: w, cropH: h };
}

/** The crop centre at time `t` within the clip, interpolated between keyframes. */
export function cropCenterAt(crop: Crop | null, t: number): { cx: number; cy: number } {
  const keys = crop?.keyframes ?? [];
  if (keys.length === 0) return { cx: 0.5, cy: 0.5 };
  if (t <= keys[0].t) return { cx: keys[0].cx, cy: keys[0].cy };
  const last = keys[keys.length - 1];
  if (t >= last.t) return { cx: last.cx, cy: last.cy };
  for (let i = 1; i < keys.length; i++) {
    const a = keys[i - 1];
    const b = keys[i];
    if (t <= b.t) {
      const f = b.t === a.t ? 0 : (t - a.t) / (b.t - a.t);
      return { cx: a.cx + (b.cx - a.cx) * f, cy: a.cy + (b.cy - a.cy) * f };
    }
  }
  return { cx: last.cx, cy: last.cy };
}

/** The nudge offset kept to the slider's range and 0.05 steps. */
export function clampOffset(v: number): number {
  const stepped = Math.round(v / 0.05) * 0.05;
  return Math.round(Math.max(-1, Math.min(1, stepped)) * 100) / 100;
}
