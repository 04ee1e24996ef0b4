import { useT } from '../../store/Store';
import { Spinner } from '../Spinner';
import { Section } from './parts';
import type { Models } from './useModels';

/** The machine measurement: processor, memory, compute and the tier it makes the machine. */
export function BenchSection({ models }: { models: Models }) {
  const t = useT();
  const { bench, benchState, benchRunning } = models;
  return (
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
  );
}
