import type { MediaItem, Shot } from '../src/lib/types';

const NAMES = [
  ['beach/sunset_pier', 'clip', 1.78, 14.2],
  ['beach/waves_closeup', 'clip', 1.78, 8.5],
  ['beach/family_portrait', 'image', 0.75, null],
  ['city/neon_rain', 'clip', 1.78, 22.9],
  ['city/market_stall', 'image', 1.5, null],
  ['city/tram_night', 'clip', 2.39, 31.0],
  ['hills/drone_ridge', 'clip', 1.78, 45.3],
  ['hills/wildflowers', 'image', 1.33, null],
  ['hills/cabin_morning', 'clip', 0.5625, 12.0],
  ['food/noodles_steam', 'clip', 1, 6.4],
  ['food/coffee_pour', 'image', 0.8, null],
  ['timelapse_clouds', 'clip', 1.78, 60.0],
  ['snow/ski_lift', 'clip', 1.78, 18.7],
  ['snow/frozen_lake', 'image', 1.5, null],
] as const;

export function libraryItems(root: string, count: number = NAMES.length): MediaItem[] {
  return Array.from({ length: count }, (_, i) => {
    const [rel, kind, ratio, dur] = NAMES[i % NAMES.length];
    const suffix = i >= NAMES.length ? `_${Math.floor(i / NAMES.length)}` : '';
    const ext = kind === 'clip' ? 'mp4' : 'jpg';
    const path = `${root}/${rel}${suffix}.${ext}`;
    return {
      id: `${root}#${i}`,
      path,
      name: `${rel.split('/').pop()}${suffix}.${ext}`,
      kind,
      dur,
      w: 1920,
      h: Math.round(1920 / ratio),
      // the size as the scan words it
      size: `${1465 + i * 244} KB`,
      format: ext.toUpperCase(),
      ratio,
      thumb: `/home/u/.cache/tovimar/thumbs/${i}.jpg`,
    };
  });
}

/** A found moment of a clip under /media/trip, as the bin holds it. */
export const clipShot = (id: string, start: number, end: number, score = 0.8): Shot => ({
  id,
  path: `/media/trip/${id}.mp4`,
  source: `${id}.mp4`,
  thumb: `/cache/thumbs/${id}.jpg`,
  start,
  end,
  score,
  kind: 'clip',
});

/** A timeline clip covering a bin entry's whole moment. */
export const timelineClip = (id: string, s: Shot) => ({
  id, binId: s.id, label: s.source, thumb: s.thumb, path: s.path, kind: 'clip', srcStart: s.start, srcEnd: s.end, narrationDriven: false,
});
