import { useCallback, useEffect, useRef, useState, type MutableRefObject, type ReactNode } from 'react';
import { assetUrl } from '../../lib/bridge';
import type { Card } from '../../lib/cards';
import type { MapDropTarget } from './PlacesMap';

interface Ghost {
  x: number;
  y: number;
  thumb: string | null;
  count: number;
}

function over(el: HTMLElement, x: number, y: number): boolean {
  const r = el.getBoundingClientRect();
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
}

/**
 * Dragging cards onto the map: pressing a card prepares a drag of the selected
 * cards (or that card alone); it starts after 6 px of movement and a release
 * over the map places the paths there.
 */
export function useMapDrag(
  dropTarget: MutableRefObject<MapDropTarget | null>,
  onDrop: (paths: string[], lat: number, lon: number) => void,
): { onCardPointerDown: (card: Card, selected: Card[], e: React.PointerEvent) => void; ghost: ReactNode } {
  const [ghost, setGhost] = useState<Ghost | null>(null);
  const cleanup = useRef<(() => void) | null>(null);
  const dropRef = useRef(onDrop);
  dropRef.current = onDrop;

  useEffect(() => () => cleanup.current?.(), []);

  const onCardPointerDown = useCallback(
    (card: Card, selected: Card[], e: React.PointerEvent) => {
      if (e.button !== 0 || !card.path || !dropTarget.current) return;
      const chosen = selected.some((c) => c.id === card.id) ? selected : [card];
      const paths = chosen.map((c) => c.path).filter((p): p is string => !!p);
      const x0 = e.clientX;
      const y0 = e.clientY;
      let started = false;
      cleanup.current?.();

      const move = (ev: PointerEvent) => {
        if (!started && Math.hypot(ev.clientX - x0, ev.clientY - y0) < 6) return;
        started = true;
        setGhost({ x: ev.clientX, y: ev.clientY, thumb: card.thumb ?? null, count: paths.length });
        const target = dropTarget.current;
        target?.setHighlight(over(target.el, ev.clientX, ev.clientY));
      };
      const up = (ev: PointerEvent) => {
        stop();
        if (!started) return;
        // the click that ends the drag must not select the card
        const swallow = (c: MouseEvent) => {
          c.stopPropagation();
          c.preventDefault();
        };
        window.addEventListener('click', swallow, { capture: true, once: true });
        setTimeout(() => window.removeEventListener('click', swallow, { capture: true }), 0);
        const target = dropTarget.current;
        if (target && over(target.el, ev.clientX, ev.clientY)) {
          const { lat, lon } = target.toLngLat(ev.clientX, ev.clientY);
          dropRef.current(paths, lat, lon);
        }
      };
      const stop = () => {
        window.removeEventListener('pointermove', move);
        window.removeEventListener('pointerup', up);
        dropTarget.current?.setHighlight(false);
        setGhost(null);
        cleanup.current = null;
      };
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', up);
      cleanup.current = stop;
    },
    [dropTarget],
  );

  const node = ghost ? (
    <div
      className="pointer-events-none fixed z-50 h-16 w-16 overflow-hidden rounded-lg bg-panel-2 shadow-2xl"
      style={{ left: ghost.x - 32, top: ghost.y - 32, transform: 'rotate(-4deg)', outline: '2px solid #2997ff' }}
      data-testid="drag-ghost"
    >
      {ghost.thumb && <img src={assetUrl(ghost.thumb)} alt="" className="h-full w-full object-cover" />}
      {ghost.count > 1 && (
        <span className="absolute right-1 top-1 rounded-full bg-accent px-1.5 text-[10.5px] font-semibold text-white">{ghost.count}</span>
      )}
    </div>
  ) : null;

  return { onCardPointerDown, ghost: node };
}
