import { useRef } from 'react';
import { AlertTriangle, Send, Unplug } from 'lucide-react';
import type { Card } from '../../../lib/cards';
import { previewFromCard } from '../../../lib/search';
import { useStore, useT } from '../../../store/Store';
import { Thumb } from './parts';
import { FileActions } from './FileActions';
import { TitleField } from './TitleField';
import { RatingAndTags } from './RatingAndTags';
import { AnalysisSections } from './AnalysisSections';
import { InfoRows } from './InfoRows';

function Single({ card, onSendToEditor }: { card: Card; onSendToEditor: (cards: Card[]) => void }) {
  const store = useStore((s) => ({ removeItems: s.removeItems, setPreview: s.setPreview }));
  const t = useT();
  const format = (card.item ?? card.file)?.format;
  const badge = format ? String(format).toUpperCase() : card.kind === 'clip' ? 'VIDEO' : 'IMG';
  return (
    <>
      <div className="p-4 pb-0">
        <button
          className="relative block aspect-video w-full overflow-hidden rounded-lg bg-panel-2"
          onClick={() =>
            card.path &&
            store.setPreview(previewFromCard(card))
          }
        >
          <Thumb card={card} className="h-full w-full" />
          <span className="absolute right-1.5 top-1.5 rounded bg-black/60 px-1.5 py-px text-[10px] font-semibold text-white">{badge}</span>
        </button>
      </div>
      {card.missing && (
        <div className="mx-4 mt-3 rounded-lg border border-rose-500/30 bg-rose-500/10 p-3 text-[12px]">
          <div className="flex items-center gap-1.5 font-semibold text-rose-300">
            <AlertTriangle size={13} /> {t('library.missingTitle')}
          </div>
          <div className="mt-1 text-muted">{t('library.missingHint')}</div>
          <button
            className="mt-2 rounded-md bg-rose-500/80 px-2.5 py-1 text-white"
            onClick={() => card.path && void store.removeItems([card.path], false)}
          >
            {t('library.removeFromLibrary')}
          </button>
        </div>
      )}
      {!card.missing && card.offline && (
        <div className="mx-4 mt-3 rounded-lg border border-border bg-panel-2 p-3 text-[12px]">
          <div className="flex items-center gap-1.5 font-semibold">
            <Unplug size={13} /> {t('library.offlineTitle')}
          </div>
          <div className="mt-1 text-muted">{t('library.offlineHint')}</div>
        </div>
      )}
      <TitleField card={card} />
      {card.item && <RatingAndTags path={card.path ?? card.id} />}
      {card.item && <AnalysisSections card={card} />}
      <InfoRows card={card} />
      <div className="px-4 py-3">
        <button
          className="flex w-full items-center justify-center gap-1.5 rounded-md bg-accent py-1.5 font-medium text-white"
          onClick={() => onSendToEditor([card])}
        >
          <Send size={13} /> {t('common.sendToEditor')}
        </button>
      </div>
      {card.path && !card.missing && <FileActions cards={[card]} />}
    </>
  );
}
function Several({ cards, onSendToEditor }: { cards: Card[]; onSendToEditor: (cards: Card[]) => void }) {
  const t = useT();
  const turns = [-5, 4, 0];
  return (
    <>
      <div className="relative mx-auto mt-6 h-36 w-52">
        {cards.slice(0, 3).map((c, i) => (
          <div
            key={c.id}
            className="absolute inset-0 overflow-hidden rounded-lg border border-border shadow-xl"
            style={{ transform: `rotate(${turns[i]}deg)` }}
          >
            <Thumb card={c} className="h-full w-full" />
          </div>
        ))}
      </div>
      <div className="mt-4 text-center font-semibold">{t('common.clipsSelected', { n: cards.length })}</div>
      <div className="px-4 py-3">
        <button
          className="flex w-full items-center justify-center gap-1.5 rounded-md bg-accent py-1.5 font-medium text-white"
          onClick={() => onSendToEditor(cards)}
        >
          <Send size={13} /> {t('common.sendToEditor')}
        </button>
      </div>
      <FileActions cards={cards} />
    </>
  );
}
export function InspectorPanel({ cards, onSendToEditor }: { cards: Card[]; onSendToEditor: (cards: Card[]) => void }) {
  const open = cards.length > 0;
  // While the panel closes it keeps showing what it showed last.
  const last = useRef<Card[]>([]);
  if (open) last.current = cards;
  const shown = open ? cards : last.current;

  return (
    <aside
      data-testid="inspector"
      data-open={open}
      className="shrink-0 overflow-hidden border-l border-hairline bg-panel transition-[width] duration-[450ms] ease-out"
      style={{ width: open ? 296 : 0 }}
    >
      <div className="h-full w-[296px] overflow-y-auto">
        {shown.length > 1 ? (
          <Several cards={shown} onSendToEditor={onSendToEditor} />
        ) : shown.length === 1 ? (
          <Single key={shown[0].id} card={shown[0]} onSendToEditor={onSendToEditor} />
        ) : null}
      </div>
    </aside>
  );
}
