import type { MediaItem } from './types';

// Stand-in items for the browser preview, where there is no backend.
const RATIOS = [1.78, 1.33, 0.66, 1.5, 1, 1.78, 0.75, 1.6, 1.78, 1.2];
const NAMES = ['海边日落', '城市夜景', '山间云海', '街头人群', '森林小径', '雨中霓虹', '航拍海岸', '咖啡特写', '雪山远景', '沙漠公路'];

export function demoItems(): MediaItem[] {
  return Array.from({ length: 48 }, (_, i) => {
    const image = i % 3 === 1;
    return {
      id: `it-${i}`,
      name: `${NAMES[i % NAMES.length]}_${String(i + 1).padStart(3, '0')}`,
      kind: image ? 'image' : 'clip',
      dur: image ? null : 2 + (i % 7),
      ratio: RATIOS[i % RATIOS.length],
      seed: `it-${i}`,
    };
  });
}
