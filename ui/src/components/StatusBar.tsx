import { useEffect, useState } from 'react';
import { Check } from 'lucide-react';
import { useStore, useT } from '../store/Store';
import { isDesktop, listenEvent } from '../lib/bridge';
import { Spinner } from './Spinner';

interface PassProgress {
  done: number;
  total: number;
  file?: string;
}

type PassName = 'speech' | 'captions' | 'ocr' | 'faces';

const PASS_EVENTS: [PassName, string][] = [
  ['speech', 'speech-progress'],
  ['captions', 'caption-progress'],
  ['ocr', 'ocr-progress'],
  ['faces', 'face-progress'],
];

function Bar({ pct, pulsing }: { pct: number; pulsing?: boolean }) {
  return (
    <div className="relative h-1 w-28 overflow-hidden rounded-full bg-hairline-strong">
      {pulsing ? (
        <div className="tv-pulse-third absolute inset-y-0 rounded-full bg-accent" />
      ) : (
        <div className="absolute inset-y-0 left-0 rounded-full bg-accent" style={{ width: `${pct}%` }} />
      )}
    </div>
  );
}

export function StatusBar() {
  const { scanning, scanProgress, indexing, outsideIndexing, indexProgress, indexed } = useStore((s) => ({ scanning: s.scanning, scanProgress: s.scanProgress, indexing: s.indexing, outsideIndexing: s.outsideIndexing, indexProgress: s.indexProgress, indexed: s.indexed }));
  const t = useT();
  const [passes, setPasses] = useState<Partial<Record<PassName, PassProgress>>>({});

  useEffect(() => {
    if (!isDesktop) return;
    const stops = PASS_EVENTS.map(([name, event]) =>
      listenEvent<PassProgress>(event, (p) =>
        setPasses((old) => {
          const next = { ...old };
          if (p && p.done >= p.total) delete next[name];
          else next[name] = p;
          return next;
        }),
      ),
    );
    return () => {
      for (const s of stops) s.then((stop) => stop()).catch(() => {});
    };
  }, []);

  let left;
  if (scanning) {
    const done = scanProgress?.done ?? 0;
    const total = scanProgress?.total ?? 0;
    left = (
      <>
        <Spinner />
        <span>
          {t('status.scanning')} {done}
          {total > 0 ? ` / ${total}` : ''}
        </span>
        <Bar pct={total > 0 ? Math.min(100, (done / total) * 100) : 8} />
      </>
    );
  } else if (indexing || outsideIndexing) {
    const total = indexProgress?.total ?? 0;
    const done = indexProgress?.done ?? 0;
    left = (
      <>
        <Spinner />
        <span>
          {total > 0 ? `${t('status.indexing')} ${done} / ${total} ${t('library.framesUnit')}` : t('status.preparing')}
        </span>
        <Bar pct={total > 0 ? Math.min(100, (done / total) * 100) : 0} pulsing={total <= 0} />
        {indexProgress?.file && (
          <span className="max-w-[280px] truncate text-faint" title={indexProgress.file}>
            {indexProgress.file}
          </span>
        )}
      </>
    );
  } else {
    const entries: [PassName, string][] = [
      ['speech', 'status.transcribing'],
      ['captions', 'status.describing'],
      ['ocr', 'status.readingText'],
      ['faces', 'status.findingPeople'],
    ];
    left = (
      <>
        <Check size={14} className="text-accent" />
        <span>{indexed ? t('status.indexUpToDate') : t('status.ready')}</span>
        {entries.map(([name, key]) => {
          const p = passes[name];
          if (!p) return null;
          const count = name === 'speech' ? `${p.done + 1} / ${p.total}` : `${p.done} / ${p.total}`;
          return (
            <span key={name} className="flex items-center gap-1.5 text-muted" title={name === 'speech' ? p.file : undefined}>
              <Spinner size={12} />
              {t(key)} {count}
            </span>
          );
        })}
      </>
    );
  }

  return (
    <footer
      data-testid="status-bar"
      className="flex h-9 shrink-0 items-center gap-3 border-t border-hairline bg-win px-4 text-[12px] text-muted"
    >
      <div className="flex min-w-0 flex-1 items-center gap-2.5">{left}</div>
      <div className="flex items-center gap-1.5 rounded-full border border-border px-2.5 py-0.5 text-[11px]">
        <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-emerald-400" />
        {t('common.localOffline')}
      </div>
    </footer>
  );
}
