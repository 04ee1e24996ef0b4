import { useEffect, useRef, useState } from 'react';
import { Check, ChevronDown, Download, Film } from 'lucide-react';
import { useT } from '../../store/Store';
import { listenEvent } from '../../lib/bridge';
import { handleExport, handleExportAllAspects, handleExportNle, type ExportHost } from '../../lib/tools/operations';
import { exportStageText, progressFraction, type NleFormat, type Progress } from '../../lib/tools/exports';
import { Spinner } from '../Spinner';
import { useToolDeps } from './toolDeps';

/** The export state of the editor screen and its three exports. */
export function useExports(host: ExportHost) {
  const deps = useToolDeps();
  const [exporting, setExporting] = useState(false);
  const [preparing, setPreparing] = useState(false);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [reframeProgress, setReframeProgress] = useState<Progress | null>(null);
  const hostRef = useRef(host);
  hostRef.current = host;

  useEffect(() => {
    if (!deps.desktop) return;
    const stops = [
      listenEvent<Progress>('export-progress', (p) => p && setProgress(p)),
      listenEvent<Progress>('reframe-progress', (p) => setReframeProgress(p && p.stage !== 'done' ? p : null)),
    ];
    return () => {
      for (const s of stops) s.then((stop) => stop()).catch(() => {});
    };
  }, [deps.desktop]);

  const view = { setExporting, setPreparing, setProgress };
  return {
    exporting,
    preparing,
    progress,
    reframeProgress,
    canExport: !exporting && host.clips.length > 0,
    exportMp4: () => handleExport(hostRef.current, view, deps),
    exportAll: () => handleExportAllAspects(hostRef.current, view, deps),
    exportNle: (format: NleFormat) => handleExportNle(hostRef.current, format, deps),
  };
}

export type Exports = ReturnType<typeof useExports>;

/** The top bar's buttons: one MP4, and the timeline-file menu. */
export function ExportTopButtons({ exports }: { exports: Exports }) {
  const t = useT();
  const [menu, setMenu] = useState(false);
  const pick = (format: NleFormat) => {
    setMenu(false);
    void exports.exportNle(format);
  };
  return (
    <div className="relative flex items-center gap-2">
      <button
        className="flex items-center gap-1 rounded-md border border-border px-2.5 py-1 text-[12px] text-muted hover:text-text disabled:opacity-40"
        disabled={!exports.canExport}
        onClick={() => setMenu(!menu)}
      >
        {t('editor.exportNle')} <ChevronDown size={12} />
      </button>
      {menu && (
        <div className="absolute right-24 top-8 z-30 w-56 rounded-lg border border-border bg-panel-2 p-1 shadow-2xl" role="menu">
          <div className="px-2 py-1 text-[11px] text-faint">{t('editor.exportNleSub')}</div>
          <button role="menuitem" className="block w-full rounded px-2 py-1 text-left text-[12.5px] hover:bg-accent-soft" onClick={() => pick('fcpxml')}>
            FCPXML (.fcpxml)
          </button>
          <button role="menuitem" className="block w-full rounded px-2 py-1 text-left text-[12.5px] hover:bg-accent-soft" onClick={() => pick('edl')}>
            EDL (.edl)
          </button>
        </div>
      )}
      <button
        className="flex items-center gap-1.5 rounded-md bg-accent px-3 py-1 text-[12px] font-medium text-white disabled:opacity-40"
        disabled={!exports.canExport}
        onClick={() => void exports.exportMp4()}
      >
        <Download size={13} /> {t('editor.exportMp4')}
      </button>
    </div>
  );
}

/** The line under the top bar while an export runs. */
export function ExportProgressLine({ exports }: { exports: Exports }) {
  const t = useT();
  const { exporting, preparing, progress, reframeProgress } = exports;
  if (!exporting || (!preparing && !progress)) return null;
  let text: string;
  let fraction: number;
  const finished = !preparing && progress?.stage === 'done';
  if (preparing) {
    text = reframeProgress
      ? t('editor.reframe.analyzing', { i: reframeProgress.done, n: reframeProgress.total })
      : t('editor.reframe.preparing');
    fraction = reframeProgress ? progressFraction(reframeProgress) : 0.05;
  } else {
    const [key, values] = exportStageText(progress!);
    text = t(key, values);
    fraction = progressFraction(progress!);
  }
  return (
    <div className="flex items-center gap-3 border-b border-hairline bg-panel px-4 py-1.5 text-[12px]" data-testid="export-progress">
      {finished ? <Check size={12} className="text-accent" /> : <Spinner size={12} />}
      <span className="text-muted">{text}</span>
      <div className="h-1 w-40 overflow-hidden rounded-full bg-hairline-strong">
        <div className="h-full bg-accent" style={{ width: `${Math.round(fraction * 100)}%` }} />
      </div>
    </div>
  );
}

/** Under the properties: the film button and the all-formats export. */
export function ExportFilmSection({ exports, duration }: { exports: Exports; duration: string }) {
  const t = useT();
  return (
    <div className="flex flex-col gap-3">
      <button
        className="flex items-center justify-center gap-1.5 rounded-md bg-accent px-3 py-1.5 text-[12.5px] font-medium text-white disabled:opacity-40"
        disabled={!exports.canExport}
        onClick={() => void exports.exportMp4()}
      >
        <Film size={13} /> {t('editor.exportFilm', { dur: duration })}
      </button>
      <div>
        <div className="text-[12px] font-semibold">{t('editor.reframe.formatsTitle')}</div>
        <div className="mb-2 text-[11.5px] text-muted">{t('editor.reframe.formatsHint')}</div>
        <button
          className="w-full rounded-md border border-border px-3 py-1 text-[12px] hover:bg-panel-2 disabled:opacity-40"
          disabled={!exports.canExport}
          onClick={() => void exports.exportAll()}
        >
          {t('editor.reframe.exportAll')}
        </button>
      </div>
    </div>
  );
}
