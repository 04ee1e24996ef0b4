import { createContext, useContext, useEffect, useMemo } from 'react';
import { useStore } from '../../store/Store';
import type { Editor } from '../editor/useEditor';
import { beatTrack } from '../../lib/tools/exports';
import type { ExportHost } from '../../lib/tools/operations';
import type { NarratedScene } from '../../lib/tools/narration';
import { useExports } from './Exports';
import { useErase } from './Erase';
import { useBeatGrid } from './Beats';
import { useAutoReframe, useReframe } from './Reframe';
import { useVoices } from './Voices';

/** The tools of the editor screen, made once per screen from its editor state. */
export function useEditorTools(ed: Editor) {
  const store = useStore((s) => ({ deps: s.deps, scenes: s.scenes, projectName: s.currentProject.name }));
  const sel = ed.selection;
  const selectedClip = sel?.kind === 'clip' ? (ed.clips.find((c) => c.id === sel.id) ?? null) : null;
  const underPlayhead = useMemo(
    () => ed.laid.find((c) => ed.playhead >= c.start && ed.playhead < c.start + c.dur) ?? null,
    [ed.laid, ed.playhead],
  );

  const reframe = useReframe(ed.aspect);
  useAutoReframe(reframe, ed.aspect, ed.clips, selectedClip, underPlayhead);

  const host: ExportHost = {
    clips: ed.clips,
    scenes: store.scenes as NarratedScene[],
    audios: ed.audios,
    subtitles: ed.subtitles,
    subStyle: ed.subStyle,
    aspect: ed.aspect,
    resolution: ed.resolution,
    keepSourceAudio: ed.keepSourceAudio,
    reframe: reframe.entries,
    title: store.projectName,
  };
  const exports = useExports(host);
  const erase = useErase(selectedClip?.id ?? null);
  const voices = useVoices();

  // The beat track is analysed when it becomes the beat track or its file changes.
  const beat = useBeatGrid(ed.span);
  const trackPath = beatTrack(ed.audios)?.path ?? null;
  const { analyze, clear } = beat;
  useEffect(() => {
    if (trackPath && store.deps.desktop) void analyze(trackPath);
    else clear();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [trackPath, analyze]);
  const { setBeats } = ed;
  const times = beat.gridTimes;
  useEffect(() => setBeats(times), [times, setBeats]);

  return { exports, erase, beat, reframe, voices, selectedClip, trackPath };
}

export type EditorTools = ReturnType<typeof useEditorTools>;

export const EditorToolsContext = createContext<EditorTools | null>(null);

export function useEditorToolsOf(): EditorTools {
  const tools = useContext(EditorToolsContext);
  if (!tools) throw new Error('useEditorToolsOf must be used within the editor screen');
  return tools;
}
