import { useCallback, useEffect } from 'react';
import { MapPin } from 'lucide-react';
import { useStore, useT } from '../../store/Store';
import { listenEvent } from '../../lib/bridge';
import { reloadCounter } from '../../lib/people';
import type { PlaceEntry } from '../../lib/places';
import { cn } from '../../lib/cn';
import { usePlaceCommands } from '../../store/commandHooks';

/** The sidebar entry that opens the places map. */
export function PlacesEntry() {
  const store = useStore((s) => ({ box: s.box, clearSearch: s.clearSearch, deps: s.deps, items: s.items, places: s.places, placesOpen: s.placesOpen, setClassFilter: s.setClassFilter, setFolderFilter: s.setFolderFilter, setKindFilter: s.setKindFilter, setPlacesOpen: s.setPlacesOpen }));
  const t = useT();
  const { deps, box, placesOpen } = store;
  const placeCommands = usePlaceCommands();
  const places = store.places as PlaceEntry[];
  const itemCount = store.items.length;

  const load = useCallback(async () => {
    try {
      const list = await placeCommands.list();
      if (Array.isArray(list)) box.set({ places: list });
    } catch {
      // the previous places stay
    }
  }, [placeCommands, box]);

  useEffect(() => {
    if (deps.desktop) void load();
  }, [deps, load, itemCount]);

  useEffect(() => {
    if (!deps.desktop) return;
    const shouldReload = reloadCounter(4);
    const stop = listenEvent<{ done: number; total: number }>('places-progress', (p) => {
      if (p && shouldReload(p)) void load();
    });
    return () => void stop.then((s) => s()).catch(() => {});
  }, [deps, load]);

  const toggle = () => {
    if (placesOpen) {
      store.setPlacesOpen(false);
      return;
    }
    store.setFolderFilter(null);
    store.setClassFilter(null);
    store.setKindFilter(null);
    store.clearSearch();
    store.setPlacesOpen(true);
  };

  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="places-entry"
      onClick={toggle}
      onKeyDown={(e) => e.key === 'Enter' && toggle()}
      className={cn(
        'mt-3 flex h-7 cursor-pointer items-center gap-1.5 rounded-md px-2 text-[12.5px]',
        placesOpen ? 'bg-accent-soft text-text' : 'text-muted hover:bg-panel-2 hover:text-text',
      )}
    >
      <MapPin size={13} className="ml-3" />
      <span className="min-w-0 flex-1 truncate">{t('places.title')}</span>
      <span className="text-[11px] text-faint">{places.length}</span>
    </div>
  );
}
