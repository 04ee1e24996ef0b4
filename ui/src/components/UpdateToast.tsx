import { useEffect, useState } from 'react';
import { X } from 'lucide-react';
import { useStore, useT } from '../store/Store';
import { errorText } from '../lib/bridge';
import type { UpdateInfo } from '../lib/commands';
import { useSettingsCommands } from '../store/commandHooks';


export const UPDATE_CHECK_DELAY_MS = 8000;

/** Asks once, a little after start, whether an update is available, and offers it. */
export function UpdateToast() {
  const store = useStore((s) => ({ deps: s.deps }));
  const t = useT();
  const { deps } = store;
  const commands = useSettingsCommands();
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [installing, setInstalling] = useState(false);

  useEffect(() => {
    if (!deps.desktop) return;
    const timer = setTimeout(() => {
      commands
        .checkUpdate()
        .then((u) => u && setUpdate(u))
        .catch(() => {});
    }, UPDATE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [deps, commands]);

  if (!update) return null;

  const install = async () => {
    setInstalling(true);
    try {
      await commands.installUpdate();
    } catch (e) {
      setInstalling(false);
      await deps.showMessage(t('update.failed', { e: errorText(e) }));
    }
  };

  return (
    <div className="fixed bottom-10 right-4 z-40 w-80 rounded-xl border border-border bg-panel-2 p-4 shadow-2xl" data-testid="update-toast">
      {!installing && (
        <button className="absolute right-2 top-2 text-faint hover:text-text" aria-label={t('update.later')} title={t('update.later')} onClick={() => setUpdate(null)}>
          <X size={14} />
        </button>
      )}
      <div className="font-semibold">{t('update.available', { v: update.version })}</div>
      <div className="mt-1 text-[12px] text-muted">{installing ? t('update.installing') : t('update.hint')}</div>
      <div className="mt-3 flex justify-end gap-2">
        {!installing && (
          <button className="rounded-md px-3 py-1 text-[12px] text-muted hover:text-text" onClick={() => setUpdate(null)}>
            {t('update.later')}
          </button>
        )}
        <button
          className="rounded-md bg-accent px-3 py-1 text-[12px] font-medium text-white disabled:opacity-50"
          disabled={installing}
          onClick={() => void install()}
        >
          {t('update.install')}
        </button>
      </div>
    </div>
  );
}
