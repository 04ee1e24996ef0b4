import { useMemo, useState } from 'react';
import { ChevronRight, Folder, FolderPlus, Film, Image as ImageIcon, LayoutGrid, Sparkles, Tag, X } from 'lucide-react';
import { useStore, useT } from '../../store/Store';
import { askYesNo } from '../../lib/bridge';
import { buildFolderTree, sortedChildren, type FolderNode } from '../../lib/folderTree';
import { presentMembers, SMART_FOLDER_GROUPS, TAG_GROUPS } from '../../lib/cards';
import { fileName } from '../../lib/format';
import type { ClassDim, ClassGroup } from '../../lib/types';
import { cn } from '../../lib/cn';
import { PlacesEntry } from '../places/PlacesEntry';
import { PeoplePanel } from '../people/PeoplePanel';

function Row({
  active,
  onClick,
  icon,
  label,
  count,
  title,
  indent = 0,
  expander,
}: {
  active?: boolean;
  onClick: () => void;
  icon?: React.ReactNode;
  label: string;
  count?: number;
  title?: string;
  indent?: number;
  expander?: React.ReactNode;
}) {
  return (
    <div
      role="button"
      tabIndex={0}
      aria-current={active ? 'true' : undefined}
      title={title}
      onClick={onClick}
      onKeyDown={(e) => e.key === 'Enter' && onClick()}
      className={cn(
        'group flex h-7 cursor-pointer items-center gap-1.5 rounded-md pr-2 text-[12.5px]',
        active ? 'bg-accent-soft text-text' : 'text-muted hover:bg-panel-2 hover:text-text',
      )}
      style={{ paddingLeft: 8 + indent * 12 }}
    >
      {expander ?? <span className="w-3" />}
      {icon}
      <span className="min-w-0 flex-1 truncate">{label}</span>
      {count !== undefined && <span className="text-[11px] text-faint">{count}</span>}
    </div>
  );
}

function Expander({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  return (
    <button
      className="flex w-3 items-center justify-center text-faint hover:text-text"
      onClick={(e) => {
        e.stopPropagation();
        onToggle();
      }}
    >
      <ChevronRight size={11} className={cn('transition-transform', open && 'rotate-90')} />
    </button>
  );
}

function Heading({ children }: { children: React.ReactNode }) {
  return <div className="mb-1 mt-4 px-2 text-[10.5px] font-semibold uppercase tracking-wider text-faint">{children}</div>;
}

function FolderRows({ node, depth }: { node: FolderNode; depth: number }) {
  const { folderFilter, setFolderFilter, setClassFilter, setPlacesOpen } = useStore((s) => ({ folderFilter: s.folderFilter, setFolderFilter: s.setFolderFilter, setClassFilter: s.setClassFilter, setPlacesOpen: s.setPlacesOpen }));
  const [open, setOpen] = useState(false);
  const kids = sortedChildren(node);
  return (
    <>
      <Row
        indent={depth}
        active={folderFilter === node.path}
        onClick={() => {
          setFolderFilter(node.path);
          setClassFilter(null);
          setPlacesOpen(false);
        }}
        icon={<Folder size={13} />}
        label={node.name}
        count={node.count}
        expander={kids.length > 0 ? <Expander open={open} onToggle={() => setOpen(!open)} /> : undefined}
      />
      {open && kids.map((k) => <FolderRows key={k.path} node={k} depth={depth + 1} />)}
    </>
  );
}

function SourceTree({ root }: { root: string }) {
  const store = useStore((s) => ({ folderFilter: s.folderFilter, items: s.items, removeSource: s.removeSource, setClassFilter: s.setClassFilter, setFolderFilter: s.setFolderFilter, setPlacesOpen: s.setPlacesOpen }));
  const t = useT();
  const [open, setOpen] = useState(false);
  const tree = useMemo(
    () => buildFolderTree(root, store.items.map((i) => i.path ?? '').filter(Boolean)),
    [root, store.items],
  );
  const kids = sortedChildren(tree);
  const select = () => {
    store.setFolderFilter(root);
    store.setClassFilter(null);
    store.setPlacesOpen(false);
  };
  return (
    <div data-testid="source-tree">
      <div className="group/src relative">
        <Row
          active={store.folderFilter === root}
          onClick={select}
          title={root}
          icon={<Folder size={13} className="text-accent" />}
          label={fileName(root) || root}
          count={tree.count}
          expander={kids.length > 0 ? <Expander open={open} onToggle={() => setOpen(!open)} /> : undefined}
        />
        <button
          className="absolute right-8 top-1.5 hidden text-faint hover:text-rose-300 group-hover/src:block"
          title={t('sidebar.removeSource')}
          aria-label={t('sidebar.removeSource')}
          onClick={async (e) => {
            e.stopPropagation();
            if (await askYesNo(t('sidebar.removeConfirm'))) await store.removeSource(root);
          }}
        >
          <X size={13} />
        </button>
      </div>
      {open && kids.map((k) => <FolderRows key={k.path} node={k} depth={1} />)}
    </div>
  );
}

function GroupRows({
  groups,
  entries,
  groupDim,
  memberDim,
  countDistinct,
}: {
  groups: { name: string; members: string[] }[];
  entries: ClassGroup[];
  groupDim: ClassDim;
  memberDim: ClassDim;
  countDistinct: boolean;
}) {
  const store = useStore((s) => ({ classFilter: s.classFilter, setClassFilter: s.setClassFilter, setFolderFilter: s.setFolderFilter, setPlacesOpen: s.setPlacesOpen }));
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const choose = (dim: ClassDim, key: string) => {
    const active = store.classFilter?.dim === dim && store.classFilter.key === key;
    store.setClassFilter(active ? null : { dim, key });
    store.setFolderFilter(null);
    store.setPlacesOpen(false);
  };
  return (
    <>
      {groups.map((g) => {
        const present = presentMembers(g.members, entries);
        if (present.length === 0) return null;
        const count = countDistinct
          ? new Set(present.flatMap((m) => m.paths)).size
          : present.reduce((n, m) => n + m.count, 0);
        const expandable = countDistinct || present.length > 1;
        return (
          <div key={g.name}>
            <Row
              active={store.classFilter?.dim === groupDim && store.classFilter.key === g.name}
              onClick={() => choose(groupDim, g.name)}
              icon={countDistinct ? <Tag size={13} /> : <Sparkles size={13} />}
              label={g.name}
              count={count}
              expander={
                expandable ? (
                  <Expander open={!!open[g.name]} onToggle={() => setOpen({ ...open, [g.name]: !open[g.name] })} />
                ) : undefined
              }
            />
            {open[g.name] &&
              (countDistinct ? (
                <div className="flex flex-wrap gap-1 py-1 pl-7 pr-2">
                  {present.map((m) => (
                    <button
                      key={m.key}
                      onClick={() => choose(memberDim, m.key)}
                      className={cn(
                        'rounded-full border px-2 py-px text-[11px]',
                        store.classFilter?.dim === memberDim && store.classFilter.key === m.key
                          ? 'border-accent bg-accent-soft text-text'
                          : 'border-border text-muted hover:text-text',
                      )}
                    >
                      {m.key} <span className="text-faint">{m.count}</span>
                    </button>
                  ))}
                </div>
              ) : (
                present.map((m) => (
                  <Row
                    key={m.key}
                    indent={1}
                    active={store.classFilter?.dim === memberDim && store.classFilter.key === m.key}
                    onClick={() => choose(memberDim, m.key)}
                    label={m.key}
                    count={m.count}
                  />
                ))
              ))}
          </div>
        );
      })}
    </>
  );
}

export function LibrarySidebar() {
  const store = useStore((s) => ({ classFilter: s.classFilter, colorBuckets: s.colorBuckets, folderFilter: s.folderFilter, importFolder: s.importFolder, items: s.items, kindFilter: s.kindFilter, placesOpen: s.placesOpen, setClassFilter: s.setClassFilter, setFolderFilter: s.setFolderFilter, setKindFilter: s.setKindFilter, setPlacesOpen: s.setPlacesOpen, smartFolders: s.smartFolders, smartTags: s.smartTags, searchPerson: s.searchPerson, sources: s.sources }));
  const t = useT();
  const [filter, setFilter] = useState('');
  const { sources, items, folderFilter, classFilter, kindFilter, placesOpen } = store;

  if (sources.length === 0) {
    return (
      <aside className="flex w-56 shrink-0 flex-col gap-2 border-r border-hairline bg-panel p-4" data-testid="sidebar">
        <div className="font-semibold">{t('sidebar.noLibrary')}</div>
        <div className="text-[12px] text-muted">{t('sidebar.noLibraryHint')}</div>
        <button
          className="mt-2 flex items-center justify-center gap-1.5 rounded-md bg-accent px-3 py-1.5 text-[12.5px] font-medium text-white"
          onClick={() => void store.importFolder()}
        >
          <FolderPlus size={14} /> {t('common.importFolder')}
        </button>
      </aside>
    );
  }

  const needle = filter.toLowerCase();
  const shownSources = sources.filter((s) => fileName(s).toLowerCase().includes(needle));
  const videos = items.filter((i) => i.kind === 'clip').length;
  const images = items.filter((i) => i.kind === 'image').length;
  // A person's clips are not all media.
  const allActive = !folderFilter && !classFilter && !kindFilter && !placesOpen && !store.searchPerson;
  const setKind = (k: 'clip' | 'image') => {
    store.setKindFilter(kindFilter === k ? null : k);
    store.setPlacesOpen(false);
  };

  return (
    <aside className="flex w-60 shrink-0 flex-col border-r border-hairline bg-panel" data-testid="sidebar">
      <div className="px-4 pb-2 pt-3">
        <div className="text-[14px] font-semibold">{t('nav.library')}</div>
        <div className="text-[11.5px] text-faint">
          {t('sidebar.sourcesSummary', { folders: sources.length, items: items.length })}
        </div>
        <input
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          placeholder={t('sidebar.filterFolders')}
          className="mt-2 w-full rounded-md border border-border bg-field px-2 py-1 text-[12px] text-text outline-none placeholder:text-faint focus:border-accent"
        />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-3">
        <Row
          active={allActive}
          onClick={() => {
            store.setFolderFilter(null);
            store.setClassFilter(null);
            store.setKindFilter(null);
            store.setPlacesOpen(false);
          }}
          icon={<LayoutGrid size={13} />}
          label={t('sidebar.allMedia')}
          count={items.length}
        />
        <Row active={kindFilter === 'clip'} onClick={() => setKind('clip')} icon={<Film size={13} />} label={t('sidebar.videos')} count={videos} />
        <Row active={kindFilter === 'image'} onClick={() => setKind('image')} icon={<ImageIcon size={13} />} label={t('sidebar.images')} count={images} />
        <PlacesEntry />
        <PeoplePanel />

        {store.smartFolders.length > 0 && (
          <>
            <Heading>{t('sidebar.smartFolders')}</Heading>
            <GroupRows groups={SMART_FOLDER_GROUPS} entries={store.smartFolders} groupDim="smartGroup" memberDim="smart" countDistinct={false} />
          </>
        )}
        {store.smartTags.length > 0 && (
          <>
            <Heading>{t('inspector.aiTags')}</Heading>
            <GroupRows groups={TAG_GROUPS} entries={store.smartTags} groupDim="tagGroup" memberDim="tag" countDistinct />
          </>
        )}
        {store.colorBuckets.length > 0 && (
          <>
            <Heading>{t('inspector.dominant')}</Heading>
            <div className="flex flex-wrap gap-1.5 px-2">
              {store.colorBuckets.map((c) => {
                const active = classFilter?.dim === 'color' && classFilter.key === c.key;
                return (
                  <button
                    key={c.key}
                    title={`${c.key} · ${c.count}`}
                    onClick={() => {
                      store.setClassFilter(active ? null : { dim: 'color', key: c.key });
                      store.setFolderFilter(null);
                      store.setPlacesOpen(false);
                    }}
                    className={cn('flex items-center gap-1 rounded-full border px-1.5 py-px text-[10.5px] text-muted', active ? 'border-accent' : 'border-border')}
                  >
                    <span className="h-3 w-3 rounded-full" style={{ background: c.hex }} />
                    {c.count}
                  </button>
                );
              })}
            </div>
          </>
        )}

        <Heading>{t('sidebar.folders')}</Heading>
        {shownSources.length === 0 ? (
          <div className="px-2 text-[12px] text-faint">{t('sidebar.noMatch')}</div>
        ) : (
          shownSources.map((s) => <SourceTree key={s} root={s} />)
        )}
        <button
          className="mt-3 flex w-full items-center justify-center gap-1.5 rounded-md border border-border py-1.5 text-[12px] text-muted hover:text-text"
          onClick={() => void store.importFolder()}
        >
          <FolderPlus size={13} /> {t('common.importFolder')}
        </button>
      </div>
    </aside>
  );
}
