import { describe, expect, it } from 'vitest';
import { justifyRows, visibleRowRange } from './grid';

describe('justified rows', () => {
  it('fills full rows to the width exactly and never makes the last row taller than the target', () => {
    const ratios = [1.78, 1.33, 0.66, 1.5, 1, 1.78, 0.75, 1.6, 1.78, 1.2, 0.5];
    const { rows, height } = justifyRows(ratios, 1000, 180, 10);
    for (const row of rows.slice(0, -1)) {
      const last = row.cards[row.cards.length - 1];
      expect(last.x + last.width).toBeCloseTo(1000, 6);
      expect(row.height).toBeLessThanOrEqual(180 + 1e-9);
    }
    expect(rows.flatMap((r) => r.cards.map((c) => c.index))).toEqual(ratios.map((_, i) => i));
    expect(rows.at(-1)!.height).toBeLessThanOrEqual(180);
    expect(rows[1].top).toBeCloseTo(rows[0].height + 10, 9);
    expect(height).toBeCloseTo(rows.at(-1)!.top + rows.at(-1)!.height, 9);
  });

  it('closes a row after every card when the grid is narrower than one card', () => {
    const { rows } = justifyRows([1.78, 1, 0.5], 100, 180, 10);
    expect(rows.map((r) => r.cards.length)).toEqual([1, 1, 1]);
    expect(rows[0].height).toBeCloseTo(100 / 1.78, 9);
    expect(rows[2].height).toBe(180); // 0.5 × 180 = 90 < 100: the last row keeps the target height
  });

  it('a short last row keeps the target height', () => {
    const { rows } = justifyRows([1, 1, 1, 1, 1, 1, 1], 500, 100, 0);
    expect(rows.map((r) => r.cards.length)).toEqual([5, 2]);
    expect(rows[1].height).toBe(100);
    expect(justifyRows([], 500, 100, 10)).toEqual({ rows: [], height: 0 });
  });
});

describe('visible rows', () => {
  const { rows } = justifyRows(new Array(10_000).fill(1.5), 1000, 180, 10);

  it('draws only rows within 1200 px above and below the view', () => {
    const top = rows[1500].top;
    const [first, end] = visibleRowRange(rows, top, 800);
    for (let i = first; i < end; i++) {
      expect(rows[i].top + rows[i].height).toBeGreaterThanOrEqual(top - 1200);
      expect(rows[i].top).toBeLessThanOrEqual(top + 800 + 1200);
    }
    expect(rows[first - 1].top + rows[first - 1].height).toBeLessThan(top - 1200);
    expect(rows[end].top).toBeGreaterThan(top + 800 + 1200);
  });

  it('assumes a 2000 px view while its height is unknown', () => {
    const [first, end] = visibleRowRange(rows, 0, null);
    expect(first).toBe(0);
    expect(rows[end - 1].top).toBeLessThanOrEqual(3200);
    expect(rows[end].top).toBeGreaterThan(3200);
  });
});
