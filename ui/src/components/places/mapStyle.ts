// Where the map's dark vector style comes from: a build setting
// (VITE_TOVIMAR_MAP_STYLE), else the public tile service below.
export const MAP_STYLE_URL: string =
  (import.meta.env.VITE_TOVIMAR_MAP_STYLE as string | undefined) || 'https://tiles.openfreemap.org/styles/dark';

export const MAP_WORKER_URL = '/assets/maplibre-gl-worker-Dwbxvaqt.js';
