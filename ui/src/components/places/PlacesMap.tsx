import { useEffect, useRef, useState, type MutableRefObject } from 'react';
import * as maplibregl from 'maplibre-gl';
import type { GeoJSONSource, MapGeoJSONFeature } from 'maplibre-gl';
import 'maplibre-gl/dist/maplibre-gl.css';
import { useStore, useT } from '../../store/Store';
import type { TextFn } from '../../i18n';
import { boundsOf, pathsInView, popupContent, sameSpot, type PlaceEntry } from '../../lib/places';
import { cn } from '../../lib/cn';
import { MAP_STYLE_URL, MAP_WORKER_URL } from './mapStyle';
import { usePlaceCommands } from '../../store/commandHooks';

export type MapMode = 'view' | 'unplaced';

/** What a drag of cards needs of the map: its box and the place under a point. */
export interface MapDropTarget {
  el: HTMLElement;
  toLngLat(clientX: number, clientY: number): { lat: number; lon: number };
  setHighlight(on: boolean): void;
}

const ACCENT = '#2997ff';
const MANUAL = '#ff9f0a';

function toCollection(places: PlaceEntry[]) {
  return {
    type: 'FeatureCollection' as const,
    features: places.map((p, i) => ({
      type: 'Feature' as const,
      id: i,
      geometry: { type: 'Point' as const, coordinates: [p.lon, p.lat] },
      properties: { path: p.path, manual: p.manual },
    })),
  };
}

/** The popup's content, built from text nodes only. */
function popupNode(paths: string[], places: PlaceEntry[], t: TextFn, onRemove: (paths: string[]) => void): HTMLElement {
  const c = popupContent(paths, places);
  const root = document.createElement('div');
  root.className = 'places-popup-body';
  const title = document.createElement('div');
  title.className = 'places-popup-title';
  title.textContent = c.title ?? t('places.unknownPlace');
  root.appendChild(title);
  for (const name of c.names) {
    const row = document.createElement('div');
    row.className = 'places-popup-file';
    row.textContent = name;
    root.appendChild(row);
  }
  if (c.more > 0) {
    const more = document.createElement('div');
    more.className = 'places-popup-more';
    more.textContent = `+${c.more}`;
    root.appendChild(more);
  }
  if (c.manual.length > 0) {
    const button = document.createElement('button');
    button.className = 'places-popup-remove';
    button.textContent = t('places.removeLocation');
    button.addEventListener('click', () => onRemove(c.manual));
    root.appendChild(button);
  }
  return root;
}

export function PlacesMap({
  mode,
  onMode,
  onViewPaths,
  unplacedCount,
  dropTarget,
}: {
  mode: MapMode;
  onMode: (m: MapMode) => void;
  onViewPaths: (paths: string[]) => void;
  unplacedCount: number;
  dropTarget: MutableRefObject<MapDropTarget | null>;
}) {
  const store = useStore((s) => ({ box: s.box, places: s.places }));
  const placeCommands = usePlaceCommands();
  const t = useT();
  const places = store.places as PlaceEntry[];
  const boxRef = useRef<HTMLDivElement>(null);
  const mapRef = useRef<maplibregl.Map | null>(null);
  const loadedRef = useRef(false);
  const fittedRef = useRef(false);
  const placesRef = useRef(places);
  placesRef.current = places;
  const tRef = useRef(t);
  tRef.current = t;
  const viewRef = useRef(onViewPaths);
  viewRef.current = onViewPaths;
  const [offline, setOffline] = useState(false);
  const [highlight, setHighlight] = useState(false);
  const { box } = store;

  useEffect(() => {
    const el = boxRef.current;
    if (!el) return;
    maplibregl.setWorkerUrl(MAP_WORKER_URL);
    const map = new maplibregl.Map({
      container: el,
      style: MAP_STYLE_URL,
      center: [0, 20],
      zoom: 1.3,
      attributionControl: { compact: true, customAttribution: 'Place names © GeoNames' },
      fadeDuration: 0,
    });
    mapRef.current = map;
    map.addControl(new maplibregl.NavigationControl({ showCompass: false }), 'top-right');
    const resize = new ResizeObserver(() => map.resize());
    resize.observe(el);

    const recompute = () => {
      const b = map.getBounds();
      viewRef.current(pathsInView(placesRef.current, { west: b.getWest(), south: b.getSouth(), east: b.getEast(), north: b.getNorth() }));
    };

    const clearPlace = async (paths: string[]) => {
      try {
        const list = await placeCommands.clear(paths);
        if (Array.isArray(list)) box.set({ places: list });
      } catch {
        // the places stay as they were
      }
    };

    const openPopup = (lngLat: maplibregl.LngLatLike, paths: string[]) => {
      const popup = new maplibregl.Popup({ closeButton: false, offset: 10, className: 'places-popup' });
      const node = popupNode(paths, placesRef.current, tRef.current, (manual) => {
        popup.remove();
        void clearPlace(manual);
      });
      popup.setLngLat(lngLat).setDOMContent(node).addTo(map);
    };

    map.on('error', (e) => {
      if (!loadedRef.current) {
        setOffline(true);
        console.warn('map', e.error ?? e);
      }
    });

    map.on('load', () => {
      loadedRef.current = true;
      setOffline(false);
      map.addSource('places', { type: 'geojson', data: toCollection(placesRef.current), cluster: true, clusterMaxZoom: 16, clusterRadius: 44 });
      map.addLayer({
        id: 'clusters',
        type: 'circle',
        source: 'places',
        filter: ['has', 'point_count'],
        paint: {
          'circle-color': ACCENT,
          'circle-opacity': 0.85,
          'circle-stroke-color': '#ffffff',
          'circle-stroke-width': 2,
          'circle-stroke-opacity': 0.85,
          'circle-radius': ['step', ['get', 'point_count'], 14, 10, 18, 100, 23, 1000, 29],
        },
      });
      map.addLayer({
        id: 'cluster-count',
        type: 'symbol',
        source: 'places',
        filter: ['has', 'point_count'],
        layout: {
          'text-field': ['get', 'point_count_abbreviated'],
          'text-font': ['Noto Sans Regular'],
          'text-size': 12,
          'text-allow-overlap': true,
        },
        paint: { 'text-color': '#ffffff' },
      });
      map.addLayer({
        id: 'point',
        type: 'circle',
        source: 'places',
        filter: ['!', ['has', 'point_count']],
        paint: {
          'circle-radius': 7,
          'circle-color': ['case', ['==', ['get', 'manual'], true], MANUAL, ACCENT],
          'circle-stroke-color': '#ffffff',
          'circle-stroke-width': 2,
        },
      });
      for (const layer of ['clusters', 'point']) {
        map.on('mouseenter', layer, () => (map.getCanvas().style.cursor = 'pointer'));
        map.on('mouseleave', layer, () => (map.getCanvas().style.cursor = ''));
      }
      map.on('click', 'clusters', async (e) => {
        const f = e.features?.[0] as MapGeoJSONFeature | undefined;
        if (!f) return;
        const source = map.getSource('places') as GeoJSONSource;
        const count = Number(f.properties?.point_count ?? 0);
        const leaves = await source.getClusterLeaves(Number(f.properties?.cluster_id), count || Infinity, 0);
        const pts = leaves.map((l) => {
          const [lon, lat] = (l.geometry as { coordinates: number[] }).coordinates;
          return { lat, lon, path: String(l.properties?.path ?? '') };
        });
        if (sameSpot(pts)) {
          openPopup([pts[0].lon, pts[0].lat], pts.map((p) => p.path));
        } else if (pts.length > 0) {
          map.fitBounds(boundsOf(pts), { padding: 80, maxZoom: 16 });
        }
      });
      map.on('click', 'point', (e) => {
        const paths = (e.features ?? []).map((f) => String(f.properties?.path ?? '')).filter(Boolean);
        if (paths.length > 0) openPopup(e.lngLat, paths);
      });
      map.on('moveend', recompute);
      if (placesRef.current.length > 0) {
        fittedRef.current = true;
        map.fitBounds(boundsOf(placesRef.current), { padding: 60, maxZoom: 12, animate: false });
      }
      recompute();
    });

    dropTarget.current = {
      el,
      toLngLat: (x, y) => {
        const r = el.getBoundingClientRect();
        const p = map.unproject([x - r.left, y - r.top]);
        return { lat: p.lat, lon: p.lng };
      },
      setHighlight,
    };

    return () => {
      dropTarget.current = null;
      resize.disconnect();
      map.remove();
      mapRef.current = null;
      loadedRef.current = false;
      fittedRef.current = false;
    };
    // the map is made once per appearance
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // New places: replace the points, fit them the first time there are any, recompute the view.
  useEffect(() => {
    const map = mapRef.current;
    if (!map || !loadedRef.current) return;
    (map.getSource('places') as GeoJSONSource | undefined)?.setData(toCollection(places));
    if (!fittedRef.current && places.length > 0) {
      fittedRef.current = true;
      map.fitBounds(boundsOf(places), { padding: 60, maxZoom: 12, animate: false });
    }
    const b = map.getBounds();
    onViewPaths(pathsInView(places, { west: b.getWest(), south: b.getSouth(), east: b.getEast(), north: b.getNorth() }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [places]);

  const tab = (active: boolean) =>
    cn('rounded-md px-2.5 py-1 text-[11.5px] font-medium', active ? 'bg-panel-2 text-text' : 'text-muted hover:text-text');

  return (
    <div className="relative shrink-0 border-b border-hairline" style={{ height: '46vh', minHeight: 240 }} data-testid="places-map">
      <div className="absolute inset-0">
        <div ref={boxRef} className="h-full w-full" />
      </div>
      {highlight && <div className="pointer-events-none absolute inset-0 z-10 bg-accent/20 ring-2 ring-inset ring-accent" />}
      {offline && (
        <div className="absolute inset-0 z-20 flex items-center justify-center bg-bg/90 text-muted" data-testid="map-offline">
          {t('places.mapOffline')}
        </div>
      )}
      <div className="absolute left-3 top-3 z-10 flex rounded-lg bg-win/90 p-0.5 shadow">
        <button className={tab(mode === 'view')} onClick={() => onMode('view')}>
          {t('places.inView')}
        </button>
        <button className={tab(mode === 'unplaced')} onClick={() => onMode('unplaced')}>
          {t('places.unplaced', { n: unplacedCount })}
        </button>
      </div>
      <div className="pointer-events-none absolute bottom-3 left-3 z-10 rounded-md bg-win/80 px-2 py-1 text-[11.5px] text-muted">
        {places.length > 0 ? t('places.dragHint') : t('places.empty')}
      </div>
    </div>
  );
}
