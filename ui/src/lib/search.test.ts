import { describe, expect, it } from 'vitest';
import {
  binFromScenes,
  scenesWithoutOwnShot,
  makeScenes,
  matchRange,
  mergeSearch,
  moveScene,
  previewFromHit,
  isRebuildError,
  splitScript,
} from './search';
import type { Shot } from './types';

const hit = (id: string, score: number, path = `/v/${id}.mp4`, extra: Partial<Shot> = {}): Shot => ({
  id,
  path,
  source: `${id}.mp4`,
  thumb: `/t/${id}.jpg`,
  start: 0,
  end: 4,
  score,
  kind: 'clip',
  ...extra,
});

describe('search error codes', () => {
  it('knows a rebuild by the code alone, never by the words', () => {
    const cases: [string | null, boolean][] = [
      ['not_indexed', true],
      ['reindex_required', true],
      ['internal', false],
      ['模型已切换，请重建索引', false],
      ['', false],
      [null, false],
    ];
    for (const [code, rebuild] of cases) expect(isRebuildError(code)).toBe(rebuild);
  });
});

describe('merging search answers', () => {
  it('rescales text hits by the best semantic score and keeps the best entry per id', () => {
    const semantic = [[hit('a', 0.5), hit('d', 0.2), hit('b', 0.4)], [hit('a', 0.3), hit('c', 0.2)]];
    const text = [hit('b', 0.5), hit('t', 0)];
    const out = mergeSearch(semantic, text);
    // b's text entry (0.5 × 0.9) beats its semantic 0.4; d and c tie and keep the order first met
    expect(out.map((h) => [h.id, +h.score.toFixed(4)])).toEqual([
      ['a', 0.5],
      ['b', 0.45],
      ['t', 0.35],
      ['d', 0.2],
      ['c', 0.2],
    ]);
  });

  it('scales text hits with 1 when no semantic score is above zero', () => {
    for (const semantic of [[], [[hit('a', 0), hit('b', -0.3)]]]) {
      const out = mergeSearch(semantic, [hit('t', 0.5)]);
      expect(out.find((h) => h.id === 't')!.score).toBeCloseTo(0.9);
    }
  });

  it('shows at most three hits per file and sixty in all', () => {
    const sameFile = [1, 2, 3, 4, 5].map((i) => hit(`f${i}`, i / 10, '/v/one.mp4'));
    expect(mergeSearch([sameFile], []).map((h) => h.id)).toEqual(['f5', 'f4', 'f3']);
    const many = Array.from({ length: 80 }, (_, i) => hit(`m${i}`, 1 - i / 100));
    const out = mergeSearch([many], []);
    expect(out).toHaveLength(60);
    expect(out[59].id).toBe('m59');
  });
});

describe('the local split of a script', () => {
  it.each([
    ['1. Drone shot;\n2) Beach。Sunset', ['Drone shot', 'Beach。', 'Sunset']],
    ['- a red car\n\n\n• 3) waves crash!  Then birds? x', ['a red car', 'waves crash!', 'Then birds?']],
    ['城市夜景；海边日落。山顶', ['城市夜景', '海边日落。', '山顶']],
    ['', []],
  ])('%j', (script, lines) => {
    expect(splitScript(script)).toEqual(lines);
  });
});

describe('rough-cut scenes', () => {
  const scenes = makeScenes(['one', 'two', 'three'], [[hit('a', 0.9), hit('b', 0.8), hit('c', 0.7), hit('d', 0.6)], [hit('a', 0.9)], []], 42);

  it('keeps three picks, ids from the time, and a bin of chosen picks without repeats', () => {
    expect(scenes.map((s) => [s.id, s.picks.length, s.chosen, s.narrationText])).toEqual([
      ['sc42_0', 3, 0, 'one'],
      ['sc42_1', 1, 0, 'two'],
      ['sc42_2', 0, 0, 'three'],
    ]);
    expect(binFromScenes(scenes).map((b) => b.id)).toEqual(['a']);
    expect([...scenesWithoutOwnShot(scenes)]).toEqual(['sc42_1']);
    const rechosen = scenes.map((s, i) => (i === 0 ? { ...s, chosen: 2 } : s));
    expect(binFromScenes(rechosen).map((b) => b.id)).toEqual(['c', 'a']);
    expect(scenesWithoutOwnShot(rechosen).size).toBe(0);
  });

  it.each([
    // a later scene takes its next-best hit that no earlier scene chose
    ['second pick', [['a', 'b'], ['a', 'b', 'c']], [['a', 0], ['b', 1]]],
    // beyond its first three hits: that hit becomes its third pick
    ['fourth hit', [['a', 'b', 'c'], ['b'], ['c'], ['a', 'b', 'c', 'd']], [['a', 0], ['b', 0], ['c', 0], ['d', 2]]],
    // a scene whose hits are all taken keeps its best one
    ['nothing free', [['a'], ['a']], [['a', 0], ['a', 0]]],
  ] as const)('allocates shots: %s', (_, lists, want) => {
    const made = makeScenes(lists.map((_, i) => `s${i}`), lists.map((l) => l.map((id) => hit(id, 0.5))), 1);
    expect(made.map((s) => [s.picks[s.chosen].id, s.chosen])).toEqual(want);
    expect(made.every((s) => s.picks.length <= 3)).toBe(true);
  });

  it('moves a scene only inside the list', () => {
    expect(moveScene(scenes, 'sc42_1', -1).map((s) => s.line)).toEqual(['two', 'one', 'three']);
    expect(moveScene(scenes, 'sc42_0', -1)).toBe(scenes);
    expect(moveScene(scenes, 'sc42_2', 1)).toBe(scenes);
  });
});

describe('preview', () => {
  it('takes a range and hint only from a clip hit with a real range', () => {
    expect(previewFromHit(hit('a', 1, '/v/a.mp4', { start: 3, end: 7, caption: 'cap', onscreen: 'sign' }))).toEqual({
      path: '/v/a.mp4', kind: 'clip', name: 'a.mp4', start: 3, end: 7, hint: 'sign',
    });
    expect(previewFromHit(hit('p', 1, '/p.jpg', { kind: 'image', start: 0, end: 0 }), 'Holiday')).toEqual({
      path: '/p.jpg', kind: 'image', name: 'Holiday',
    });
  });

  it.each([
    [40, 45, 30, { start: 29, end: 30 }],
    [5, 5, null, { start: 5, end: 6 }],
    [5, 5.5, 60, { start: 5, end: 6 }],
    [2, 8, 60, { start: 2, end: 8 }],
  ])('range %d–%d in a file of %s s', (start, end, dur, range) => {
    expect(matchRange(start, end, dur)).toEqual(range);
  });
});
