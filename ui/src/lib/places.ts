// Places on the map: their text, which lie in view and which coincide.

export interface PlaceName {
  city?: string;
  region?: string;
  country?: string;
}

export interface PlaceEntry {
  path: string;
  lat: number;
  lon: number;
  manual: boolean;
  place?: PlaceName | null;
}

/** City, region and country, empty parts and repeats left out, joined by ", ". */
export function placeText(place: PlaceName | null | undefined): string {
  const parts = [place?.city, place?.region, place?.country].filter(
    (x, i, all): x is string => !!x && all.indexOf(x) === i,
  );
  return parts.join(', ');
}

export interface Bounds {
  west: number;
  south: number;
  east: number;
  north: number;
}

/** Whether a point lies in the bounds; the map's bounds may run past ±180, so a shifted longitude counts too. */
export function inBounds(b: Bounds, lat: number, lon: number): boolean {
  if (lat < b.south || lat > b.north) return false;
  return [lon, lon - 360, lon + 360].some((x) => x >= b.west && x <= b.east);
}

export function pathsInView(places: PlaceEntry[], b: Bounds): string[] {
  return places.filter((p) => inBounds(b, p.lat, p.lon)).map((p) => p.path);
}

/** True when all points lie within 0.00001 degrees of each other (one spot). */
export function sameSpot(points: { lat: number; lon: number }[]): boolean {
  if (points.length === 0) return false;
  const lats = points.map((p) => p.lat);
  const lons = points.map((p) => p.lon);
  return Math.max(...lats) - Math.min(...lats) <= 0.00001 && Math.max(...lons) - Math.min(...lons) <= 0.00001;
}

/** The bounds around points, as [[west, south], [east, north]]. */
export function boundsOf(points: { lat: number; lon: number }[]): [[number, number], [number, number]] {
  const lats = points.map((p) => p.lat);
  const lons = points.map((p) => p.lon);
  return [
    [Math.min(...lons), Math.min(...lats)],
    [Math.max(...lons), Math.max(...lats)],
  ];
}

/** What a popup lists for some paths: a title, up to five file names, how many more and the manual ones. */
export function popupContent(paths: string[], places: PlaceEntry[]) {
  const byPath = new Map(places.map((p) => [p.path, p]));
  const first = byPath.get(paths[0]);
  const name = (p: string) => p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);
  return {
    title: placeText(first?.place) || null,
    names: paths.slice(0, 5).map(name),
    more: Math.max(0, paths.length - 5),
    manual: paths.filter((p) => byPath.get(p)?.manual),
  };
}

/** The circle radius of a cluster of `count` points. */
export function clusterRadius(count: number): number {
  if (count < 10) return 14;
  if (count < 100) return 18;
  if (count < 1000) return 23;
  return 29;
}
