import { useCallback, useMemo, useState } from 'react';
import { Music } from 'lucide-react';
import { useT } from '../../store/Store';
import {
  beatLines,
  beatMatch,
  gridFromTempo,
  gridTimes,
  NO_TAPS,
  phaseOfGrid,
  tap as tapOnce,
  type BeatGrid,
  type Granularity,
  type TapState,
} from '../../lib/tools/beats';
import type { TrimmableClip } from '../../lib/tools/beats';
import { cn } from '../../lib/cn';
import { Spinner } from '../Spinner';
import { useEditorToolCommands } from '../../store/commandHooks';

/** The beat grid of the beat track: analysis, granularity, phase and tap tempo. */
export function useBeatGrid(span: number) {
  const tools = useEditorToolCommands();
  const [grid, setGrid] = useState<BeatGrid | null>(null);
  const [gran, setGran] = useState<Granularity>('bar');
  const [phase, setPhase] = useState(0);
  const [analyzing, setAnalyzing] = useState(false);
  const [taps, setTaps] = useState<TapState>(NO_TAPS);

  const analyze = useCallback(
    async (path: string) => {
      setAnalyzing(true);
      try {
        const g = await tools.detectBeats(path);
        setGrid(g);
        setPhase(g ? phaseOfGrid(g) : 0);
      } catch (e) {
        console.error('beat detect failed', e);
        setGrid(null);
      } finally {
        setTaps(NO_TAPS);
        setAnalyzing(false);
      }
    },
    [tools],
  );

  const beats = useMemo(() => grid?.beat_times ?? [], [grid]);
  const times = useMemo(() => gridTimes(beats, gran, phase), [beats, gran, phase]);
  const lines = useMemo(() => beatLines(beats, gran, phase, span), [beats, gran, phase, span]);

  return {
    grid,
    gran,
    setGran,
    phase,
    setPhase,
    analyzing,
    analyze,
    taps,
    gridTimes: times,
    lines,
    tempoFound: beats.length >= 2,
    tap: () => setTaps((s) => tapOnce(s, performance.now())),
    applyTap: () => {
      const g = gridFromTempo(taps.bpm, span);
      if (!g) return;
      setGrid(g);
      setPhase(0);
    },
    resetTap: () => setTaps(NO_TAPS),
    clear: () => {
      setGrid(null);
      setTaps(NO_TAPS);
    },
  };
}

export type BeatState = ReturnType<typeof useBeatGrid>;

/** The beat section in the properties of the beat track. */
export function BeatSyncPanel<C extends TrimmableClip>({
  beat,
  path,
  clips,
  onMatch,
}: {
  beat: BeatState;
  path: string;
  clips: C[];
  /** The matched clips; the editor takes an undo snapshot before applying them. */
  onMatch: (clips: C[]) => void;
}) {
  const t = useT();
  const [tapOpen, setTapOpen] = useState(false);
  const chip = (active: boolean) =>
    cn('rounded-md px-2 py-0.5 text-[11.5px]', active ? 'bg-panel-2 text-text' : 'text-muted hover:text-text');
  const small = 'rounded-md border border-border px-2.5 py-1 text-[12px] hover:bg-panel-2 disabled:opacity-40';

  return (
    <div className="flex flex-col gap-2 text-[12px]" data-testid="beat-panel">
      <div className="flex items-center gap-1.5 font-semibold">
        <Music size={12} /> {t('editor.beat.title')}
      </div>
      {beat.analyzing ? (
        <div className="flex items-center gap-2 text-muted">
          <Spinner size={12} /> {t('editor.beat.analyzing')}
        </div>
      ) : beat.tempoFound ? (
        <>
          <div className="flex items-center gap-2">
            <span className="flex-1">{t('editor.beat.detected', { n: beat.grid?.beat_times.length ?? 0 })} · {t('editor.beat.bpm', { n: beat.grid?.bpm ?? 0 })}</span>
            <button className="text-accent hover:underline" onClick={() => void beat.analyze(path)}>
              {t('editor.beat.reanalyze')}
            </button>
          </div>
          <div className="flex items-center gap-2">
            <span className="text-faint">{t('editor.beat.grid')}</span>
            <div className="flex rounded-lg bg-field p-0.5">
              {(['beat', 'bar', 'phrase'] as const).map((g) => (
                <button key={g} className={chip(beat.gran === g)} onClick={() => beat.setGran(g)}>
                  {t(`editor.beat.gran.${g}`)}
                </button>
              ))}
            </div>
          </div>
          <button
            className={small}
            disabled={beat.gridTimes.length === 0 || clips.length === 0}
            onClick={() => onMatch(beatMatch(clips, beat.gridTimes))}
          >
            {t('editor.beat.match')}
          </button>
          <div className="text-[11.5px] text-muted">{t('editor.beat.matchHint')}</div>
        </>
      ) : (
        <div className="text-muted">{t('editor.beat.none')}</div>
      )}
      <button className="self-start text-accent hover:underline" onClick={() => setTapOpen(!tapOpen)}>
        {t('editor.beat.tap')}
      </button>
      {tapOpen && (
        <div className="flex flex-col gap-2 rounded-lg border border-border p-2">
          <div className="text-[11.5px] text-muted">{t('editor.beat.tapHint')}</div>
          <button className="rounded-md bg-panel-2 py-3 font-medium hover:bg-hairline-strong" onClick={beat.tap}>
            {beat.taps.count === 0 ? t('editor.beat.tapStart') : t('editor.beat.tapping', { n: beat.taps.count })}
          </button>
          {beat.taps.bpm > 0 && <div className="text-center">{t('editor.beat.bpm', { n: beat.taps.bpm })}</div>}
          <div className="flex gap-2">
            <button className={cn(small, 'flex-1')} disabled={!(beat.taps.bpm > 0)} onClick={beat.applyTap}>
              {beat.taps.bpm > 0 ? t('editor.beat.tapApply', { n: beat.taps.bpm }) : t('editor.beat.tapApplyEmpty')}
            </button>
            <button className={small} onClick={beat.resetTap}>
              {t('editor.beat.tapReset')}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
