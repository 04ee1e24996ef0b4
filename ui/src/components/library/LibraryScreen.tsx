import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { X } from 'lucide-react';
import { useStore, useT } from '../../store/Store';
import { isDesktop } from '../../lib/bridge';
import { cardFromHit, cardFromItem, cardToShot, filterItems, type Card } from '../../lib/cards';
import { demoItems } from '../../lib/demo';
import { fileName } from '../../lib/format';
import { previewFromCard } from '../../lib/search';
import { LibrarySidebar } from './LibrarySidebar';
import { JustifiedGrid } from './JustifiedGrid';
import { MediaCard } from './MediaCard';
import { InspectorPanel } from './inspector/InspectorPanel';
import { Spinner } from '../Spinner';
import { PlacesMap, type MapDropTarget, type MapMode } from '../places/PlacesMap';
import { useMapDrag } from '../places/useMapDrag';
import type { PlaceEntry } from '../../lib/places';
import { usePlaceCommands } from '../../store/commandHooks';

/** Whether a search is shown: the trimmed query has at least two characters. */
export function searchShown(query: string): boolean {
  return query.trim().length >= 2;
}

/** The ids of the cards from the anchor's through the clicked one, in grid order; null without an anchor in the grid. */
export function cardRange(cards: Card[], anchorId: string | null, id: string): string[] | null {
  const from = anchorId === null ? -1 : cards.findIndex((c) => c.id === anchorId);
  const to = cards.findIndex((c) => c.id === id);
  if (from < 0 || to < 0) return null;
  const [a, b] = from <= to ? [from, to] : [to, from];
  return cards.slice(a, b + 1).map((c) => c.id);
}

function isTextField(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || (el as HTMLElement).isContentEditable;
}

export function LibraryScreen() {
  const store = useStore((s) => ({ addToBin: s.addToBin, box: s.box, buildIndexNow: s.buildIndexNow, classFilter: s.classFilter, colorBuckets: s.colorBuckets, folderFilter: s.folderFilter, importFolder: s.importFolder, indexed: s.indexed, indexing: s.indexing, items: s.items, kindFilter: s.kindFilter, missingPaths: s.missingPaths, offlineSources: s.offlineSources, places: s.places, placesOpen: s.placesOpen, query: s.query, removeItems: s.removeItems, scanning: s.scanning, searchError: s.searchError, searchResults: s.searchResults, searching: s.searching, setFolderFilter: s.setFolderFilter, setItems: s.setItems, setPreview: s.setPreview, setScreen: s.setScreen, smartFolders: s.smartFolders, smartTags: s.smartTags, sources: s.sources, titles: s.titles }));
  const placeCommands = usePlaceCommands();
  const t = useT();
  const {
    items,
    sources,
    titles,
    missingPaths,
    offlineSources,
    folderFilter,
    classFilter,
    kindFilter,
    placesOpen,
    smartFolders,
    smartTags,
    colorBuckets,
    query,
    searching,
    searchResults,
    searchError,
    scanning,
    indexing,
    indexed,
  } = store;

  const [selection, setSelection] = useState<string[]>([]);
  const [size, setSize] = useState(180);
  const [mapMode, setMapMode] = useState<MapMode>('view');
  const [mapView, setMapView] = useState<string[]>([]);
  const dropTarget = useRef<MapDropTarget | null>(null);

  useEffect(() => {
    if (!isDesktop && store.box.get().items.length === 0) store.setItems(demoItems());
    // only when the screen first appears
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const showingSearch = searchShown(query);
  const mapShown = placesOpen && !showingSearch;
  const places = store.places as PlaceEntry[];
  const unplaced = useMemo(() => {
    const placed = new Set(places.map((p) => p.path));
    return new Set(items.map((i) => i.path).filter((p): p is string => !!p && !placed.has(p)));
  }, [items, places]);
  const mapPaths = useMemo(
    () => (!mapShown ? null : mapMode === 'unplaced' ? unplaced : new Set(mapView)),
    [mapShown, mapMode, unplaced, mapView],
  );
  const itemsByPath = useMemo(() => new Map(items.flatMap((i) => (i.path ? [[i.path, i] as const] : []))), [items]);
  const ctx = useMemo(() => ({ titles, missingPaths, offlineSources, itemsByPath }), [titles, missingPaths, offlineSources, itemsByPath]);

  const cards: Card[] = useMemo(() => {
    if (showingSearch) {
      const top = searchResults[0]?.score || 1;
      return searchResults.map((hit) => {
        const pct = Math.max(1, Math.round((hit.score / top) * 100));
        return cardFromHit(hit, ctx, pct, pct < 55);
      });
    }
    const shown = filterItems(
      items,
      { folderFilter, classFilter, kindFilter, mapPaths },
      { smartFolders, smartTags, colorBuckets },
    );
    return shown.map((item) => cardFromItem(item, ctx));
  }, [showingSearch, searchResults, items, folderFilter, classFilter, kindFilter, mapPaths, smartFolders, smartTags, colorBuckets, ctx]);

  // The selection does not survive a change of what the grid shows.
  useEffect(() => {
    setSelection([]);
    anchor.current = null;
  }, [query, searching, folderFilter, kindFilter, classFilter, placesOpen, mapMode]);

  const byId = useMemo(() => new Map(cards.map((c) => [c.id, c])), [cards]);
  const selectedCards = selection.map((id) => byId.get(id)).filter((c): c is Card => !!c);

  // Shift-click selects the run of cards from the last card clicked without Shift.
  const anchor = useRef<string | null>(null);
  const cardsRef = useRef(cards);
  cardsRef.current = cards;
  const onCardClick = useCallback((card: Card, e: React.MouseEvent) => {
    const range = e.shiftKey && !e.metaKey && !e.ctrlKey ? cardRange(cardsRef.current, anchor.current, card.id) : null;
    if (!range) anchor.current = card.id;
    setSelection((old) => {
      if (range) return range;
      if (e.metaKey || e.ctrlKey || e.shiftKey) {
        return old.includes(card.id) ? old.filter((id) => id !== card.id) : [...old, card.id];
      }
      if (old.length === 1 && old[0] === card.id) return [];
      return [card.id];
    });
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        setSelection([]);
      } else if (e.key === ' ' && !isTextField(document.activeElement)) {
        if (selectedCards.length !== 1) return;
        const c = selectedCards[0];
        if (!c.path) return;
        e.preventDefault();
        store.setPreview(previewFromCard(c));
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [selectedCards, store]);

  const dropOnMap = useCallback(
    async (paths: string[], lat: number, lon: number) => {
      try {
        const list = await placeCommands.set(paths, lat, lon);
        if (Array.isArray(list)) store.box.set({ places: list });
      } catch (e) {
        console.warn('set place failed', e);
      }
    },
    [placeCommands, store.box],
  );
  const drag = useMapDrag(dropTarget, (paths, lat, lon) => void dropOnMap(paths, lat, lon));

  const sendToEditor = (chosen: Card[]) => {
    store.addToBin(chosen.map(cardToShot));
    setSelection([]);
    store.setScreen('editor');
  };

  const missingCount = items.filter((i) => i.path && missingPaths.has(i.path)).length;
  const undimmed = cards.filter((c) => !c.dim).length;

  let title: string;
  if (showingSearch) title = t('library.results');
  else if (mapShown) title = t(mapMode === 'unplaced' ? 'places.noLocation' : 'places.title');
  else if (classFilter) title = classFilter.key;
  else if (kindFilter) title = t(kindFilter === 'clip' ? 'sidebar.videos' : 'sidebar.images');
  else if (folderFilter) title = fileName(folderFilter);
  else title = t('library.allMedia');

  let body;
  if (isDesktop && sources.length === 0 && !scanning) {
    body = (
      <div className="flex h-full flex-col items-center justify-center gap-3 text-center">
        <div className="text-[17px] font-semibold">{t('sidebar.noLibrary')}</div>
        <div className="max-w-sm text-muted">{t('sidebar.noLibraryHint')}</div>
        <button
          className="mt-2 rounded-lg bg-accent px-4 py-2 font-medium text-white"
          onClick={() => void store.importFolder()}
        >
          {t('common.importFolder')}
        </button>
      </div>
    );
  } else if (cards.length === 0 && !scanning) {
    body =
      showingSearch && searching ? (
        <div className="flex h-full items-center justify-center gap-2 text-muted">
          <Spinner /> {t('script.matching')}
        </div>
      ) : (
        <div className="flex h-full flex-col items-center justify-center gap-2 text-center">
          <div className="text-[15px] font-semibold">{t('library.nothingHere')}</div>
          <div className="max-w-md text-muted">
            {showingSearch
              ? searchError
                ? t('search.error', { e: searchError })
                : t('library.searchingEmpty')
              : t('library.noMatchFilter')}
          </div>
        </div>
      );
  } else if (cards.length === 0) {
    body = (
      <div className="flex h-full items-center justify-center gap-2 text-muted">
        <Spinner /> {t('library.scanning')}
      </div>
    );
  } else {
    body = (
      <JustifiedGrid
        cards={cards}
        targetHeight={size}
        gap={10}
        renderCard={(card, w, h) => {
          const media = (
            <MediaCard
              card={card}
              width={w}
              height={h}
              selected={selection.includes(card.id)}
              searching={showingSearch}
              onClick={onCardClick}
            />
          );
          if (!mapShown) return media;
          return (
            <div
              className="h-full w-full"
              onPointerDown={(e) => drag.onCardPointerDown(card, selectedCards, e)}
              onDragStart={(e) => e.preventDefault()}
            >
              {media}
            </div>
          );
        }}
      />
    );
  }

  return (
    <div className="flex h-full min-h-0">
      <LibrarySidebar />
      <section className="relative flex min-w-0 flex-1 flex-col">
        <div className="flex h-12 shrink-0 items-center gap-3 border-b border-hairline px-4" data-testid="grid-header">
          <h1 className="truncate text-[15px] font-semibold">{title}</h1>
          {showingSearch ? (
            searching ? (
              <span className="flex items-center gap-1.5 text-muted">
                <Spinner size={12} /> {t('script.matching')}
              </span>
            ) : (
              <span className="text-muted">{t('library.matchesRanked', { n: undimmed })}</span>
            )
          ) : (
            <span className="text-muted">{t('library.itemsCount', { n: cards.length })}</span>
          )}
          {showingSearch && folderFilter && (
            <span
              className="flex items-center gap-1 rounded-full bg-accent-soft px-2 py-0.5 text-[11.5px] text-accent"
              title={t('library.searchAll')}
            >
              {t('library.searchScope', { folder: fileName(folderFilter) })}
              <button onClick={() => store.setFolderFilter(null)} aria-label={t('library.searchAll')}>
                <X size={12} />
              </button>
            </span>
          )}
          <div className="flex-1" />
          {!showingSearch && missingCount > 0 && (
            <button
              className="rounded-md border border-rose-500/40 px-2.5 py-1 text-[12px] text-rose-300 hover:bg-rose-500/10"
              onClick={() =>
                void store.removeItems(
                  items.filter((i) => i.path && missingPaths.has(i.path)).map((i) => i.path!),
                  false,
                )
              }
            >
              {t('library.removeMissing', { n: missingCount })}
            </button>
          )}
          <input
            type="range"
            min={120}
            max={320}
            value={size}
            onChange={(e) => setSize(Number(e.target.value))}
            className="w-24 accent-[var(--accent)]"
            aria-label="size"
          />
          {sources.length > 0 && (
            <button
              className="rounded-md bg-panel-2 px-3 py-1 text-[12px] font-medium hover:bg-hairline-strong disabled:opacity-40"
              disabled={indexing || scanning}
              onClick={() => void store.buildIndexNow(null, false)}
            >
              {indexed ? t('common.rebuildIndex') : t('common.buildIndex')}
            </button>
          )}
        </div>
        {mapShown && (
          <PlacesMap
            mode={mapMode}
            onMode={setMapMode}
            onViewPaths={setMapView}
            unplacedCount={unplaced.size}
            dropTarget={dropTarget}
          />
        )}
        <div className="relative min-h-0 flex-1 overflow-y-auto p-4" data-testid="grid-scroll">
          {showingSearch && searchError && cards.length > 0 && (
            <div className="mb-3 flex items-center gap-3 rounded-lg border border-amber-400/40 bg-amber-400/10 px-3 py-2 text-[12.5px] text-amber-200" data-testid="search-notice">
              <span className="flex-1">{t('search.error', { e: searchError })}</span>
              {sources.length > 0 && (
                <button className="rounded-md bg-panel-2 px-2.5 py-1 text-text disabled:opacity-40" disabled={indexing || scanning} onClick={() => void store.buildIndexNow(null, false)}>
                  {t('common.rebuildIndex')}
                </button>
              )}
            </div>
          )}
          {body}
        </div>
        {selectedCards.length > 1 && (
          <div className="pointer-events-none absolute bottom-4 left-1/2 z-20 -translate-x-1/2">
            <div className="pointer-events-auto flex items-center gap-3 rounded-xl border border-border bg-panel-2 px-4 py-2 shadow-2xl">
              <span>{t('common.selectedN', { n: selectedCards.length })}</span>
              <button className="text-muted hover:text-text" onClick={() => setSelection([])}>
                {t('common.deselect')}
              </button>
              <button
                className="rounded-md bg-accent px-3 py-1 font-medium text-white"
                onClick={() => sendToEditor(selectedCards)}
              >
                {t('common.sendToEditor')}
              </button>
            </div>
          </div>
        )}
      </section>
      <InspectorPanel cards={selectedCards} onSendToEditor={sendToEditor} />
      {drag.ghost}
    </div>
  );
}
