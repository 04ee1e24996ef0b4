// The people section's avatar size and its reload rule.

export interface Person {
  id: string;
  name: string;
  cover: string;
  clips: number;
  [other: string]: unknown;
}

export const AVATAR_KEY = 'people.avatarSize';

/** Columns and pixel size of each avatar size. */
export const AVATAR_SIZES = [
  { cols: 4, px: 40 },
  { cols: 3, px: 56 },
  { cols: 2, px: 80 },
] as const;

/** A stored avatar size; anything but 0, 1 or 2 reads as 1. */
export function readAvatarSize(stored: string | null): 0 | 1 | 2 {
  return stored === '0' ? 0 : stored === '2' ? 2 : 1;
}

/**
 * Progress events that reload a list: every finishing payload and every
 * `every`-th other payload. Returns a function that answers for one payload.
 */
export function reloadCounter(every: number): (p: { done: number; total: number }) => boolean {
  let others = 0;
  return (p) => {
    if (p.done >= p.total) return true;
    others += 1;
    return others % every === 0;
  };
}

export const personLabel = (p: Person, index: number, unnamed: (n: number) => string) => p.name || unnamed(index + 1);
