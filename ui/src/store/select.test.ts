import { describe, expect, it } from 'vitest';
import { Selection, shallowEqual } from './select';
import { StateBox, initialState, type StoreState } from './state';
import type { MediaItem } from '../lib/types';

describe('store selections', () => {
  it('compares answers entry by entry, arrays and other objects by identity', () => {
    const items = [1];
    const cases: [unknown, unknown, boolean][] = [
      [1, 1, true],
      [{ a: 1, b: items }, { a: 1, b: items }, true],
      [{ a: 1 }, { a: 1, b: undefined }, false],
      [{ a: 1, b: items }, { a: 1, b: [1] }, false],
      [items, [1], false],
      [new Set([1]), new Set([1]), false],
      [null, {}, false],
    ];
    for (const [a, b, equal] of cases) expect(shallowEqual(a, b)).toBe(equal);
  });

  it('a library view keeps its answer while indexing and scanning progress streams in, and sees a change to what it reads', () => {
    const items: MediaItem[] = Array.from({ length: 10_000 }, (_, i) => ({ id: `i${i}`, name: `f${i}.mp4`, kind: 'clip' }));
    const box = new StateBox({ ...initialState('en'), items });
    const view = (s: StoreState) => s;
    const grid = new Selection<StoreState, StoreState, { items: MediaItem[]; folderFilter: string | null }>();
    const status = new Selection<StoreState, StoreState, unknown>();
    // a fresh selector function each render, as components write them inline
    const readGrid = () => grid.read(box.get(), view, (s) => ({ items: s.items, folderFilter: s.folderFilter }));
    const readStatus = () => status.read(box.get(), view, (s) => s.indexProgress);
    const first = readGrid();
    let statusChanges = 0;
    let lastStatus = readStatus();
    for (let done = 1; done <= 200; done++) {
      box.set({ indexProgress: { done, total: 200, file: `f${done}.mp4` }, indexing: true });
      expect(readGrid()).toBe(first);
      const now = readStatus();
      if (now !== lastStatus) statusChanges++;
      lastStatus = now;
    }
    expect(statusChanges).toBe(200);
    box.set({ folderFilter: '/media' });
    const next = readGrid();
    expect(next).not.toBe(first);
    expect(next).toEqual({ items, folderFilter: '/media' });
  });
});
