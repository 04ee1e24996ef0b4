import { FolderOpen, Trash2, MinusCircle } from 'lucide-react';
import type { Card } from '../../../lib/cards';
import { askYesNo, isDesktop, showMessage, errorText } from '../../../lib/bridge';
import { platformWord } from '../../../lib/platform';
import { cn } from '../../../lib/cn';
import { useStore, useT } from '../../../store/Store';
import { useItemCommands } from '../../../store/commandHooks';

export function FileActions({ cards }: { cards: Card[] }) {
  const item = useItemCommands();
  const store = useStore((s) => ({ removeItems: s.removeItems, trashItems: s.trashItems }));
  const t = useT();
  const word = platformWord(navigator.userAgent);
  const btn =
    'flex w-full items-center gap-2 rounded-md px-2.5 py-1.5 text-left text-[12.5px] text-muted hover:bg-panel-2 hover:text-text disabled:pointer-events-none disabled:opacity-40';

  if (cards.length === 1) {
    const c = cards[0];
    const path = c.path!;
    const name = `"${c.name}"`;
    return (
      <div className="border-t border-hairline p-2" data-testid="file-actions">
        <button
          className={btn}
          disabled={!isDesktop || !!c.offline}
          onClick={() =>
            item.reveal(path).catch((e) => {
              console.error(e);
              void showMessage(errorText(e));
            })
          }
        >
          <FolderOpen size={14} /> {t(`files.reveal.${word}`)}
        </button>
        <button
          className={btn}
          onClick={async () => {
            if (await askYesNo(t('files.confirmRemove', { name }))) await store.removeItems([path], true);
          }}
        >
          <MinusCircle size={14} /> {t('files.remove')}
        </button>
        <button
          className={cn(btn, 'hover:text-rose-300')}
          disabled={!isDesktop || !!c.offline}
          onClick={async () => {
            if (await askYesNo(t(`files.confirmTrash.${word}`, { name }))) await store.trashItems([path]);
          }}
        >
          <Trash2 size={14} /> {t(`files.trash.${word}`)}
        </button>
      </div>
    );
  }

  const paths = [...new Set(cards.map((c) => c.path).filter((p): p is string => !!p))];
  const trashable = [...new Set(cards.filter((c) => c.path && !c.missing && !c.offline).map((c) => c.path!))];
  if (!isDesktop || paths.length === 0) return null;
  return (
    <div className="border-t border-hairline p-2" data-testid="file-actions">
      <button
        className={btn}
        onClick={async () => {
          const name = t('files.nFiles', { n: paths.length });
          if (await askYesNo(t('files.confirmRemove', { name }))) await store.removeItems(paths, true);
        }}
      >
        <MinusCircle size={14} /> {t('files.remove')}
      </button>
      <button
        className={cn(btn, 'hover:text-rose-300')}
        disabled={trashable.length === 0}
        onClick={async () => {
          const name = t('files.nFiles', { n: trashable.length });
          if (await askYesNo(t(`files.confirmTrash.${word}`, { name }))) await store.trashItems(trashable);
        }}
      >
        <Trash2 size={14} /> {t(`files.trash.${word}`)}
      </button>
    </div>
  );
}
