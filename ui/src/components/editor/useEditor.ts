// The editor's working state and operations. Project data besides the bin,
// scenes and voice (which live in the store) is held here while the editor is
// shown and kept in the store's draft while it is not.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import { useStore } from '../../store/Store';
import { errorText, chooseAudioFile } from '../../lib/bridge';
import { translate } from '../../i18n';
import type { Shot } from '../../lib/types';
import type { Scene } from '../../lib/search';
import {
  audioLabel,
  nextId,
  projectSignature,
  restoreProject,
  type Aspect,
  type AudioTrack,
  type Clip,
  type ProjectData,
  type Resolution,
  type SubStyle,
  type Subtitle,
} from '../../lib/editor/project';
import {
  editorSpan,
  emptyHistory,
  filmLength,
  layout,
  pushHistory,
  r2,
  rebuildClips,
  removeClip as removeClipOp,
  reorderClips as reorderClipsOp,
  sameClips,
  splitAt,
  stepHistory,
  type History,
  type Snapshot,
} from '../../lib/editor/timeline';
import type { ProjectSummary } from '../../lib/commands';
import { useEditorCommands } from '../../store/commandHooks';
export type { ProjectSummary };

export type Selection =
  | { kind: 'clip'; id: string }
  | { kind: 'subs'; ids: string[] }
  | { kind: 'audio'; id: string }
  | null;


// The baseline of the last saved or loaded project outlives the editor screen,
// so leaving for the library and returning neither marks nor hides changes.
let savedBaseline: string | null = null;

export function useEditorState() {
  const store = useStore((s) => ({ bin: s.bin, box: s.box, deps: s.deps, pendingOpen: s.pendingOpen, scenes: s.scenes, voiceId: s.voiceId }));
  const { box, deps } = store;
  const commands = useEditorCommands();
  const bin = store.bin;
  const scenes = store.scenes as Scene[];
  const voiceId = store.voiceId;

  const [clips, setClips] = useState<Clip[]>([]);
  const [aspect, setAspect] = useState<Aspect>('16:9');
  const [resolution, setResolution] = useState<Resolution>(1080);
  const [audios, setAudios] = useState<AudioTrack[]>([]);
  const [subtitles, setSubtitles] = useState<Subtitle[]>([]);
  const [subStyle, setSubStyle] = useState<SubStyle>({ size: 64, color: '#FFFFFF', position: 'bottom' });
  const [keepSourceAudio, setKeepSourceAudio] = useState(true);
  const [playhead, setPlayheadRaw] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [zoom, setZoom] = useState(56);
  const [snapping, setSnapping] = useState(true);
  const [selection, setSelection] = useState<Selection>(null);
  const [stripOpen, setStripOpen] = useState(true);
  const [history, setHistory] = useState<History>(emptyHistory);
  const [beats, setBeats] = useState<number[]>([]);
  // Whether the playhead last moved by the video's own progress.
  const byVideo = useRef(false);

  const setPlayhead = useCallback((t: number, fromVideo = false) => {
    byVideo.current = fromVideo;
    setPlayheadRaw(r2(Math.max(0, t)));
  }, []);

  const data: ProjectData = useMemo(
    () => ({ clips, bin, scenes, aspect, resolution, audios, subtitles, subStyle, keepSourceAudio, voiceId }),
    [clips, bin, scenes, aspect, resolution, audios, subtitles, subStyle, keepSourceAudio, voiceId],
  );
  const dataRef = useRef(data);
  dataRef.current = data;

  // Clips follow the bin and the scenes.
  useEffect(() => {
    setClips((old) => {
      const next = rebuildClips(old, bin, scenes);
      return sameClips(old, next) ? old : next;
    });
  }, [bin, scenes]);

  const serializeProject = useCallback((): ProjectData => dataRef.current, []);

  const applyProject = useCallback(
    (raw: unknown, keepBaseline = false) => {
      const p = restoreProject(raw);
      setClips(p.clips);
      setAspect(p.aspect);
      setResolution(p.resolution);
      setAudios(p.audios);
      setSubtitles(p.subtitles);
      setSubStyle(p.subStyle);
      setKeepSourceAudio(p.keepSourceAudio);
      const raw_ = raw as { voiceId?: unknown } | null;
      const patch: Record<string, unknown> = { bin: p.bin, scenes: p.scenes };
      if (raw_ && typeof raw_.voiceId === 'string' && raw_.voiceId !== box.get().voiceId) {
        patch.voiceId = raw_.voiceId;
        const settings = box.get().settings;
        if (settings && deps.desktop) {
          const next = { ...settings, voice_id: raw_.voiceId };
          patch.settings = next;
          commands.saveSettings(next).catch(() => {});
        }
      }
      box.set(patch);
      setBeats([]);
      setSelection(null);
      setPlayhead(0);
      setHistory(emptyHistory());
      const sig = projectSignature(p);
      if (!keepBaseline || savedBaseline === null) savedBaseline = sig;
      box.set({ projectDirty: keepBaseline ? sig !== savedBaseline : false });
    },
    [box, deps, commands, setPlayhead],
  );

  // The draft applies once when the editor appears; the work goes back to the draft when it leaves.
  useEffect(() => {
    const draft = box.get().editorDraft;
    if (draft) applyProject(draft, true);
    else savedBaseline = null;
    return () => {
      box.set({ editorDraft: dataRef.current });
    };
    // once per appearance
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Dirty state: the signature against the baseline; the first comparison sets the baseline.
  const signature = useMemo(() => projectSignature(data), [data]);
  useEffect(() => {
    if (savedBaseline === null) {
      savedBaseline = signature;
      return;
    }
    const dirty = signature !== savedBaseline;
    if (box.get().projectDirty !== dirty) box.set({ projectDirty: dirty });
  }, [signature, box]);

  // Undo history of clips, bin and scenes.
  const snapshot = (): Snapshot => ({ clips: dataRef.current.clips, bin: dataRef.current.bin, scenes: dataRef.current.scenes });
  const pushUndo = useCallback(() => setHistory((h) => pushHistory(h, snapshot())), []);
  const restore = (s: Snapshot) => {
    setClips(s.clips);
    box.set({ bin: s.bin, scenes: s.scenes });
    setSelection(null);
  };
  const undo = () => {
    const step = stepHistory(history, snapshot());
    if (!step) return;
    setHistory(step.history);
    restore(step.state);
  };
  const redo = () => {
    const step = stepHistory(history, snapshot(), true);
    if (!step) return;
    setHistory(step.history);
    restore(step.state);
  };

  const laid = useMemo(() => layout(clips), [clips]);
  const film = useMemo(() => filmLength(clips), [clips]);
  const span = useMemo(() => editorSpan(clips, audios, subtitles), [clips, audios, subtitles]);

  const split = () => {
    const next = splitAt(clips, playhead);
    if (!next) return;
    pushUndo();
    setClips(next);
  };

  const removeClip = (id: string) => {
    pushUndo();
    const out = removeClipOp(clips, bin, id);
    setClips(out.clips);
    if (out.bin !== bin) box.set({ bin: out.bin });
    setSelection(null);
  };

  const reorderClips = (fromId: string, toId: string) => {
    const out = reorderClipsOp(clips, bin, fromId, toId);
    if (out.clips === clips) return;
    pushUndo();
    setClips(out.clips);
    box.set({ bin: out.bin });
  };

  const addSubtitle = () => {
    const start = r2(playhead);
    const sub: Subtitle = { id: nextId('tx'), start, end: r2(start + 2.5), text: translate(box.get().lang, 'editor.text.placeholder') };
    setSubtitles((s) => [...s, sub]);
    setSelection({ kind: 'subs', ids: [sub.id] });
    return sub;
  };

  const removeSubtitles = (ids: string[]) => {
    setSubtitles((s) => s.filter((x) => !ids.includes(x.id)));
    setSelection(null);
  };

  const removeAudio = (id: string) => {
    const gone = audios.find((a) => a.id === id);
    setAudios((a) => a.filter((x) => x.id !== id));
    if (gone?.beat) setBeats([]);
    setSelection(null);
  };

  const audioDuration = async (path: string): Promise<number> => {
    try {
      const d = await commands.audioDuration(path);
      return typeof d === 'number' && Number.isFinite(d) && d > 0 ? d : 0;
    } catch {
      return 0;
    }
  };

  const addAudio = async (): Promise<AudioTrack | null> => {
    const path = await chooseAudioFile();
    if (!path) return null;
    const d = await audioDuration(path);
    const hasBeat = audios.some((a) => a.kind === 'music' && a.beat);
    const offset = hasBeat ? r2(playhead) : 0;
    const track: AudioTrack = {
      id: nextId('au'),
      path,
      gain: 1,
      offset,
      inPoint: 0,
      dur: d > 0 ? r2(d) : Math.max(4, film - offset),
      kind: 'music',
      beat: !hasBeat,
      label: audioLabel(path),
    };
    setAudios((a) => [...a, track]);
    setSelection({ kind: 'audio', id: track.id });
    return track;
  };

  const replaceAudio = async (id: string): Promise<void> => {
    const path = await chooseAudioFile();
    if (!path) return;
    const d = await audioDuration(path);
    setAudios((list) =>
      list.map((a) => (a.id === id ? { ...a, path, inPoint: 0, dur: d > 0 ? r2(d) : a.dur, label: audioLabel(path) } : a)),
    );
  };

  // Projects.
  const lang = () => box.get().lang;
  const doSave = async (id: string | null, name: string): Promise<void> => {
    const data = serializeProject();
    const finalName = name.trim() || translate(lang(), 'project.defaultName');
    // a new project's input carries no id
    const input = id ? { id, name: finalName, data } : { name: finalName, data };
    try {
      const saved = await commands.saveProject(input);
      savedBaseline = projectSignature(data);
      box.set({ currentProject: { id: saved.id, name: saved.name }, editorDraft: data, projectDirty: false });
    } catch (e) {
      await deps.showMessage(translate(lang(), 'project.saveFailed', { e: errorText(e) }));
    }
  };

  const [naming, setNaming] = useState<string | null>(null);
  const handleSave = (saveAs: boolean) => {
    if (!deps.desktop) {
      void deps.showMessage(translate(lang(), 'common.desktopOnly'));
      return;
    }
    const cur = box.get().currentProject;
    if (saveAs || !cur.id) setNaming(cur.name || translate(lang(), 'project.defaultName'));
    else void doSave(cur.id, cur.name);
  };
  // The name dialog opens only for a save-as or an unsaved project: either way the save is a new one.
  const confirmName = (name: string) => {
    setNaming(null);
    void doSave(null, name);
  };

  const handleOpen = async (id: string | null): Promise<void> => {
    if (!id || !deps.desktop) return;
    try {
      const p = await commands.loadProject(id);
      if (!p) return;
      applyProject(p.data);
      box.set({ editorDraft: p.data, currentProject: { id: p.id, name: p.name }, screen: 'editor' });
    } catch (e) {
      await deps.showMessage(translate(lang(), 'project.openFailed', { e: errorText(e) }));
    }
  };

  const deleteProject = async (id: string): Promise<boolean> => {
    if (!deps.desktop) return false;
    try {
      await commands.deleteProject(id);
      if (box.get().currentProject.id === id) box.set({ editorDraft: null, currentProject: { id: null, name: '' } });
      return true;
    } catch (e) {
      await deps.showMessage(errorText(e));
      return false;
    }
  };

  const newProject = () => {
    applyProject(null);
    box.set({ editorDraft: null, currentProject: { id: null, name: '' } });
  };

  // A project to open that came from outside the page.
  const pendingOpen = store.pendingOpen;
  useEffect(() => {
    if (!pendingOpen) return;
    box.set({ pendingOpen: null });
    void handleOpen(pendingOpen);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pendingOpen]);

  return {
    data,
    clips,
    setClips,
    laid,
    film,
    span,
    bin,
    scenes,
    aspect,
    setAspect,
    resolution,
    setResolution,
    audios,
    setAudios,
    subtitles,
    setSubtitles,
    subStyle,
    setSubStyle,
    keepSourceAudio,
    setKeepSourceAudio,
    playhead,
    setPlayhead,
    byVideo,
    playing,
    setPlaying,
    zoom,
    setZoom,
    snapping,
    setSnapping,
    selection,
    setSelection,
    stripOpen,
    setStripOpen,
    beats,
    setBeats,
    history,
    pushUndo,
    undo,
    redo,
    split,
    removeClip,
    reorderClips,
    addSubtitle,
    removeSubtitles,
    addAudio,
    replaceAudio,
    removeAudio,
    serializeProject,
    applyProject,
    newProject,
    handleSave,
    naming,
    setNaming,
    confirmName,
    handleOpen,
    deleteProject,
  };
}

export type Editor = ReturnType<typeof useEditorState>;

export const EditorContext = createContext<Editor | null>(null);

export function useEditor(): Editor {
  const e = useContext(EditorContext);
  if (!e) throw new Error('useEditor must be used within the editor screen');
  return e;
}

export type { Shot };
