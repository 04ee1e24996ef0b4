import { useCallback, useEffect, useRef, useState } from 'react';
import { useStore, useT } from '../../store/Store';
import {
  clampOffset,
  cropCenterAt,
  cropOfResult,
  reframeActive,
  reframeRequest,
  reframeSignature,
  type ReframeMode,
  type SourceRange,
} from '../../lib/tools/reframe';
import type { ReframeEntry } from '../../lib/tools/operations';
import { cn } from '../../lib/cn';
import { useEditorToolCommands } from '../../store/commandHooks';

type Entries = Record<string, ReframeEntry>;

/** The reframe entries of the editor's clips and their computation. */
export function useReframe(aspect: string) {
  const deps = useStore((s) => s.deps);
  const tools = useEditorToolCommands();
  const [entries, setEntries] = useState<Entries>({});
  const ref = useRef<Entries>({});
  const put = (id: string, e: ReframeEntry) => {
    ref.current = { ...ref.current, [id]: e };
    setEntries(ref.current);
  };

  const compute = useCallback(
    async (clip: SourceRange & { id: string }, mode: ReframeMode, offset: number) => {
      if (!deps.desktop) return;
      const sig = reframeSignature(clip, aspect, mode, offset);
      const old = ref.current[clip.id];
      if (old && old.sig === sig && (old.computing || old.source)) return;
      put(clip.id, { mode, offset, crop: old?.crop ?? null, source: old?.source || 'auto', tracked: old?.tracked ?? 0, computing: true, sig });
      try {
        const r = await tools.reframe(reframeRequest(clip, aspect, mode, offset));
        const cur = ref.current[clip.id];
        if (cur?.sig !== sig) return;
        put(clip.id, { ...cur, crop: cropOfResult(r), source: String(r?.source ?? ''), tracked: Number(r?.tracked ?? 0), computing: false });
      } catch {
        const cur = ref.current[clip.id];
        if (cur?.sig === sig) put(clip.id, { ...cur, computing: false });
      }
    },
    [deps, tools, aspect],
  );

  const clear = () => {
    ref.current = {};
    setEntries({});
  };

  return { entries, compute, clear };
}

export type ReframeState = ReturnType<typeof useReframe>;

/** Where the viewer centres the picture at a time within the clip; null while the first crop is computed. */
export function previewCenter(entry: ReframeEntry | undefined, t: number): { cx: number; cy: number } | null {
  if (entry?.computing && !entry.crop) return null;
  return cropCenterAt(entry?.crop ?? null, t);
}

/** The clip's reframe section, shown while the aspect is not 16:9. */
export function ReframeSection({ clip, aspect, reframe }: { clip: SourceRange & { id: string }; aspect: string; reframe: ReframeState }) {
  const t = useT();
  const entry = reframe.entries[clip.id];
  const mode = entry?.mode ?? 'auto';
  const offset = entry?.offset ?? 0;
  let status: string;
  if (entry?.computing) status = t('editor.reframe.computing');
  else if (entry?.source === 'none') status = t('editor.reframe.noCrop');
  else if (entry?.source === 'center') status = t('editor.reframe.centerNote');
  else if (entry?.source === 'auto') status = t(mode === 'lock' ? 'editor.reframe.locked' : 'editor.reframe.tracking');
  else status = t('editor.reframe.pending');
  const pct = Math.round(offset * 100);
  const chip = (active: boolean) => cn('rounded-md px-2 py-0.5 text-[11.5px]', active ? 'bg-panel-2 text-text' : 'text-muted hover:text-text');

  return (
    <div className="flex flex-col gap-2 text-[12px]" data-testid="reframe-section">
      <div className="font-semibold">{t('editor.reframe.title')}</div>
      <div className="text-[11.5px] text-muted">{t('editor.reframe.hint', { a: aspect })}</div>
      <div className="flex rounded-lg bg-field p-0.5 self-start">
        {(['auto', 'lock'] as const).map((m) => (
          <button key={m} className={chip(mode === m)} onClick={() => void reframe.compute(clip, m, offset)}>
            {t(`editor.reframe.${m}`)}
          </button>
        ))}
      </div>
      <div className="text-muted">{status}</div>
      <label className="flex items-center gap-2">
        <span className="text-faint">{t('editor.reframe.nudge')}</span>
        <input
          type="range"
          min={-100}
          max={100}
          step={5}
          value={pct}
          onChange={(e) => void reframe.compute(clip, mode, clampOffset(Number(e.target.value) / 100))}
          className="flex-1 accent-[var(--accent)]"
        />
        <span className="w-10 text-right">{pct > 0 ? `+${pct}` : pct}%</span>
      </label>
    </div>
  );
}

/**
 * While reframing is active, the selected clip and the clip under the playhead
 * are computed with their stored mode and offset whenever the aspect, either
 * clip or the clips change.
 */
export function useAutoReframe(
  reframe: ReframeState,
  aspect: string,
  clips: (SourceRange & { id: string })[],
  selected: (SourceRange & { id: string }) | null,
  underPlayhead: (SourceRange & { id: string }) | null,
) {
  const { compute, entries } = reframe;
  const entriesRef = useRef(entries);
  entriesRef.current = entries;
  useEffect(() => {
    if (!reframeActive(aspect)) return;
    for (const clip of [selected, underPlayhead]) {
      if (!clip) continue;
      const e = entriesRef.current[clip.id];
      void compute(clip, e?.mode ?? 'auto', e?.offset ?? 0);
    }
  }, [aspect, clips, selected, underPlayhead, compute]);
}
