import { useEffect, useRef, useState } from 'react';
import type { Card } from '../../../lib/cards';
import { isDesktop } from '../../../lib/bridge';
import { baseName, fileName } from '../../../lib/format';
import { useStore, useT } from '../../../store/Store';

export function TitleField({ card }: { card: Card }) {
  const store = useStore((s) => ({ setTitle: s.setTitle, titles: s.titles }));
  const t = useT();
  const path = card.path ?? '';
  const current = (path && store.titles.get(path)) || '';
  const shown = current || card.name;
  const [text, setText] = useState(shown);
  const cancelled = useRef(false);
  useEffect(() => setText(shown), [shown]);
  const editable = isDesktop && !!path;

  const commit = () => {
    if (cancelled.current) {
      cancelled.current = false;
      return;
    }
    let next = text.trim();
    if (next === baseName(path)) next = '';
    if (next !== current) void store.setTitle(path, next);
  };

  return (
    <div className="px-4 pt-3">
      <input
        data-testid="title-field"
        value={text}
        readOnly={!editable}
        placeholder={path ? baseName(path) : ''}
        title={t('files.titleHint')}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter') e.currentTarget.blur();
          if (e.key === 'Escape') {
            cancelled.current = true;
            setText(shown);
            e.currentTarget.blur();
          }
        }}
        className="w-full rounded-md border border-transparent bg-transparent px-1 py-0.5 text-[15px] font-semibold text-text outline-none hover:border-border focus:border-accent focus:bg-field"
      />
      {current && path && (
        <div className="px-1 text-[11.5px] text-faint">
          {t('files.fileName')}: {fileName(path)}
        </div>
      )}
    </div>
  );
}
