import { useCallback, useEffect, useRef, useState } from 'react';
import { Pencil, ZoomIn } from 'lucide-react';
import { useStore, useT } from '../../store/Store';
import { assetUrl, listenEvent } from '../../lib/bridge';
import { AVATAR_KEY, AVATAR_SIZES, personLabel, readAvatarSize, reloadCounter, type Person } from '../../lib/people';
import type { DownloadEvent } from '../../lib/settingsModels';
import { cn } from '../../lib/cn';
import { usePeopleCommands } from '../../store/commandHooks';

const FACE_MODEL = 'faces-yunet-sface';
const FIRST_SHOWN = 24;

function storedAvatarSize(): 0 | 1 | 2 {
  try {
    return readAvatarSize(window.localStorage.getItem(AVATAR_KEY));
  } catch {
    return 1;
  }
}

function PersonTile({ person, index, px, onList }: { person: Person; index: number; px: number; onList: (list: Person[]) => void }) {
  const store = useStore((s) => ({ personRenamed: s.personRenamed, query: s.query, setScreen: s.setScreen, showPerson: s.showPerson }));
  const peopleCommands = usePeopleCommands();
  const t = useT();
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(person.name);
  const label = personLabel(person, index, (n) => t('people.unnamed', { n }));
  const active = store.query === label;
  const done = useRef(false);

  const commit = async () => {
    if (done.current) return;
    done.current = true;
    setEditing(false);
    try {
      const list = await peopleCommands.rename(person.id, name.trim());
      if (Array.isArray(list)) {
        onList(list);
        const at = list.findIndex((p) => p.id === person.id);
        if (at >= 0) store.personRenamed(person.id, personLabel(list[at], at, (n) => t('people.unnamed', { n })));
      }
    } catch (e) {
      console.error('rename failed', e);
    }
  };

  return (
    <div className="group/person relative flex flex-col items-center gap-1" data-testid="person">
      <button
        className={cn('overflow-hidden rounded-full bg-panel-2', active ? 'ring-2 ring-accent' : 'ring-1 ring-hairline-strong')}
        style={{ width: px, height: px }}
        title={`${label} · ${t('people.clips', { n: person.clips })}`}
        onClick={() => {
          store.setScreen('library');
          void store.showPerson(person.id, label);
        }}
      >
        {person.cover ? <img src={assetUrl(person.cover)} alt="" draggable={false} className="h-full w-full object-cover" /> : null}
      </button>
      {editing ? (
        <input
          autoFocus
          value={name}
          placeholder={t('people.namePlaceholder')}
          onChange={(e) => setName(e.target.value)}
          onBlur={() => void commit()}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void commit();
            else if (e.key === 'Escape') {
              done.current = true;
              setEditing(false);
            }
          }}
          className="w-full rounded border border-accent bg-field px-1 text-center text-[10.5px] text-text outline-none"
        />
      ) : (
        <div className="flex w-full items-center justify-center gap-0.5">
          <span className="truncate text-[10.5px] text-muted">{label}</span>
          <button
            aria-label={t('people.rename')}
            title={t('people.rename')}
            className="hidden shrink-0 text-faint hover:text-text group-hover/person:block"
            onClick={() => {
              done.current = false;
              setName(person.name);
              setEditing(true);
            }}
          >
            <Pencil size={9} />
          </button>
        </div>
      )}
    </div>
  );
}

/** The people found in the library, under the places entry of the sidebar. */
export function PeoplePanel() {
  const store = useStore((s) => ({ deps: s.deps, setShowSettings: s.setShowSettings }));
  const t = useT();
  const { deps } = store;
  const peopleCommands = usePeopleCommands();
  const [people, setPeople] = useState<Person[]>([]);
  const [hasModel, setHasModel] = useState<boolean | null>(null);
  const [size, setSize] = useState<0 | 1 | 2>(storedAvatarSize);
  const [expanded, setExpanded] = useState(false);

  const load = useCallback(async () => {
    try {
      const list = await peopleCommands.list();
      if (Array.isArray(list)) setPeople(list);
    } catch {
      // the previous list stays
    }
  }, [peopleCommands]);

  const checkModel = useCallback(async () => {
    try {
      const ids = await peopleCommands.installedModels();
      setHasModel(Array.isArray(ids) && ids.includes(FACE_MODEL));
    } catch {
      setHasModel(false);
    }
  }, [peopleCommands]);

  useEffect(() => {
    if (!deps.desktop) return;
    void load();
    void checkModel();
    const shouldReload = reloadCounter(8);
    const stops = [
      listenEvent<{ done: number; total: number }>('face-progress', (p) => {
        if (p && shouldReload(p)) void load();
      }),
      listenEvent<DownloadEvent>('model-download', (e) => {
        if (e?.id === FACE_MODEL && e.stage === 'done') void checkModel();
      }),
    ];
    return () => {
      for (const s of stops) s.then((stop) => stop()).catch(() => {});
    };
  }, [deps, load, checkModel]);

  if (!deps.desktop || hasModel === null) return null;

  const heading = (extra?: React.ReactNode) => (
    <div className="mb-1 mt-4 flex items-center px-2 text-[10.5px] font-semibold uppercase tracking-wider text-faint">
      <span className="flex-1">{t('people.title')}</span>
      {extra}
    </div>
  );

  if (!hasModel) {
    return (
      <div data-testid="people">
        {heading()}
        <button
          className="mx-2 rounded-md border border-dashed border-border px-2 py-1.5 text-left text-[11.5px] text-muted hover:text-text"
          onClick={() => store.setShowSettings(true)}
        >
          {t('people.needModel')}
        </button>
      </div>
    );
  }
  if (people.length === 0) return null;

  const { cols, px } = AVATAR_SIZES[size];
  const shown = expanded ? people : people.slice(0, FIRST_SHOWN);
  const cycle = () => {
    const next = ((size + 1) % 3) as 0 | 1 | 2;
    setSize(next);
    try {
      window.localStorage.setItem(AVATAR_KEY, String(next));
    } catch {
      // the size then lasts for this page only
    }
  };

  return (
    <div data-testid="people">
      {heading(
        <button title={t('people.avatarSize')} aria-label={t('people.avatarSize')} className="text-faint hover:text-text" onClick={cycle}>
          <ZoomIn size={12} />
        </button>,
      )}
      <div className="grid gap-2 px-2 py-1" style={{ gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))` }} data-size={size}>
        {shown.map((p, i) => (
          <PersonTile key={p.id} person={p} index={i} px={px} onList={setPeople} />
        ))}
      </div>
      {people.length > FIRST_SHOWN && (
        <button className="mx-2 mt-1 text-[11.5px] text-accent hover:underline" onClick={() => setExpanded(!expanded)}>
          {expanded ? t('people.showLess') : t('people.showAll', { n: people.length })}
        </button>
      )}
    </div>
  );
}
