import { useCallback, useEffect, useRef, useState } from 'react';
import { Check, X } from 'lucide-react';
import { useStore, useT } from '../../store/Store';
import { askYesNo, errorText, listenEvent } from '../../lib/bridge';
import { detectLanguage, LANGUAGES } from '../../lib/language';
import type { Settings } from '../../lib/types';
import {
  applyDownloadEvent,
  BUILTIN_TIERS,
  DEFAULT_MODEL,
  FEATURE_MODELS,
  isCancelled,
  type BenchResult,
  type DownloadEvent,
  type DownloadState,
  type ModelTier,
} from '../../lib/settingsModels';
import type { ShareStatus } from '../../lib/share';
import { cn } from '../../lib/cn';
import { Spinner } from '../Spinner';
import { ShareSettingsPanel } from '../share/ShareSettingsPanel';
import type { CacheInfo } from '../../lib/commands';


/** The chat fields kept with the settings, empty when absent. */
interface ChatFields {
  chat_mode: string;
  chat_base_url: string;
  chat_api_key: string;
  chat_model: string;
}

function chatOf(s: Settings | null): ChatFields {
  const v = (k: string) => (typeof s?.[k] === 'string' ? (s[k] as string) : '');
  return { chat_mode: v('chat_mode'), chat_base_url: v('chat_base_url'), chat_api_key: v('chat_api_key'), chat_model: v('chat_model') };
}

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section>
      <h3 className="mb-2 text-[13px] font-semibold">{title}</h3>
      {children}
    </section>
  );
}

function Bar({ pct }: { pct: number }) {
  return (
    <div className="mt-2 h-1 overflow-hidden rounded-full bg-hairline-strong">
      <div className="h-full bg-accent" style={{ width: `${pct}%` }} />
    </div>
  );
}

/** The settings overlay; on first start it is the welcome view. */
export function SettingsPanel() {
  const store = useStore((s) => ({ box: s.box, deps: s.deps, settings: s.settings }));
  const t = useT();
  const { deps, box } = store;
  const desktop = deps.desktop;
  const stored = store.settings;
  const [welcome] = useState(() => stored?.onboarded === false);
  const [chosen, setChosen] = useState<string>(() => (stored?.model_id as string | undefined) || DEFAULT_MODEL);
  const [chat, setChat] = useState<ChatFields>(() => chatOf(stored));
  const [bench, setBench] = useState<BenchResult | null>(null);
  const [benchState, setBenchState] = useState<'running' | 'done' | 'failed'>(desktop ? 'running' : 'failed');
  const [installed, setInstalled] = useState<string[]>([]);
  const [progress, setProgress] = useState<Record<string, DownloadState>>({});
  const [cache, setCache] = useState<CacheInfo | null>(null);
  const [clearing, setClearing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [checking, setChecking] = useState(false);
  const [storeBuild, setStoreBuild] = useState(false);
  const welcomeRef = useRef(welcome);

  const readInstalled = useCallback(async () => {
    try {
      const ids = await deps.invoke('installed_models');
      setInstalled(Array.isArray(ids) ? ids : []);
    } catch {
      // the previous list stays
    }
  }, [deps]);

  const readCache = useCallback(async () => {
    try {
      setCache(await deps.invoke('cache_info'));
    } catch {
      // nothing is shown
    }
  }, [deps]);

  const runBenchmark = useCallback(
    async (quiet: boolean) => {
      try {
        const b = await deps.invoke('benchmark_machine');
        setBench(b);
        setBenchState('done');
        if (welcomeRef.current && b?.recommended_model) setChosen(b.recommended_model);
      } catch (e) {
        if (quiet) return;
        console.error('benchmark failed', e);
        setBenchState('failed');
      }
    },
    [deps],
  );

  useEffect(() => {
    if (!desktop) return;
    void readCache();
    void readInstalled();
    void runBenchmark(false);
    const stop = listenEvent<DownloadEvent>('model-download', (e) => {
      if (e && typeof e.id === 'string') setProgress((p) => applyDownloadEvent(p, e));
    });
    return () => void stop.then((s) => s()).catch(() => {});
  }, [desktop, readCache, readInstalled, runBenchmark]);

  const tiers: ModelTier[] = bench?.models && bench.models.length > 0 ? bench.models : BUILTIN_TIERS;
  const isTier = (id: string) => tiers.some((m) => m.id === id);
  const benchRunning = desktop && benchState === 'running';

  const download = async (id: string) => {
    if (progress[id]) return;
    setProgress((p) => ({ ...p, [id]: { pct: 0, stage: 'downloading' } }));
    try {
      await deps.invoke('download_model', { id });
      await readInstalled();
      if (isTier(id)) void runBenchmark(true);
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
    deps.invoke('cancel_download', { id }).catch(() => {});
  };

  const clearCache = async () => {
    if (!(await askYesNo(t('settings.clearConfirm')))) return;
    setClearing(true);
    try {
      const mb = await deps.invoke('clear_cache');
      box.set({ sources: [], items: [], indexed: null, folderFilter: null });
      void readCache();
      await deps.showMessage(t('settings.cleared', { n: mb }));
    } catch (e) {
      await deps.showMessage(t('settings.clearFailed', { e: errorText(e) }));
    } finally {
      setClearing(false);
    }
  };

  const checkUpdates = async () => {
    setChecking(true);
    try {
      const u = await deps.invoke('check_update');
      if (!u) {
        await deps.showMessage(t('settings.upToDate'));
        return;
      }
      if (await askYesNo(`${t('update.available', { v: u.version })}\n\n${t('update.hint')}`)) await deps.invoke('install_update');
    } catch (e) {
      await deps.showMessage(t('update.failed', { e: errorText(e) }));
    } finally {
      setChecking(false);
    }
  };

  const openLogs = async () => {
    try {
      await deps.invoke('open_log_dir');
    } catch (e) {
      await deps.showMessage(errorText(e));
    }
  };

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
      await deps.invoke('save_settings', { settings });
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
    if (desktop) deps.invoke('save_settings', { settings }).catch(() => {});
  };

  const downloadState = (id: string, mb: number) => {
    if (installed.includes(id))
      return (
        <span className="flex items-center gap-1 text-[11.5px] text-emerald-400">
          <Check size={12} /> {t('settings.installed')}
        </span>
      );
    const p = progress[id];
    if (p)
      return (
        <span className="flex items-center gap-1.5 text-[11.5px] text-accent" data-testid={`downloading-${id}`}>
          {t('settings.downloadingPct', { n: p.pct })}
          <button
            aria-label={t('common.cancel')}
            title={t('common.cancel')}
            className="text-faint hover:text-text"
            onClick={(e) => {
              e.stopPropagation();
              cancel(id);
            }}
          >
            <X size={12} />
          </button>
        </span>
      );
    return (
      <button
        className="text-[11.5px] text-accent hover:underline disabled:opacity-40"
        disabled={!desktop}
        data-testid={`download-${id}`}
        onClick={(e) => {
          e.stopPropagation();
          void download(id);
        }}
      >
        {t('settings.download', { mb })}
      </button>
    );
  };

  const recommended = bench?.recommended_model;
  const recommendedTier = tiers.find((m) => m.id === recommended)?.tier;
  const chosenReady = installed.includes(chosen);
  const chosenDownloading = !!progress[chosen];
  const canSave = !saving && !benchRunning && !chosenDownloading && (!desktop || chosenReady);
  const field = 'w-full rounded-md border border-border bg-field px-2 py-1.5 text-[12.5px] text-text outline-none focus:border-accent';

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

          <Section title={t('settings.benchmark')}>
            <div className="rounded-xl border border-border bg-panel p-4" data-testid="bench">
              {benchRunning ? (
                <div className="flex items-center gap-2 text-muted">
                  <Spinner /> {t('settings.benchmarking')}
                </div>
              ) : benchState === 'failed' || !bench ? (
                <div className="text-muted">{t('settings.previewMode')}</div>
              ) : (
                <div className="grid grid-cols-4 gap-3">
                  <div>
                    <div className="text-[11px] text-faint">{t('settings.processor')}</div>
                    <div className="truncate font-medium">{bench.cpu}</div>
                    <div className="text-[11px] text-muted">{t('settings.threads', { n: bench.cores ?? 0 })}</div>
                  </div>
                  <div>
                    <div className="text-[11px] text-faint">{t('settings.memory')}</div>
                    <div className="font-medium">{bench.ram_gb} GB</div>
                  </div>
                  <div>
                    <div className="text-[11px] text-faint">{t('settings.effCompute')}</div>
                    <div className="font-medium">{bench.eff_tflops} TFLOP/s</div>
                    <div className="text-[11px] text-muted">
                      {t('settings.perFrame', { n: bench.frame_ms ?? 0 })}
                      {bench.device ? ` · ${t(bench.device === 'gpu' ? 'settings.device.gpu' : 'settings.device.cpu')}` : ''}
                    </div>
                  </div>
                  <div>
                    <div className="text-[11px] text-faint">{t('settings.computeTier')}</div>
                    <div className="font-semibold text-accent">{bench.machine_tier}</div>
                  </div>
                </div>
              )}
            </div>
          </Section>

          <Section title={t('settings.chooseModel')}>
            {recommendedTier && (
              <div className="-mt-1 mb-2 text-[12px] text-muted">
                {t('settings.recommendedFor')} <span className="text-accent">{recommendedTier}</span>
              </div>
            )}
            {benchRunning ? (
              <div className="text-muted">{t('settings.waitBench')}</div>
            ) : (
              <div className="flex flex-col gap-2" data-testid="tiers">
                {tiers.map((m) => (
                  <div
                    key={m.id}
                    role="radio"
                    aria-checked={chosen === m.id}
                    aria-disabled={!m.enabled}
                    data-testid={`tier-${m.id}`}
                    onClick={() => m.enabled && setChosen(m.id)}
                    className={cn(
                      'flex items-start gap-3 rounded-xl border p-3',
                      chosen === m.id ? 'border-accent bg-accent-soft' : 'border-border bg-panel',
                      m.enabled ? 'cursor-pointer' : 'cursor-not-allowed opacity-50',
                    )}
                  >
                    <span className={cn('mt-0.5 h-3.5 w-3.5 shrink-0 rounded-full border-2', chosen === m.id ? 'border-accent bg-accent' : 'border-faint')} />
                    <div className="min-w-0 flex-1">
                      <div className="flex items-center gap-2">
                        <span className="text-[12px] font-semibold tracking-wider">{m.tier.toUpperCase()}</span>
                        {m.id === recommended && (
                          <span className="rounded-full bg-accent-soft px-1.5 text-[10.5px] text-accent">{t('settings.recommended')}</span>
                        )}
                        {m.enabled ? downloadState(m.id, m.download_mb) : (
                          <span className="text-[11.5px] text-faint">{m.available ? t('settings.locked') : t('settings.comingLater')}</span>
                        )}
                      </div>
                      <div className="mt-0.5 text-[11.5px] text-muted">
                        {t('settings.params', { n: m.params_m })} · {m.dim}d · {t(`tier.${m.id}.quality`)}
                        {m.map > 0 && ` · mAP ${m.map.toFixed(3)} · top1 ${m.top1.toFixed(3)}`}
                      </div>
                      {progress[m.id] && <Bar pct={progress[m.id].pct} />}
                    </div>
                    {m.enabled && m.est_fps > 0 && (
                      <div className="text-right text-[11px] text-muted">
                        <div>{t('settings.fps', { n: m.est_fps })}</div>
                        <div>{t('settings.indexPerHour', { n: m.est_min_per_hour })}</div>
                      </div>
                    )}
                  </div>
                ))}
                <p className="text-[11.5px] text-faint">{t('settings.speedNote')}</p>
              </div>
            )}
          </Section>

          <Section title={t('settings.auxModels')}>
            <div className="grid grid-cols-2 gap-2" data-testid="aux-models">
              {FEATURE_MODELS.map(([id, mb]) => (
                <div key={id} className="rounded-xl border border-border bg-panel p-3" data-testid={`aux-${id}`}>
                  <div className="flex items-center gap-2">
                    <span className="flex-1 truncate text-[12.5px] font-medium">{t(`aux.${id}.name`)}</span>
                    {downloadState(id, mb)}
                  </div>
                  <div className="mt-1 text-[11.5px] text-muted">{t(`aux.${id}.desc`)}</div>
                  {progress[id] && <Bar pct={progress[id].pct} />}
                </div>
              ))}
            </div>
            <p className="mt-2 text-[11.5px] text-faint">{t('settings.auxNote')}</p>
          </Section>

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

          <ShareSettingsPanel onStatus={(s: ShareStatus) => setStoreBuild(!s.available)} />

          {desktop && !storeBuild && (
            <Section title={t('settings.updates')}>
              <button
                className="rounded-md bg-panel-2 px-3 py-1 text-[12px] font-medium hover:bg-hairline-strong disabled:opacity-40"
                disabled={checking}
                onClick={() => void checkUpdates()}
              >
                {t('settings.checkUpdates')}
              </button>
            </Section>
          )}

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

          <Section title={t('settings.searchModel')}>
            <p className="mb-2 text-[12px] text-muted">{t('settings.searchModelHint')}</p>
            <label className="flex items-center gap-3 text-[12px]">
              <span className="w-32 text-faint">{t('settings.chatMode')}</span>
              <select
                value={chat.chat_mode}
                onChange={(e) => setChat({ ...chat, chat_mode: e.target.value })}
                className="rounded-md border border-border bg-field px-2 py-1 text-text"
                data-testid="chat-mode"
              >
                <option value="">{t('settings.chatOff')}</option>
                <option value="openai">{t('settings.chatOpenai')}</option>
              </select>
            </label>
            {chat.chat_mode === 'openai' && (
              <div className="mt-2 flex flex-col gap-2">
                <input className={field} placeholder="https://api.openai.com/v1" value={chat.chat_base_url} onChange={(e) => setChat({ ...chat, chat_base_url: e.target.value })} aria-label="chat_base_url" />
                <input className={field} placeholder="gpt-4o-mini" value={chat.chat_model} onChange={(e) => setChat({ ...chat, chat_model: e.target.value })} aria-label="chat_model" />
                <input
                  className={field}
                  type="password"
                  autoComplete="off"
                  placeholder={t('settings.chatApiKey')}
                  value={chat.chat_api_key}
                  onChange={(e) => setChat({ ...chat, chat_api_key: e.target.value })}
                  aria-label="chat_api_key"
                />
              </div>
            )}
          </Section>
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

