import { useCallback, useRef, useState } from 'react';
import { X } from 'lucide-react';
import { useStore, useStoreActions, useT } from '../../store/Store';
import { useSettingsCommands } from '../../store/commandHooks';
import { errorText } from '../../lib/bridge';
import { detectLanguage, LANGUAGES } from '../../lib/language';
import type { Settings } from '../../lib/types';
import { DEFAULT_MODEL, type BenchResult } from '../../lib/settingsModels';
import type { ShareStatus } from '../../lib/share';
import { cn } from '../../lib/cn';
import { ShareSettingsPanel } from '../share/ShareSettingsPanel';
import { useModels } from './useModels';
import { BenchSection } from './BenchSection';
import { AuxModelsSection, ModelTiersSection } from './ModelSections';
import { StorageSection } from './StorageSection';
import { LogsSection, UpdatesSection } from './UpdatesSection';
import { ChatSection, chatOf, type ChatFields } from './ChatSection';

/** The settings overlay; on first start it is the welcome view. */
export function SettingsPanel() {
  const stored = useStore((s) => s.settings);
  const { box, deps } = useStoreActions();
  const commands = useSettingsCommands();
  const t = useT();
  const desktop = commands.desktop;
  const [welcome] = useState(() => stored?.onboarded === false);
  const [chosen, setChosen] = useState<string>(() => (stored?.model_id as string | undefined) || DEFAULT_MODEL);
  const [chat, setChat] = useState<ChatFields>(() => chatOf(stored));
  const [saving, setSaving] = useState(false);
  const [storeBuild, setStoreBuild] = useState(false);
  const welcomeRef = useRef(welcome);
  // On first start the chosen model follows the first measurement's recommendation,
  // unless the user has chosen already; the measurement after a download changes nothing.
  const userChose = useRef(false);
  const measured = useRef(false);
  const onMeasured = useCallback((b: BenchResult) => {
    const first = !measured.current;
    measured.current = true;
    if (welcomeRef.current && first && !userChose.current && b?.recommended_model) setChosen(b.recommended_model);
  }, []);
  const choose = useCallback((id: string) => {
    userChose.current = true;
    setChosen(id);
  }, []);
  const models = useModels(onMeasured);
  const { installed, progress, benchRunning } = models;

  const save = async () => {
    const settings: Settings = {
      ...(stored ?? {}),
      onboarded: true,
      model_id: chosen,
      language: stored?.language ?? '',
      ...chat,
    };
    setSaving(true);
    try {
      await commands.save(settings);
      box.set({ settings, showSettings: false });
    } catch (e) {
      await deps.showMessage(t('settings.saveFailed', { e: errorText(e) }));
    } finally {
      setSaving(false);
    }
  };

  const chooseLanguage = (value: string) => {
    const settings: Settings = {
      ...(stored ?? {}),
      onboarded: stored?.onboarded ?? false,
      model_id: (stored?.model_id as string | undefined) ?? chosen,
      language: value,
      ...chat,
    };
    box.set({ lang: value || detectLanguage(navigator.language), settings });
    if (desktop) commands.save(settings).catch(() => {});
  };


  const chosenReady = installed.includes(chosen);
  const chosenDownloading = !!progress[chosen];
  const canSave = !saving && !benchRunning && !chosenDownloading && (!desktop || chosenReady);

  return (
    <div className="fixed inset-0 z-50 flex flex-col bg-bg" data-testid="settings">
      <header className={cn('drag-region flex h-[52px] shrink-0 items-center gap-3 border-b border-hairline px-5', /Mac/.test(navigator.userAgent) && 'pl-[80px]')}>
        <h2 className="flex-1 text-[15px] font-semibold">{welcome ? t('settings.welcome') : t('settings.title')}</h2>
        <select
          value={stored?.language ?? ''}
          onChange={(e) => chooseLanguage(e.target.value)}
          className="rounded-md border border-border bg-field px-2 py-1 text-[12px] text-text"
          aria-label="language"
        >
          <option value="">{t('settings.langAuto')}</option>
          {LANGUAGES.map((l) => (
            <option key={l.id} value={l.id}>
              {l.name}
            </option>
          ))}
        </select>
        {!welcome && (
          <button className="rounded-md p-1 text-muted hover:text-text" aria-label={t('common.cancel')} onClick={() => box.set({ showSettings: false })}>
            <X size={16} />
          </button>
        )}
      </header>

      <div className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto flex max-w-3xl flex-col gap-7 px-6 py-6">
          {welcome && <p className="text-[13.5px] text-muted">{t('settings.intro')}</p>}

          <BenchSection models={models} />

          <ModelTiersSection models={models} chosen={chosen} setChosen={choose} />

          <AuxModelsSection models={models} />

          <StorageSection />

          <ShareSettingsPanel onStatus={(s: ShareStatus) => setStoreBuild(!s.available)} />

          {desktop && !storeBuild && <UpdatesSection />}

          <LogsSection />

          <ChatSection chat={chat} setChat={setChat} />
        </div>
      </div>

      <footer className="flex h-14 shrink-0 items-center gap-3 border-t border-hairline px-6">
        <div className="flex-1 text-[12px]">
          {desktop && !chosenReady && !chosenDownloading && (
            <span className={welcome ? 'text-amber-400' : 'text-muted'} data-testid="needs-model">
              {welcome ? t('settings.startNeedsModel') : t('settings.needDownload')}
            </span>
          )}
        </div>
        {!welcome && (
          <button className="rounded-md px-3 py-1.5 text-[12.5px] text-muted hover:text-text" onClick={() => box.set({ showSettings: false })}>
            {t('common.cancel')}
          </button>
        )}
        <button
          className="rounded-md bg-accent px-4 py-1.5 text-[12.5px] font-medium text-white disabled:opacity-40"
          disabled={!canSave}
          onClick={() => void save()}
          data-testid="settings-save"
        >
          {welcome ? t('settings.getStarted') : t('common.save')}
        </button>
      </footer>
    </div>
  );
}

