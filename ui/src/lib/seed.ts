/** A hue (0–359) spread well over similar seeds such as "it-1", "it-2". */
export function seedHue(seed: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < seed.length; i++) h = Math.imul(h ^ seed.charCodeAt(i), 0x01000193) >>> 0;
  return (h ^ (h >>> 15)) % 360;
}
