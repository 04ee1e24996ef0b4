import { describe, expect, it } from 'vitest';
import { buildFolderTree, sortedChildren } from './folderTree';
import { cardFromHit, cardFromItem, cardToShot, classFilterPaths, filterItems, type CardContext } from './cards';
import { baseName, fileName, formatDuration, formatTimecode, isUnder } from './format';
import { detectLanguage } from './language';
import { recordedDate } from './dates';
import { platformWord, searchShortcutHint } from './platform';
import type { MediaItem, Shot } from './types';

const ctx = (over: Partial<CardContext> = {}): CardContext => ({
  titles: new Map(),
  missingPaths: new Set(),
  offlineSources: new Set(),
  ...over,
});

describe('formatting helpers', () => {
  it.each([
    [75.9, '1:15'],
    [0, '0:00'],
    [600, '10:00'],
    [-3, '0:00'],
  ])('duration %s is %s', (s, text) => expect(formatDuration(s)).toBe(text));

  it('time stamps count frames at 24 per second', () => {
    expect(formatTimecode(61.5)).toBe('01:01:12');
    expect(formatTimecode(0)).toBe('00:00:00');
  });

  it.each([
    ['/a/b/c.mp4', '/a/b', true],
    ['/a/b', '/a/b', true],
    ['/a/bc/d.mp4', '/a/b', false],
    ['C:\\m\\x.mp4', 'C:\\m', true],
    ['C:\\mx\\x.mp4', 'C:\\m', false],
  ])('%s under %s: %s', (path, folder, under) => expect(isUnder(path, folder)).toBe(under));

  it('file names split at either separator', () => {
    expect(fileName('C:\\m\\clip.mov')).toBe('clip.mov');
    expect(fileName('/m/a.b/clip')).toBe('clip');
    expect(baseName('/m/sunset.pier.mp4')).toBe('sunset.pier');
  });

  it.each([
    ['zh-TW', 'zh-CN'],
    ['ZH', 'zh-CN'],
    ['es-MX', 'es'],
    ['de-AT', 'de'],
    ['pt-BR', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ])('browser language %s gives %s', (l, id) => expect(detectLanguage(l)).toBe(id));

  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'win'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'mac'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 'mac'],
  ])('file actions on %s speak of the %s wording', (ua, word) => expect(platformWord(ua)).toBe(word));

  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'Ctrl+K'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Ctrl+K'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', '⌘K'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', '⌘K'],
  ])('the search shortcut on %s reads %s', (ua, hint) => expect(searchShortcutHint(ua)).toBe(hint));
});

describe('recorded date', () => {
  it.each([
    [{ text: '2024-07-14T19:42:10Z' }, Date.UTC(2024, 6, 14, 19, 42, 10)],
    [{ text: '2024-07-14T19:42:10' }, new Date(2024, 6, 14, 19, 42, 10).getTime()],
    [{ text: '2024:07:14 19:42:10' }, null],
    [{ text: 'garbageZ' }, null],
    [{ text: null, millis: 1_700_000_000_000 }, 1_700_000_000_000],
    [{ text: '2024-07-14T19:42:10', millis: 5 }, new Date(2024, 6, 14, 19, 42, 10).getTime()],
    [{ text: 'nonsense', millis: 5 }, null],
    [null, null],
  ])('%o', (answer, expected) => {
    expect(recordedDate(answer)?.getTime() ?? null).toBe(expected);
  });
});

describe('folder tree', () => {
  it('counts items at or below each folder and ignores items elsewhere', () => {
    const tree = buildFolderTree('/m', ['/m/a.mp4', '/m/x/b.mp4', '/m/x/y/c.mp4', '/m/x/y/d.mp4', '/mm/e.mp4', '/other/f.mp4']);
    expect(tree.count).toBe(4);
    const x = tree.children.get('x')!;
    expect([x.path, x.count]).toEqual(['/m/x', 3]);
    expect([x.children.get('y')!.path, x.children.get('y')!.count]).toEqual(['/m/x/y', 2]);
  });

  it('splits Windows paths and sorts children by name', () => {
    const tree = buildFolderTree('D:\\clips', ['D:\\clips\\b\\1.mp4', 'D:\\clips\\a\\2.mp4', 'D:\\clips\\C/3.mp4']);
    expect(sortedChildren(tree, 'en').map((n) => n.name)).toEqual(['a', 'b', 'C']);
    expect(tree.children.get('a')!.path).toBe('D:\\clips\\a');
  });
});

describe('cards', () => {
  const item: MediaItem = { id: 'i1', path: '/m/x/sun.mp4', name: 'sun.mp4', kind: 'clip', dur: 0, w: 1080, h: 1920, thumb: '/t/1.jpg', extra: 7 };

  it('takes the ratio from the item, else its size, else 1.78', () => {
    expect(cardFromItem({ ...item, ratio: 2 }, ctx()).ratio).toBe(2);
    expect(cardFromItem(item, ctx()).ratio).toBeCloseTo(0.5625, 9);
    expect(cardFromItem({ ...item, w: null, h: 0 }, ctx()).ratio).toBe(1.78);
  });

  it('names a card by its library title and marks it missing before offline', () => {
    const c = cardFromItem(item, ctx({ titles: new Map([['/m/x/sun.mp4', 'Sunrise']]), offlineSources: new Set(['/m']) }));
    expect([c.name, c.offline, c.missing]).toEqual(['Sunrise', true, undefined]);
    const m = cardFromItem(item, ctx({ missingPaths: new Set(['/m/x/sun.mp4']), offlineSources: new Set(['/m']) }));
    expect([m.missing, m.offline]).toEqual([true, undefined]);
    expect(cardFromItem(item, ctx({ offlineSources: new Set(['/m/xy']) })).offline).toBeUndefined();
  });

  it('becomes a shot for the editor', () => {
    expect(cardToShot(cardFromItem(item, ctx()))).toEqual({
      id: 'i1', path: '/m/x/sun.mp4', source: 'sun.mp4', thumb: '/t/1.jpg', start: 0, end: 5, score: 1, kind: 'clip',
    });
    expect(cardToShot(cardFromItem({ ...item, kind: 'image', path: undefined, thumb: null }, ctx()))).toMatchObject({
      path: '', thumb: '', end: 3,
    });
    const hit: Shot = { id: 'h', path: '/m/x/sun.mp4', source: 'sun', thumb: '/t/2.jpg', start: 4, end: 4.05, score: 0.3, kind: 'clip', speech: 'hi' };
    const card = cardFromHit(hit, ctx({ titles: new Map([['/m/x/sun.mp4', 'Sunrise']]) }));
    expect([card.ratio, card.dur, card.name]).toEqual([1.78, 0.1, 'Sunrise']);
    expect(cardToShot(card)).toEqual({ ...hit, source: 'Sunrise' });
  });

  it('filters by folder, class, kind; group filters join only the members present', () => {
    const items: MediaItem[] = [
      { id: '1', path: '/m/a/1.mp4', name: '1', kind: 'clip' },
      { id: '2', path: '/m/a/2.jpg', name: '2', kind: 'image' },
      { id: '3', path: '/m/ab/3.mp4', name: '3', kind: 'clip' },
    ];
    const c = {
      smartFolders: [
        { key: 'Mountains', count: 1, paths: ['/m/a/1.mp4'] },
        { key: 'Desert', count: 1, paths: ['/m/ab/3.mp4'] },
        { key: 'Night & Neon', count: 1, paths: ['/m/a/2.jpg'] },
      ],
      smartTags: [{ key: 'beach', count: 1, paths: ['/m/a/2.jpg'] }],
      colorBuckets: [],
    };
    expect([...classFilterPaths({ dim: 'smartGroup', key: 'Nature' }, c)].sort()).toEqual(['/m/a/1.mp4', '/m/ab/3.mp4']);
    expect([...classFilterPaths({ dim: 'tagGroup', key: 'Places' }, c)]).toEqual(['/m/a/2.jpg']);
    expect([...classFilterPaths({ dim: 'color', key: 'red' }, c)]).toEqual([]);
    const ids = (f: Partial<Parameters<typeof filterItems>[1]>) =>
      filterItems(items, { folderFilter: null, classFilter: null, kindFilter: null, mapPaths: null, ...f }, c).map((i) => i.id);
    expect(ids({ folderFilter: '/m/a' })).toEqual(['1', '2']);
    expect(ids({ folderFilter: '/m/a', kindFilter: 'clip' })).toEqual(['1']);
    expect(ids({ classFilter: { dim: 'smartGroup', key: 'Nature' } })).toEqual(['1', '3']);
    expect(ids({ mapPaths: new Set(['/m/ab/3.mp4']) })).toEqual(['3']);
  });
});
