import { useCallback, useEffect, useState } from 'react';
import { useStoreActions, useT } from '../../store/Store';
import { useSettingsCommands } from '../../store/commandHooks';
import { askYesNo, errorText } from '../../lib/bridge';
import type { CacheInfo } from '../../lib/commands';
import { Section } from './parts';

/** The cache's size by kind, and clearing it (which empties the library). */
export function StorageSection() {
  const t = useT();
  const commands = useSettingsCommands();
  const { box, deps } = useStoreActions();
  const desktop = commands.desktop;
  const [cache, setCache] = useState<CacheInfo | null>(null);
  const [clearing, setClearing] = useState(false);

  const readCache = useCallback(async () => {
    try {
      setCache(await commands.cacheInfo());
    } catch {
      // nothing is shown
    }
  }, [commands]);

  useEffect(() => {
    if (desktop) void readCache();
  }, [desktop, readCache]);

  const clearCache = async () => {
    if (!(await askYesNo(t('settings.clearConfirm')))) return;
    setClearing(true);
    try {
      const mb = await commands.clearCache();
      box.set({ sources: [], items: [], indexed: null, folderFilter: null });
      void readCache();
      await deps.showMessage(t('settings.cleared', { n: mb }));
    } catch (e) {
      await deps.showMessage(t('settings.clearFailed', { e: errorText(e) }));
    } finally {
      setClearing(false);
    }
  };

  return (
    <Section title={t('settings.storage')}>
      <div className="rounded-xl border border-border bg-panel p-4 text-[12px]">
        <div data-testid="cache-usage">
          {t('settings.cacheUsage')}{' '}
          {cache
            ? `${cache.total_mb} MB · ${t('settings.cacheBreakdown', { t: cache.thumbs_mb, f: cache.frames_mb, i: cache.index_mb })}`
            : t('settings.cacheChecking')}
        </div>
        <p className="mt-1 text-faint">{t('settings.assocNote')}</p>
        <button
          className="mt-3 rounded-md border border-rose-500/40 px-3 py-1 text-rose-300 hover:bg-rose-500/10 disabled:opacity-40"
          disabled={clearing || !desktop}
          onClick={() => void clearCache()}
        >
          {t('settings.clearCache')}
        </button>
      </div>
    </Section>
  );
}
