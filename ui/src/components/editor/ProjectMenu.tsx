import { useEffect, useRef, useState } from 'react';
import { ChevronDown, Trash2 } from 'lucide-react';
import { useStore, useT } from '../../store/Store';
import { askYesNo } from '../../lib/bridge';
import { useEditor } from './useEditor';
import type { ProjectSummary } from '../../lib/commands';
import { Spinner } from '../Spinner';
import { useEditorCommands } from '../../store/commandHooks';

function useOutsideClick(open: boolean, close: () => void) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    window.addEventListener('mousedown', onDown);
    return () => window.removeEventListener('mousedown', onDown);
  }, [open, close]);
  return ref;
}

export function ProjectMenu() {
  const { currentProject, projectDirty, deps } = useStore((s) => ({ currentProject: s.currentProject, projectDirty: s.projectDirty, deps: s.deps }));
  const t = useT();
  const ed = useEditor();
  const [open, setOpen] = useState<'menu' | 'list' | null>(null);
  const ref = useOutsideClick(open !== null, () => setOpen(null));
  const item = 'block w-full rounded-md px-3 py-1.5 text-left text-[12.5px] hover:bg-panel-2';
  return (
    <div ref={ref} className="relative">
      <button
        className="flex items-center gap-1.5 rounded-md px-2 py-1 text-[13.5px] font-semibold hover:bg-panel-2"
        title={t('project.menu')}
        data-testid="project-menu"
        onClick={() => setOpen(open ? null : 'menu')}
      >
        {currentProject.name || t('editor.untitled')}
        {projectDirty && <span className="h-1.5 w-1.5 rounded-full bg-amber-400" title={t('project.unsaved')} data-testid="dirty-dot" />}
        <ChevronDown size={14} className="text-muted" />
      </button>
      {open === 'menu' && (
        <div className="absolute left-0 top-9 z-40 w-52 rounded-lg border border-border bg-panel p-1 shadow-2xl">
          <button className={item} onClick={() => (setOpen(null), ed.newProject())}>
            {t('project.new')}
          </button>
          <button className={item + ' flex justify-between'} onClick={() => (setOpen(null), ed.handleSave(false))}>
            {t('project.save')} <span className="text-faint">Ctrl+S</span>
          </button>
          <button className={item} onClick={() => (setOpen(null), ed.handleSave(true))}>
            {t('project.saveAs')}
          </button>
          <button className={item} onClick={() => deps.desktop && setOpen('list')}>
            {t('project.open')}
          </button>
        </div>
      )}
      {open === 'list' && <ProjectList close={() => setOpen(null)} />}
    </div>
  );
}

function ProjectList({ close }: { close: () => void }) {
  const { lang } = useStore((s) => ({ lang: s.lang }));
  const t = useT();
  const ed = useEditor();
  const commands = useEditorCommands();
  const [projects, setProjects] = useState<ProjectSummary[] | null>(null);
  const load = () => {
    setProjects(null);
    commands.listProjects().then(
      (list) => setProjects(Array.isArray(list) ? list : []),
      () => setProjects([]),
    );
  };
  useEffect(load, [commands]);
  return (
    <div className="absolute left-0 top-9 z-40 w-72 rounded-lg border border-border bg-panel p-2 shadow-2xl" data-testid="project-list">
      <div className="px-1 pb-2 text-[12px] font-semibold text-muted">{t('project.openTitle')}</div>
      {projects === null ? (
        <div className="flex justify-center p-3">
          <Spinner />
        </div>
      ) : projects.length === 0 ? (
        <div className="p-2 text-[12px] text-faint">{t('project.empty')}</div>
      ) : (
        <div className="max-h-72 overflow-y-auto">
          {projects.map((p) => (
            <div key={p.id} className="group flex items-center rounded-md hover:bg-panel-2">
              <button className="min-w-0 flex-1 px-2 py-1.5 text-left" onClick={() => (close(), void ed.handleOpen(p.id))}>
                <div className="truncate text-[12.5px]">{p.name}</div>
                <div className="text-[11px] text-faint">
                  {t('project.updated', { when: new Date(p.updated_at * 1000).toLocaleString(lang) })}
                </div>
              </button>
              <button
                className="p-2 text-faint opacity-0 hover:text-rose-300 group-hover:opacity-100"
                title={t('project.delete')}
                onClick={async () => {
                  if (!(await askYesNo(t('project.deleteConfirm', { name: p.name })))) return;
                  await ed.deleteProject(p.id);
                  load();
                }}
              >
                <Trash2 size={13} />
              </button>
            </div>
          ))}
        </div>
      )}
      <button className="mt-1 w-full rounded-md px-2 py-1.5 text-left text-[12.5px] text-accent hover:bg-panel-2" onClick={() => (close(), ed.newProject())}>
        {t('project.new')}
      </button>
    </div>
  );
}

export function NameDialog() {
  const t = useT();
  const ed = useEditor();
  const [name, setName] = useState(ed.naming ?? '');
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60" onMouseDown={(e) => e.target === e.currentTarget && ed.setNaming(null)}>
      <div className="w-80 rounded-xl border border-border bg-panel p-4 shadow-2xl" data-testid="name-dialog">
        <div className="mb-2 text-[13px] font-semibold">{t('project.namePrompt')}</div>
        <input
          autoFocus
          className="w-full rounded-md border border-border bg-field px-2 py-1.5 outline-none focus:border-accent/60"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') ed.confirmName(name);
            if (e.key === 'Escape') ed.setNaming(null);
          }}
        />
        <div className="mt-3 flex justify-end gap-2">
          <button className="rounded-md px-3 py-1 text-muted hover:text-text" onClick={() => ed.setNaming(null)}>
            {t('common.cancel')}
          </button>
          <button className="rounded-md bg-accent px-3 py-1 font-medium text-white" onClick={() => ed.confirmName(name)}>
            {t('common.save')}
          </button>
        </div>
      </div>
    </div>
  );
}
