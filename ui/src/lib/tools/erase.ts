// Erasing a drawn box from a clip.

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface EraseRequest {
  path: string;
  start: number;
  end: number;
  out: string;
  mask: { kind: 'rect'; x: number; y: number; w: number; h: number };
}

const unit = (v: number) => Math.max(0, Math.min(1, v));

/** The box between the press point and the pointer, both as fractions of the picture. */
export function boxBetween(ax: number, ay: number, bx: number, by: number): Box {
  const x0 = unit(Math.min(ax, bx));
  const y0 = unit(Math.min(ay, by));
  return { x: x0, y: y0, w: unit(Math.max(ax, bx)) - x0, h: unit(Math.max(ay, by)) - y0 };
}

/** The run button needs a box at least 1 % wide. */
export const eraseRunnable = (b: Box | null) => !!b && b.w >= 0.01;

/** Erasing needs a box at least 1 % wide and high. */
export const eraseBoxUsable = (b: Box | null) => !!b && b.w >= 0.01 && b.h >= 0.01;

/** The file name the save dialog proposes: the clip's label without its extension, then "_clean.mp4". */
export function eraseOutputName(label: string | null | undefined): string {
  const name = (label ?? '').replace(/\.[^./\\]*$/, '');
  return `${name || 'clip'}_clean.mp4`;
}

export function eraseRequest(clip: { path: string; srcStart: number; srcEnd: number }, out: string, box: Box): EraseRequest {
  return {
    path: clip.path,
    start: clip.srcStart,
    end: clip.srcEnd,
    out,
    mask: { kind: 'rect', x: box.x, y: box.y, w: box.w, h: box.h },
  };
}
