import { X } from 'lucide-react';
import { useStore, useT } from '../../store/Store';
import { assetUrl } from '../../lib/bridge';
import { formatDuration } from '../../lib/format';
import { previewFromHit } from '../../lib/search';

export function BinPanel() {
  const store = useStore((s) => ({ bin: s.bin, removeFromBin: s.removeFromBin, setPreview: s.setPreview, setScreen: s.setScreen }));
  const t = useT();
  return (
    <aside className="flex w-[210px] shrink-0 flex-col border-r border-hairline" data-testid="bin">
      <div className="flex h-9 items-center justify-between px-3 text-[12px] font-semibold text-muted">
        {t('editor.bin')}
        <button className="text-[11.5px] font-normal text-accent hover:underline" onClick={() => store.setScreen('library')}>
          {t('editor.backToSearch')}
        </button>
      </div>
      <div className="min-h-0 flex-1 space-y-1.5 overflow-y-auto px-2 pb-2">
        {store.bin.length === 0 && <div className="p-2 text-[12px] text-faint">{t('editor.binEmpty')}</div>}
        {store.bin.map((hit) => (
          <div
            key={hit.id}
            className="group flex items-center gap-2 rounded-md p-1 hover:bg-panel-2"
            data-testid="bin-entry"
            onDoubleClick={() => store.setPreview(previewFromHit(hit))}
          >
            <img src={assetUrl(hit.thumb)} alt="" className="h-9 w-14 shrink-0 rounded object-cover" />
            <div className="min-w-0 flex-1">
              <div className="truncate text-[12px]">{hit.source}</div>
              <div className="text-[11px] text-faint">
                {formatDuration(hit.start)}–{formatDuration(hit.end)}
              </div>
            </div>
            <button className="p-1 text-faint opacity-0 hover:text-text group-hover:opacity-100" aria-label="remove" onClick={() => store.removeFromBin(hit.id)}>
              <X size={12} />
            </button>
          </div>
        ))}
      </div>
    </aside>
  );
}
