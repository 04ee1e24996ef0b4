import { useState } from 'react';
import { useStoreActions, useT } from '../../store/Store';
import { useSettingsCommands } from '../../store/commandHooks';
import { askYesNo, errorText } from '../../lib/bridge';
import { Section } from './parts';

/** Checking for an update by hand, and installing it on request. */
export function UpdatesSection() {
  const t = useT();
  const commands = useSettingsCommands();
  const { deps } = useStoreActions();
  const [checking, setChecking] = useState(false);

  const checkUpdates = async () => {
    setChecking(true);
    try {
      const u = await commands.checkUpdate();
      if (!u) {
        await deps.showMessage(t('settings.upToDate'));
        return;
      }
      if (await askYesNo(`${t('update.available', { v: u.version })}\n\n${t('update.hint')}`)) await commands.installUpdate();
    } catch (e) {
      await deps.showMessage(t('update.failed', { e: errorText(e) }));
    } finally {
      setChecking(false);
    }
  };

  return (
      <Section title={t('settings.updates')}>
      <button
        className="rounded-md bg-panel-2 px-3 py-1 text-[12px] font-medium hover:bg-hairline-strong disabled:opacity-40"
        disabled={checking}
        onClick={() => void checkUpdates()}
      >
        {t('settings.checkUpdates')}
      </button>
    </Section>
  );
}

/** Where the logs are, and a button that opens their folder. */
export function LogsSection() {
  const t = useT();
  const commands = useSettingsCommands();
  const { deps } = useStoreActions();
  const desktop = commands.desktop;
  const openLogs = async () => {
    try {
      await commands.openLogs();
    } catch (e) {
      await deps.showMessage(errorText(e));
    }
  };
  return (
    <Section title={t('settings.logs')}>
      <p className="mb-2 text-[12px] text-muted">{t('settings.logsHint')}</p>
      <button
        className="rounded-md bg-panel-2 px-3 py-1 text-[12px] font-medium hover:bg-hairline-strong disabled:opacity-40"
        disabled={!desktop}
        onClick={() => void openLogs()}
      >
        {t('settings.openLogs')}
      </button>
    </Section>
  );
}
