import { describe, expect, it } from 'vitest';
import { inBounds, pathsInView, placeText, popupContent, sameSpot, type PlaceEntry } from './places';
import { parsePort, portFieldText, shareUpdate } from './share';
import { readAvatarSize, reloadCounter } from './people';
import { applyDownloadEvent, isCancelled } from './settingsModels';

describe('places', () => {
  it.each([
    [{ city: 'Lisbon', region: 'Lisbon', country: 'Portugal' }, 'Lisbon, Portugal'],
    [{ city: '', region: 'Bavaria', country: 'Germany' }, 'Bavaria, Germany'],
    [{}, ''],
    [null, ''],
  ])('place text of %o is %j', (place, text) => {
    expect(placeText(place)).toBe(text);
  });

  it('counts a place across the antimeridian as in view', () => {
    const b = { west: 170, south: -10, east: 190, north: 10 };
    expect(inBounds(b, 0, -179.9)).toBe(true);
    expect(inBounds(b, 0, 175)).toBe(true);
    expect(inBounds(b, 0, -165)).toBe(false);
    expect(inBounds(b, 11, 175)).toBe(false);
    expect(inBounds({ west: -200, south: -90, east: -160, north: 90 }, 0, 170)).toBe(true);
    const places = [
      { path: '/a', lat: 0, lon: -179.9, manual: false },
      { path: '/b', lat: 0, lon: 0, manual: false },
    ];
    expect(pathsInView(places, b)).toEqual(['/a']);
  });

  it('tells one spot from nearby points', () => {
    expect(sameSpot([{ lat: 1, lon: 2 }, { lat: 1.000005, lon: 2 }])).toBe(true);
    expect(sameSpot([{ lat: 1, lon: 2 }, { lat: 1, lon: 2.0001 }])).toBe(false);
    expect(sameSpot([])).toBe(false);
  });

  it('lists at most five names and the manual paths in a popup', () => {
    const places: PlaceEntry[] = Array.from({ length: 7 }, (_, i) => ({
      path: `/m/<b>${i}.jpg`,
      lat: 1,
      lon: 2,
      manual: i % 3 === 0,
      place: i === 0 ? { city: 'Porto', country: 'Portugal' } : null,
    }));
    const c = popupContent(places.map((p) => p.path), places);
    expect(c).toEqual({
      title: 'Porto, Portugal',
      names: ['<b>0.jpg', '<b>1.jpg', '<b>2.jpg', '<b>3.jpg', '<b>4.jpg'],
      more: 2,
      manual: ['/m/<b>0.jpg', '/m/<b>3.jpg', '/m/<b>6.jpg'],
    });
    expect(popupContent(['/m/<b>1.jpg'], places).title).toBeNull();
  });
});

describe('share fields', () => {
  it.each([
    ['8080', 8080],
    [' 1024 ', 1024],
    ['65535', 65535],
    ['80', null],
    ['1023', null],
    ['70000', null],
    ['', null],
    ['80a', null],
  ])('port %j → %s', (text, port) => {
    expect(parsePort(text)).toBe(port);
  });

  it('keeps the port field to five digits and sends null for what is unchanged', () => {
    expect(portFieldText('8a0b8c0')).toBe('8080');
    expect(portFieldText('1234567')).toBe('12345');
    expect(shareUpdate({ port: 9000 })).toEqual({ enabled: null, port: 9000, code: null });
    expect(shareUpdate({ enabled: false })).toEqual({ enabled: false, port: null, code: null });
  });
});

describe('people', () => {
  it.each([
    ['0', 0],
    ['2', 2],
    ['1', 1],
    ['7', 1],
    [null, 1],
    ['x', 1],
  ])('stored avatar size %j reads as %s', (stored, size) => {
    expect(readAvatarSize(stored)).toBe(size);
  });

  it('reloads on every 8th unfinished payload and on each finished one', () => {
    const shouldReload = reloadCounter(8);
    const unfinished = Array.from({ length: 16 }, (_, i) => shouldReload({ done: i, total: 100 }));
    expect(unfinished.filter(Boolean)).toHaveLength(2);
    expect(unfinished[7]).toBe(true);
    expect(unfinished[15]).toBe(true);
    expect(shouldReload({ done: 100, total: 100 })).toBe(true);
  });
});

describe('model downloads', () => {
  it('tracks percentages, removes a model at "done" and recognises a cancel', () => {
    let p = applyDownloadEvent({}, { id: 'migan', downloaded: 1, total: 3, stage: 'downloading' });
    expect(p).toEqual({ migan: { pct: 33, stage: 'downloading' } });
    p = applyDownloadEvent(p, { id: 'yolox', downloaded: 5, stage: 'verifying' });
    expect(p.yolox).toEqual({ pct: 0, stage: 'verifying' });
    p = applyDownloadEvent(p, { id: 'migan', stage: 'done' });
    expect(Object.keys(p)).toEqual(['yolox']);
    expect(isCancelled('download of migan: __cancelled__')).toBe(true);
    expect(isCancelled('checksum mismatch')).toBe(false);
  });
});
