import { useEffect, useRef, useState } from 'react';
import { Eraser, X } from 'lucide-react';
import { useT } from '../../store/Store';
import { assetUrl, listenEvent } from '../../lib/bridge';
import { boxBetween, eraseRunnable, type Box } from '../../lib/tools/erase';
import { eraseStageText, progressFraction, type Progress } from '../../lib/tools/exports';
import { runErase, type ToolClip } from '../../lib/tools/operations';
import { useToolDeps } from './toolDeps';

/** Erase mode, the drawn box and the running erase of the selected clip. */
export function useErase(selectedClipId: string | null) {
  const [mode, setMode] = useState(false);
  const [box, setBox] = useState<Box | null>(null);
  const [replace, setReplace] = useState(true);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<Progress | null>(null);

  // selecting another clip leaves erase mode
  useEffect(() => setMode(false), [selectedClipId]);

  useEffect(() => {
    const stop = listenEvent<Progress>('erase-progress', (p) => p && setProgress(p));
    return () => void stop.then((s) => s()).catch(() => {});
  }, []);

  return { mode, setMode, box, setBox, replace, setReplace, running, setRunning, progress, setProgress };
}

export type EraseState = ReturnType<typeof useErase>;

/** The selected clip's erase section. */
export function EraseSection<C extends ToolClip>({
  erase,
  clip,
  onEnter,
  onReplaced,
}: {
  erase: EraseState;
  clip: C;
  /** Entering erase mode: the editor puts the playhead just inside the clip. */
  onEnter: () => void;
  /** The erased file replaces the clip (the editor takes an undo snapshot first). */
  onReplaced: (clip: C) => void;
}) {
  const t = useT();
  const deps = useToolDeps();
  const { box } = erase;

  const run = async () => {
    erase.setRunning(true);
    try {
      const r = await runErase(clip, box, erase.replace, deps, erase.setProgress);
      if (r.replaced) onReplaced(r.replaced);
      if (r.done) erase.setMode(false);
    } finally {
      erase.setRunning(false);
      erase.setProgress(null);
    }
  };

  let stage: string | null = null;
  if (erase.running && erase.progress) {
    const [key, values] = eraseStageText(erase.progress);
    stage = t(key, values);
  }

  return (
    <div data-testid="erase-section">
      <div className="text-[12px] font-semibold">{t('editor.erase.title')}</div>
      <div className="mb-2 text-[11.5px] text-muted">{t('editor.erase.hint')}</div>
      {!erase.mode ? (
        <button
          className="flex items-center gap-1.5 rounded-md border border-border px-2.5 py-1 text-[12px] hover:bg-panel-2"
          onClick={() => {
            onEnter();
            erase.setBox(null);
            erase.setMode(true);
          }}
        >
          <Eraser size={12} /> {t('editor.erase.mark')}
        </button>
      ) : (
        <div className="flex flex-col gap-2 text-[12px]">
          <div className="flex items-center gap-2">
            <span className="flex-1 text-muted" data-testid="erase-box">
              {box && box.w > 0.01 ? `${Math.round(box.w * 100)}% × ${Math.round(box.h * 100)}%` : t('editor.erase.marking')}
            </span>
            {box && (
              <button className="text-faint hover:text-text" onClick={() => erase.setBox(null)}>
                {t('editor.erase.clear')}
              </button>
            )}
          </div>
          <label className="flex items-center gap-2">
            <input type="checkbox" checked={erase.replace} onChange={(e) => erase.setReplace(e.target.checked)} />
            {t('editor.erase.replace')}
          </label>
          {erase.running && (
            <div>
              <div className="text-muted">{stage ?? t('editor.erase.running')}</div>
              <div className="mt-1 h-1 overflow-hidden rounded-full bg-hairline-strong">
                <div className="h-full bg-accent" style={{ width: `${Math.round((erase.progress ? progressFraction(erase.progress) : 0.05) * 100)}%` }} />
              </div>
            </div>
          )}
          <div className="flex items-center gap-2">
            <button
              className="flex-1 rounded-md bg-accent px-3 py-1 font-medium text-white disabled:opacity-40"
              disabled={erase.running || !eraseRunnable(box)}
              onClick={() => void run()}
            >
              {t('editor.erase.run')}
            </button>
            <button
              className="rounded-md p-1 text-faint hover:text-text disabled:opacity-40"
              aria-label={t('common.cancel')}
              disabled={erase.running}
              onClick={() => erase.setMode(false)}
            >
              <X size={14} />
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

/** In erase mode, the viewer shows the clip's thumbnail at its own proportions and a box is drawn on it. */
export function EraseOverlay({ erase, thumb }: { erase: EraseState; thumb: string }) {
  const t = useT();
  const [ratio, setRatio] = useState(16 / 9);
  const start = useRef<{ x: number; y: number } | null>(null);
  const picture = useRef<HTMLDivElement>(null);

  const at = (e: React.PointerEvent) => {
    const r = picture.current!.getBoundingClientRect();
    return { x: (e.clientX - r.left) / Math.max(1, r.width), y: (e.clientY - r.top) / Math.max(1, r.height) };
  };

  const b = erase.box;
  return (
    <div className="flex h-full w-full items-center justify-center bg-black" data-testid="erase-overlay">
      <div
        ref={picture}
        className="relative max-h-full max-w-full cursor-crosshair select-none"
        style={{ aspectRatio: String(ratio), height: '100%' }}
        onPointerDown={(e) => {
          e.currentTarget.setPointerCapture?.(e.pointerId);
          start.current = at(e);
          erase.setBox(boxBetween(start.current.x, start.current.y, start.current.x, start.current.y));
        }}
        onPointerMove={(e) => {
          if (!start.current) return;
          const p = at(e);
          erase.setBox(boxBetween(start.current.x, start.current.y, p.x, p.y));
        }}
        onPointerUp={() => (start.current = null)}
      >
        <img
          src={assetUrl(thumb)}
          alt=""
          draggable={false}
          className="h-full w-full object-contain"
          onLoad={(e) => {
            const img = e.currentTarget;
            if (img.naturalWidth > 0 && img.naturalHeight > 0) setRatio(img.naturalWidth / img.naturalHeight);
          }}
        />
        {b && (
          <div
            className="pointer-events-none absolute border-2 border-rose-400 bg-rose-400/20"
            style={{ left: `${b.x * 100}%`, top: `${b.y * 100}%`, width: `${b.w * 100}%`, height: `${b.h * 100}%` }}
          />
        )}
        <div className="pointer-events-none absolute left-2 top-2 rounded bg-black/60 px-2 py-0.5 text-[11px] text-white">
          {t('editor.erase.marking')}
        </div>
      </div>
    </div>
  );
}
