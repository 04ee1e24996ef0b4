import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type { Card } from '../../lib/cards';
import { justifyRows, visibleRowRange } from '../../lib/grid';

function scrollingAncestor(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const o = getComputedStyle(p).overflowY;
    if (o === 'auto' || o === 'scroll') return p;
  }
  return null;
}

interface Viewport {
  top: number;
  height: number | null;
}

export function JustifiedGrid({
  cards,
  targetHeight,
  gap,
  renderCard,
}: {
  cards: Card[];
  targetHeight: number;
  gap: number;
  renderCard: (card: Card, width: number, height: number) => ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [view, setView] = useState<Viewport>({ top: 0, height: null });

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setWidth(el.clientWidth);
    const ro = new ResizeObserver(() => {
      const w = el.clientWidth;
      setWidth((old) => (Math.abs(old - w) < 1 ? old : w));
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // The visible part of the grid, measured at most once per animation frame.
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const scroller = scrollingAncestor(el);
    let frame = 0;
    const measure = () => {
      frame = 0;
      const gridTop = el.getBoundingClientRect().top;
      const areaTop = scroller ? scroller.getBoundingClientRect().top : 0;
      const areaHeight = scroller ? scroller.clientHeight : window.innerHeight;
      const top = areaTop - gridTop;
      setView((old) =>
        old.height !== null && Math.abs(old.top - top) < 1 && Math.abs(old.height - areaHeight) < 1
          ? old
          : { top, height: areaHeight },
      );
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    measure();
    const target: HTMLElement | Window = scroller ?? window;
    target.addEventListener('scroll', schedule, { passive: true });
    window.addEventListener('resize', schedule);
    return () => {
      target.removeEventListener('scroll', schedule);
      window.removeEventListener('resize', schedule);
      if (frame) cancelAnimationFrame(frame);
    };
  }, []);

  const layout = useMemo(
    () => (width > 0 ? justifyRows(cards.map((c) => c.ratio), width, targetHeight, gap) : { rows: [], height: 0 }),
    [cards, width, targetHeight, gap],
  );
  const [first, end] = visibleRowRange(layout.rows, view.top, view.height);

  const drawn: ReactNode[] = [];
  for (let r = first; r < end; r++) {
    const row = layout.rows[r];
    for (const placed of row.cards) {
      const card = cards[placed.index];
      drawn.push(
        <div
          key={card.id}
          style={{ position: 'absolute', left: placed.x, top: row.top, width: placed.width, height: row.height }}
        >
          {renderCard(card, placed.width, row.height)}
        </div>,
      );
    }
  }

  return (
    <div ref={ref} data-testid="grid" data-rows={layout.rows.length} style={{ position: 'relative', height: layout.height }}>
      {drawn}
    </div>
  );
}
