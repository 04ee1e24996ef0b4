import { useEffect } from 'react';
import { useStore, useT } from '../../store/Store';
import { formatDuration } from '../../lib/format';
import { cn } from '../../lib/cn';
import { ASPECTS, RESOLUTIONS } from '../../lib/editor/project';
import { EditorContext, useEditorState, type Editor } from './useEditor';
import { NameDialog, ProjectMenu } from './ProjectMenu';
import { SceneStrip } from './SceneStrip';
import { BinPanel } from './BinPanel';
import { Viewer } from './Viewer';
import { PropertiesPanel } from './PropertiesPanel';
import { TimelinePanel } from './TimelinePanel';
import { EditorToolsContext, useEditorTools } from '../editor-tools/useEditorTools';
import { ExportProgressLine, ExportTopButtons } from '../editor-tools/Exports';

const RES_LABELS: Record<number, string> = { 720: '720p', 1080: '1080p', 2160: '4K' };

function inField(el: Element | null): boolean {
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || (el as HTMLElement).isContentEditable);
}

function useEditorKeys(ed: Editor) {
  const preview = useStore((s) => s.preview);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (preview || inField(document.activeElement)) return;
      const mod = e.metaKey || e.ctrlKey;
      const key = e.key.toLowerCase();
      if (mod && key === 'z') ed[e.shiftKey ? 'redo' : 'undo']();
      else if (mod && key === 'y') ed.redo();
      else if (mod && key === 's') ed.handleSave(false);
      else if (!mod && key === 's') ed.split();
      else if (e.key === ' ') ed.setPlaying(!ed.playing);
      else if (e.key === 'Delete' || e.key === 'Backspace') {
        const sel = ed.selection;
        if (sel?.kind === 'clip') ed.removeClip(sel.id);
        else if (sel?.kind === 'subs') ed.removeSubtitles(sel.ids);
        else if (sel?.kind === 'audio') ed.removeAudio(sel.id);
        else return;
      } else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [ed, preview]);
}

export function EditorScreen() {
  const t = useT();
  const ed = useEditorState();
  useEditorKeys(ed);
  const tools = useEditorTools(ed);
  const seg = (on: boolean) => cn('rounded px-2 py-0.5 text-[11.5px]', on ? 'bg-panel-2 text-text' : 'text-muted hover:text-text');
  return (
    <EditorContext.Provider value={ed}>
      <EditorToolsContext.Provider value={tools}>
      <div className="editor-scope flex h-full flex-col" data-testid="editor-screen">
        <div className="flex h-11 shrink-0 items-center gap-4 border-b border-hairline px-3">
          <ProjectMenu />
          <span className="text-[12px] text-muted">{t('editor.clipsAndDur', { n: ed.clips.length, dur: formatDuration(ed.film) })}</span>
          <div className="flex-1" />
          <div className="flex items-center gap-1.5" title={t('editor.aspect')}>
            <span className="text-[11px] text-faint">{t('editor.aspect')}</span>
            <div className="flex rounded-md bg-field p-0.5">
              {ASPECTS.map((a) => (
                <button key={a} className={seg(ed.aspect === a)} onClick={() => ed.setAspect(a)}>
                  {a}
                </button>
              ))}
            </div>
          </div>
          <div className="flex items-center gap-1.5">
            <span className="text-[11px] text-faint">{t('editor.resolution')}</span>
            <div className="flex rounded-md bg-field p-0.5">
              {RESOLUTIONS.map((r) => (
                <button key={r} className={seg(ed.resolution === r)} onClick={() => ed.setResolution(r)}>
                  {RES_LABELS[r]}
                </button>
              ))}
            </div>
          </div>
          <ExportTopButtons exports={tools.exports} />
        </div>
        <ExportProgressLine exports={tools.exports} />
        <SceneStrip />
        <div className="flex min-h-0 flex-1">
          <BinPanel />
          <Viewer />
          <PropertiesPanel />
        </div>
        <TimelinePanel />
        {ed.naming !== null && <NameDialog />}
      </div>
      </EditorToolsContext.Provider>
    </EditorContext.Provider>
  );
}
