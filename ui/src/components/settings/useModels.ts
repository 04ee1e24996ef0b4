import { useCallback, useEffect, useState } from 'react';
import { useStoreActions, useT } from '../../store/Store';
import { useSettingsCommands } from '../../store/commandHooks';
import { errorText, listenEvent } from '../../lib/bridge';
import {
  applyDownloadEvent,
  BUILTIN_TIERS,
  isCancelled,
  type BenchResult,
  type DownloadEvent,
  type DownloadState,
  type ModelTier,
} from '../../lib/settingsModels';

/**
 * The machine measurement and the models: which are installed, the downloads
 * running and their progress. `onMeasured` gets each measurement's answer.
 */
export function useModels(onMeasured: (bench: BenchResult) => void) {
  const commands = useSettingsCommands();
  const { deps } = useStoreActions();
  const t = useT();
  const desktop = commands.desktop;
  const [bench, setBench] = useState<BenchResult | null>(null);
  const [benchState, setBenchState] = useState<'running' | 'done' | 'failed'>(desktop ? 'running' : 'failed');
  const [installed, setInstalled] = useState<string[]>([]);
  const [progress, setProgress] = useState<Record<string, DownloadState>>({});

  const readInstalled = useCallback(async () => {
    try {
      const ids = await commands.installedModels();
      setInstalled(Array.isArray(ids) ? ids : []);
    } catch {
      // the previous list stays
    }
  }, [commands]);

  const runBenchmark = useCallback(
    async (quiet: boolean) => {
      try {
        const b = await commands.benchmark();
        setBench(b);
        setBenchState('done');
        onMeasured(b);
      } catch (e) {
        if (quiet) return;
        console.error('benchmark failed', e);
        setBenchState('failed');
      }
    },
    [commands, onMeasured],
  );

  useEffect(() => {
    if (!desktop) return;
    void readInstalled();
    void runBenchmark(false);
    const stop = listenEvent<DownloadEvent>('model-download', (e) => {
      if (e && typeof e.id === 'string') setProgress((p) => applyDownloadEvent(p, e));
    });
    return () => void stop.then((s) => s()).catch(() => {});
  }, [desktop, readInstalled, runBenchmark]);

  const tiers: ModelTier[] = bench?.models && bench.models.length > 0 ? bench.models : BUILTIN_TIERS;

  const download = async (id: string) => {
    if (progress[id]) return;
    setProgress((p) => ({ ...p, [id]: { pct: 0, stage: 'downloading' } }));
    try {
      await commands.download(id);
      await readInstalled();
      if (tiers.some((m) => m.id === id)) void runBenchmark(true);
    } catch (e) {
      const text = errorText(e);
      if (!isCancelled(text)) await deps.showMessage(t('settings.downloadFailed', { e: text }));
    } finally {
      setProgress((p) => {
        const next = { ...p };
        delete next[id];
        return next;
      });
    }
  };

  const cancel = (id: string) => {
    commands.cancelDownload(id).catch(() => {});
  };

  return { desktop, bench, benchState, benchRunning: desktop && benchState === 'running', installed, progress, tiers, download, cancel };
}

export type Models = ReturnType<typeof useModels>;
