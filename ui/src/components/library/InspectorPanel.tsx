import { useEffect, useRef, useState } from 'react';
import { AlertTriangle, FolderOpen, Plus, Send, Star, Trash2, Unplug, X, MinusCircle } from 'lucide-react';
import type { Card } from '../../lib/cards';
import { assetUrl, askYesNo, isDesktop, showMessage, errorText } from '../../lib/bridge';
import { baseName, fileName, formatDuration } from '../../lib/format';
import { placeText as placeNameText, type PlaceEntry } from '../../lib/places';
import { formatRecorded, recordedDate } from '../../lib/dates';
import { formatSize, platformWord } from '../../lib/platform';
import { cn } from '../../lib/cn';
import { previewFromCard } from '../../lib/search';
import { useStore, useT } from '../../store/Store';
import { Placeholder } from '../Placeholder';
import type { Analysis } from '../../lib/commands';


const DEMO_ANALYSIS: Analysis = {
  tags: ['coastline', 'sunset', 'aerial view', 'golden hour'],
  colors: ['#e8a25c', '#3b5b7a', '#1d2733', '#c9d3dc'],
  description: 'A calm coastline at sunset, seen from above.',
};

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <div className="border-t border-hairline px-4 py-3">
      <div className="mb-2 text-[10.5px] font-semibold uppercase tracking-wider text-faint">{title}</div>
      {children}
    </div>
  );
}

function Grey({ w }: { w: string }) {
  return <div className="mb-1.5 h-3 animate-pulse rounded bg-panel-2" style={{ width: w }} />;
}

function Thumb({ card, className }: { card: Card; className?: string }) {
  return card.thumb ? (
    <img src={assetUrl(card.thumb)} alt="" className={cn('object-cover', className)} draggable={false} />
  ) : (
    <Placeholder seed={String(card.item?.seed ?? card.id)} kind={card.kind} className={className} />
  );
}

function FileActions({ cards }: { cards: Card[] }) {
  const store = useStore((s) => ({ deps: s.deps, removeItems: s.removeItems, trashItems: s.trashItems }));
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
            store.deps.invoke('reveal_item', { path }).catch((e) => {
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

function TitleField({ card }: { card: Card }) {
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

function RatingAndTags({ path }: { path: string }) {
  const store = useStore((s) => ({ deps: s.deps }));
  const t = useT();
  const [tags, setTags] = useState<string[]>([]);
  const [rating, setRating] = useState(0);
  const [adding, setAdding] = useState(false);
  const [draft, setDraft] = useState('');

  useEffect(() => {
    let live = true;
    if (!isDesktop) {
      setTags(['favourite', 'b-roll']);
      setRating(4);
      return;
    }
    setTags([]);
    setRating(0);
    store.deps
      .invoke('get_item_meta', { path })
      .then((m) => {
        if (!live) return;
        setTags(m?.tags ?? []);
        setRating(m?.rating ?? 0);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [path, store.deps]);

  const save = (nextTags: string[], nextRating: number) => {
    setTags(nextTags);
    setRating(nextRating);
    if (isDesktop) store.deps.invoke('set_item_meta', { path, tags: nextTags, rating: nextRating }).catch(() => {});
  };
  const addDraft = () => {
    const v = draft.trim();
    if (v && !tags.includes(v)) save([...tags, v], rating);
    setDraft('');
    setAdding(false);
  };

  return (
    <>
      <div className="flex gap-0.5 px-4 py-2" data-testid="rating">
        {[1, 2, 3, 4, 5].map((n) => (
          <button key={n} onClick={() => save(tags, n === rating ? 0 : n)} aria-label={`${n}`}>
            <Star size={15} className={n <= rating ? 'fill-amber-400 text-amber-400' : 'text-faint'} />
          </button>
        ))}
      </div>
      <Section title={t('inspector.myTags')}>
        <div className="flex flex-wrap gap-1">
          {tags.map((tag) => (
            <span key={tag} className="flex items-center gap-1 rounded-full bg-accent-soft px-2 py-px text-[11.5px] text-accent">
              {tag}
              <button onClick={() => save(tags.filter((x) => x !== tag), rating)}>
                <X size={10} />
              </button>
            </span>
          ))}
          {adding ? (
            <input
              autoFocus
              value={draft}
              placeholder={t('inspector.addTagPrompt')}
              onChange={(e) => setDraft(e.target.value)}
              onBlur={addDraft}
              onKeyDown={(e) => {
                if (e.key === 'Enter') addDraft();
                if (e.key === 'Escape') {
                  setDraft('');
                  setAdding(false);
                }
              }}
              className="w-28 rounded-full border border-accent bg-field px-2 py-px text-[11.5px] text-text outline-none"
            />
          ) : (
            <button
              onClick={() => setAdding(true)}
              className="flex items-center gap-0.5 rounded-full border border-dashed border-border px-2 py-px text-[11.5px] text-muted hover:text-text"
            >
              <Plus size={10} /> {t('inspector.addTag')}
            </button>
          )}
        </div>
      </Section>
    </>
  );
}

function AnalysisSections({ card }: { card: Card }) {
  const store = useStore((s) => ({ deps: s.deps }));
  const t = useT();
  const [state, setState] = useState<{ key: string; analysis: Analysis | null; loading: boolean }>({
    key: '',
    analysis: null,
    loading: false,
  });
  const key = card.id;

  useEffect(() => {
    if (!isDesktop) {
      setState({ key, analysis: DEMO_ANALYSIS, loading: false });
      return;
    }
    if (!card.thumb) {
      setState({ key, analysis: null, loading: false });
      return;
    }
    let live = true;
    setState({ key, analysis: null, loading: true });
    store.deps
      .invoke('analyze_item', { thumb: card.thumb, file: card.path ?? '' })
      .then((a) => live && setState({ key, analysis: a, loading: false }))
      .catch(() => live && setState({ key, analysis: null, loading: false }));
    return () => {
      live = false;
    };
  }, [key, card.thumb, card.path, store.deps]);

  const { analysis: a, loading } = state;
  if (!loading && !a) return null;
  const scenes = a?.scenes ?? [];
  return (
    <>
      <Section title={t('inspector.aiTags')}>
        {loading ? (
          <Grey w="70%" />
        ) : (
          <div className="flex flex-wrap gap-1">
            {(a?.tags ?? []).map((tag) => (
              <span key={tag} className="rounded-full border border-border px-2 py-px text-[11.5px] text-muted">
                {tag}
              </span>
            ))}
          </div>
        )}
      </Section>
      <Section title={t('inspector.dominant')}>
        {loading ? (
          <Grey w="50%" />
        ) : (
          <div className="flex gap-1.5">
            {(a?.colors ?? []).map((c) => (
              <span key={c} title={c.toUpperCase()} className="h-5 w-5 rounded-md border border-border" style={{ background: c }} />
            ))}
          </div>
        )}
      </Section>
      <Section title={t('inspector.description')}>
        {loading ? (
          <>
            <Grey w="90%" />
            <Grey w="60%" />
          </>
        ) : scenes.length > 1 ? (
          <ul className="space-y-1 text-[12px] text-muted">
            {scenes.map((s, i) => (
              <li key={i}>
                <span className="mr-1.5 font-mono text-faint">{formatDuration(s.t)}</span>
                {s.text}
              </li>
            ))}
          </ul>
        ) : (
          <p className="text-[12px] leading-relaxed text-muted">{a?.description}</p>
        )}
      </Section>
      {!loading && a?.onscreen && a.onscreen.length > 0 && (
        <Section title={t('inspector.onscreen')}>
          <ul className="space-y-1 text-[12px] text-muted">
            {a.onscreen.map((o, i) => (
              <li key={i}>
                {card.kind === 'clip' && typeof o.t === 'number' && (
                  <span className="mr-1.5 font-mono text-faint">{formatDuration(o.t)}</span>
                )}
                {o.text}
              </li>
            ))}
          </ul>
        </Section>
      )}
    </>
  );
}

function InfoRows({ card }: { card: Card }) {
  const store = useStore((s) => ({ deps: s.deps, lang: s.lang, places: s.places }));
  const t = useT();
  const [recorded, setRecorded] = useState<{ date: Date; camera: boolean } | null>(null);
  const path = card.path;

  useEffect(() => {
    setRecorded(null);
    if (!isDesktop || !path || card.missing || card.offline) return;
    let live = true;
    store.deps
      .invoke('recorded_date', { path, kind: card.kind })
      .then((a) => {
        const date = recordedDate(a);
        if (live && date) setRecorded({ date, camera: a?.source === 'camera' });
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [path, card.kind, card.missing, card.offline, store.deps]);

  const item = card.item;
  const place = (store.places as PlaceEntry[]).find((p) => p.path === path);
  let placeText: string | null = null;
  if (place) {
    placeText = placeNameText(place.place) || `${place.lat.toFixed(4)}, ${place.lon.toFixed(4)}`;
  }
  const rows: [string, string][] = [];
  if (recorded) rows.push([t(recorded.camera ? 'files.recorded' : 'files.created'), formatRecorded(recorded.date, store.lang)]);
  rows.push([t('inspector.type'), t(card.kind === 'image' ? 'inspector.image' : 'inspector.videoClip')]);
  if (item?.w && item?.h) rows.push([t('inspector.dimensions'), `${item.w} × ${item.h}`]);
  if (card.kind === 'clip' && card.dur) rows.push([t('inspector.duration'), formatDuration(card.dur)]);
  if (item?.format) rows.push([t('inspector.format'), String(item.format)]);
  if (item?.size != null) rows.push([t('inspector.size'), formatSize(item.size)]);
  if (placeText) rows.push([t('places.location'), placeText]);

  return (
    <Section title={t('inspector.info')}>
      <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 text-[12px]">
        {rows.map(([k, v]) => (
          <div key={k} className="contents">
            <dt className="text-faint">{k}</dt>
            <dd className="truncate text-right text-muted">{v}</dd>
          </div>
        ))}
      </dl>
    </Section>
  );
}

function Single({ card, onSendToEditor }: { card: Card; onSendToEditor: (cards: Card[]) => void }) {
  const store = useStore((s) => ({ removeItems: s.removeItems, setPreview: s.setPreview }));
  const t = useT();
  const badge = card.item?.format ? String(card.item.format).toUpperCase() : card.kind === 'clip' ? 'VIDEO' : 'IMG';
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
