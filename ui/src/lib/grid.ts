// Justified rows: cards keep their picture ratio and every full row spans the
// grid's width exactly.

export interface PlacedCard {
  index: number;
  x: number;
  width: number;
}

export interface GridRow {
  top: number;
  height: number;
  cards: PlacedCard[];
}

export interface GridLayout {
  rows: GridRow[];
  height: number;
}

export function justifyRows(ratios: number[], width: number, targetHeight: number, gap: number): GridLayout {
  const rows: GridRow[] = [];
  let top = 0;
  let start = 0;
  let sum = 0;

  const close = (end: number, height: number) => {
    const cards: PlacedCard[] = [];
    let x = 0;
    for (let i = start; i < end; i++) {
      const w = ratios[i] * height;
      cards.push({ index: i, x, width: w });
      x += w + gap;
    }
    rows.push({ top, height, cards });
    top += height + gap;
    start = end;
    sum = 0;
  };

  for (let i = 0; i < ratios.length; i++) {
    sum += ratios[i];
    const count = i - start + 1;
    if (sum * targetHeight + gap * (count - 1) >= width) {
      close(i + 1, (width - gap * (count - 1)) / sum);
    }
  }
  if (start < ratios.length) {
    const count = ratios.length - start;
    close(ratios.length, Math.min(targetHeight, (width - gap * (count - 1)) / sum));
  }
  const last = rows[rows.length - 1];
  return { rows, height: last ? last.top + last.height : 0 };
}

/** How far above and below the visible area rows are still drawn. */
export const OVERSCAN = 1200;
/** The visible height assumed while it is not known yet. */
export const UNKNOWN_VISIBLE_HEIGHT = 2000;

/**
 * The rows to draw, as a half-open range [first, end): from the first row whose
 * bottom is not above visibleTop − 1200 through the last row whose top is not
 * below visibleBottom + 1200.
 */
export function visibleRowRange(rows: GridRow[], visibleTop: number, visibleHeight: number | null): [number, number] {
  const height = visibleHeight ?? UNKNOWN_VISIBLE_HEIGHT;
  const low = visibleTop - OVERSCAN;
  const high = visibleTop + height + OVERSCAN;
  const first = lowerBound(rows.length, (i) => rows[i].top + rows[i].height >= low);
  const end = lowerBound(rows.length, (i) => rows[i].top > high);
  return [first, Math.max(first, end)];
}

// The first index in [0, n) for which pred holds (pred is monotone), else n.
function lowerBound(n: number, pred: (i: number) => boolean): number {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (pred(mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}
