import { Check, X } from 'lucide-react';
import { useT } from '../../store/Store';
import { FEATURE_MODELS } from '../../lib/settingsModels';
import { cn } from '../../lib/cn';
import { Bar, Section } from './parts';
import type { Models } from './useModels';

/** A model's download state: installed, the download's progress with a cancel cross, or the download link. */
export function DownloadState({ id, mb, models }: { id: string; mb: number; models: Models }) {
  const t = useT();
  const { installed, progress, desktop } = models;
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
            models.cancel(id);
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
        void models.download(id);
      }}
    >
      {t('settings.download', { mb })}
    </button>
  );
  }

/** One card per search-model tier; choosing a card chooses the model. */
export function ModelTiersSection({ models, chosen, setChosen }: { models: Models; chosen: string; setChosen: (id: string) => void }) {
  const t = useT();
  const { tiers, progress, benchRunning } = models;
  const recommended = models.bench?.recommended_model;
  const recommendedTier = tiers.find((m) => m.id === recommended)?.tier;
  return (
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
                  {m.enabled ? <DownloadState id={m.id} mb={m.download_mb} models={models} /> : (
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
  );
}

/** The feature models (faces, speech, text in frames…), each with its download. */
export function AuxModelsSection({ models }: { models: Models }) {
  const t = useT();
  const { progress } = models;
  return (
    <Section title={t('settings.auxModels')}>
      <div className="grid grid-cols-2 gap-2" data-testid="aux-models">
        {FEATURE_MODELS.map(([id, mb]) => (
          <div key={id} className="rounded-xl border border-border bg-panel p-3" data-testid={`aux-${id}`}>
            <div className="flex items-center gap-2">
              <span className="flex-1 truncate text-[12.5px] font-medium">{t(`aux.${id}.name`)}</span>
              <DownloadState id={id} mb={mb} models={models} />
            </div>
            <div className="mt-1 text-[11.5px] text-muted">{t(`aux.${id}.desc`)}</div>
            {progress[id] && <Bar pct={progress[id].pct} />}
          </div>
        ))}
      </div>
      <p className="mt-2 text-[11.5px] text-faint">{t('settings.auxNote')}</p>
    </Section>
  );
}
