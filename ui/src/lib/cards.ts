import type { ClassFilter, ClassGroup, MediaItem, MediaKind, Shot } from './types';
import { isUnder } from './format';

/** One card of the library grid, built from a library item or a search hit. */
export interface Card {
  id: string;
  kind: MediaKind;
  ratio: number;
  name: string;
  thumb?: string | null;
  path?: string;
  dur?: number | null;
  item?: MediaItem;
  /** The library item of the card's file: the item itself, or for a hit the item with its path. */
  file?: MediaItem;
  hit?: Shot;
  pct?: number;
  dim?: boolean;
  missing?: boolean;
  offline?: boolean;
}

export interface CardContext {
  titles: Map<string, string>;
  missingPaths: Set<string>;
  offlineSources: Set<string>;
  /** The library's items by path, for the file facts of search hits. */
  itemsByPath?: Map<string, MediaItem>;
}

function markAvailability(card: Card, ctx: CardContext): Card {
  const path = card.path;
  if (!path) return card;
  if (ctx.missingPaths.has(path)) card.missing = true;
  else if (ctx.offlineSources.size > 0 && [...ctx.offlineSources].some((s) => isUnder(path, s))) card.offline = true;
  return card;
}

function positive(n: number | null | undefined): n is number {
  return typeof n === 'number' && Number.isFinite(n) && n > 0;
}

export function itemRatio(item: MediaItem): number {
  if (positive(item.ratio)) return item.ratio;
  if (positive(item.w) && positive(item.h)) return item.w / item.h;
  return 1.78;
}

export function cardFromItem(item: MediaItem, ctx: CardContext): Card {
  const title = item.path ? ctx.titles.get(item.path) : undefined;
  return markAvailability(
    {
      id: item.id,
      kind: item.kind,
      ratio: itemRatio(item),
      name: title || item.name,
      thumb: item.thumb,
      path: item.path,
      dur: item.dur,
      item,
      file: item,
    },
    ctx,
  );
}

export function cardFromHit(hit: Shot, ctx: CardContext, pct?: number, dim?: boolean): Card {
  const title = hit.path ? ctx.titles.get(hit.path) : undefined;
  return markAvailability(
    {
      id: hit.id,
      kind: hit.kind,
      ratio: 1.78,
      name: title || hit.source,
      thumb: hit.thumb,
      path: hit.path,
      dur: hit.kind === 'clip' ? Math.max(0.1, hit.end - hit.start) : undefined,
      hit,
      file: hit.path ? ctx.itemsByPath?.get(hit.path) : undefined,
      pct,
      dim,
    },
    ctx,
  );
}

/** The editor's shot for a card. */
export function cardToShot(card: Card): Shot {
  if (card.hit) return { ...card.hit, source: card.name };
  const clip = card.kind === 'clip';
  return {
    id: card.id,
    path: card.path ?? '',
    source: card.name,
    thumb: card.thumb ?? '',
    start: 0,
    end: clip ? (positive(card.dur) ? card.dur : 5) : 3,
    score: 1,
    kind: card.kind,
  };
}

// Fixed groups of the sidebar; members are keys of the classification answer.
export const SMART_FOLDER_GROUPS: { name: string; members: string[] }[] = [
  { name: 'Nature', members: ['Ocean & Beach', 'Mountains', 'Forest & Nature', 'Desert', 'Sky & Clouds', 'Animals'] },
  { name: 'City', members: ['City & Street', 'Night & Neon'] },
  { name: 'People', members: ['People', 'Indoor', 'Food & Kitchen'] },
  { name: 'Aerial', members: ['Aerial & Drone'] },
];

export const TAG_GROUPS: { name: string; members: string[] }[] = [
  {
    name: 'Places',
    members: ['ocean', 'beach', 'coastline', 'mountain', 'forest', 'desert', 'river', 'waterfall', 'city', 'street', 'market', 'indoor', 'kitchen'],
  },
  { name: 'Weather & Time', members: ['snow', 'rain', 'sunset', 'clouds', 'night scene', 'daytime', 'golden hour'] },
  { name: 'Shot', members: ['aerial view', 'drone shot', 'close up', 'wide shot', 'portrait', 'timelapse'] },
  { name: 'Subjects', members: ['a person', 'a crowd of people', 'a car', 'an animal', 'food', 'neon lights'] },
];

export interface Classification {
  smartFolders: ClassGroup[];
  smartTags: ClassGroup[];
  colorBuckets: ClassGroup[];
}

/** The members of a fixed group that the classification contains, in the group's order. */
export function presentMembers(members: string[], entries: ClassGroup[]): ClassGroup[] {
  const byKey = new Map(entries.map((e) => [e.key, e]));
  return members.flatMap((m) => {
    const e = byKey.get(m);
    return e ? [e] : [];
  });
}

/** The set of paths a class filter admits. */
export function classFilterPaths(filter: ClassFilter, c: Classification): Set<string> {
  const union = (entries: ClassGroup[]) => new Set(entries.flatMap((e) => e.paths));
  const find = (entries: ClassGroup[]) => new Set(entries.find((e) => e.key === filter.key)?.paths ?? []);
  switch (filter.dim) {
    case 'smartGroup': {
      const g = SMART_FOLDER_GROUPS.find((x) => x.name === filter.key);
      return union(g ? presentMembers(g.members, c.smartFolders) : []);
    }
    case 'tagGroup': {
      const g = TAG_GROUPS.find((x) => x.name === filter.key);
      return union(g ? presentMembers(g.members, c.smartTags) : []);
    }
    case 'smart':
      return find(c.smartFolders);
    case 'tag':
      return find(c.smartTags);
    case 'color':
      return find(c.colorBuckets);
  }
}

export interface LibraryFilters {
  folderFilter: string | null;
  classFilter: ClassFilter | null;
  kindFilter: MediaKind | null;
  /** The map's set of paths while the map is shown, else null. */
  mapPaths: Set<string> | null;
}

/** The library items the grid shows when no search is shown. */
export function filterItems(items: MediaItem[], f: LibraryFilters, c: Classification): MediaItem[] {
  const classSet = f.classFilter ? classFilterPaths(f.classFilter, c) : null;
  return items.filter((item) => {
    const path = item.path ?? '';
    if (f.folderFilter && !isUnder(path, f.folderFilter)) return false;
    if (classSet && !classSet.has(path)) return false;
    if (f.kindFilter && item.kind !== f.kindFilter) return false;
    if (f.mapPaths && !f.mapPaths.has(path)) return false;
    return true;
  });
}
