import { useEffect, useState } from 'react';
import type { Card } from '../../../lib/cards';
import { isDesktop } from '../../../lib/bridge';
import { formatDuration } from '../../../lib/format';
import { useT } from '../../../store/Store';
import type { Analysis } from '../../../lib/commands';
import { Section, Grey } from './parts';
import { useItemCommands } from '../../../store/commandHooks';

export const DEMO_ANALYSIS: Analysis = {
  tags: ['coastline', 'sunset', 'aerial view', 'golden hour'],
  colors: ['#e8a25c', '#3b5b7a', '#1d2733', '#c9d3dc'],
  description: 'A calm coastline at sunset, seen from above.',
};
export function AnalysisSections({ card }: { card: Card }) {
  const item = useItemCommands();
  const t = useT();
  const [state, setState] = useState<{ key: string; analysis: Analysis | null; loading: boolean }>({
    key: '',
    analysis: null,
    loading: false,
  });
  const key = card.id;

  useEffect(() => {
    if (!isDesktop) {
      setState({ key, analysis: DEMO_ANALYSIS, loading: false });
      return;
    }
    if (!card.thumb) {
      setState({ key, analysis: null, loading: false });
      return;
    }
    let live = true;
    setState({ key, analysis: null, loading: true });
    item
      .analyze(card.thumb, card.path ?? '')
      .then((a) => live && setState({ key, analysis: a, loading: false }))
      .catch(() => live && setState({ key, analysis: null, loading: false }));
    return () => {
      live = false;
    };
  }, [key, card.thumb, card.path, item]);

  const { analysis: a, loading } = state;
  if (!loading && !a) return null;
  const scenes = a?.scenes ?? [];
  return (
    <>
      <Section title={t('inspector.aiTags')}>
        {loading ? (
          <Grey w="70%" />
        ) : (
          <div className="flex flex-wrap gap-1">
            {(a?.tags ?? []).map((tag) => (
              <span key={tag} className="rounded-full border border-border px-2 py-px text-[11.5px] text-muted">
                {tag}
              </span>
            ))}
          </div>
        )}
      </Section>
      <Section title={t('inspector.dominant')}>
        {loading ? (
          <Grey w="50%" />
        ) : (
          <div className="flex gap-1.5">
            {(a?.colors ?? []).map((c) => (
              <span key={c} title={c.toUpperCase()} className="h-5 w-5 rounded-md border border-border" style={{ background: c }} />
            ))}
          </div>
        )}
      </Section>
      <Section title={t('inspector.description')}>
        {loading ? (
          <>
            <Grey w="90%" />
            <Grey w="60%" />
          </>
        ) : scenes.length > 1 ? (
          <ul className="space-y-1 text-[12px] text-muted">
            {scenes.map((s, i) => (
              <li key={i}>
                <span className="mr-1.5 font-mono text-faint">{formatDuration(s.t)}</span>
                {s.text}
              </li>
            ))}
          </ul>
        ) : (
          <p className="text-[12px] leading-relaxed text-muted">{a?.description}</p>
        )}
      </Section>
      {!loading && a?.onscreen && a.onscreen.length > 0 && (
        <Section title={t('inspector.onscreen')}>
          <ul className="space-y-1 text-[12px] text-muted">
            {a.onscreen.map((o, i) => (
              <li key={i}>
                {card.kind === 'clip' && typeof o.t === 'number' && (
                  <span className="mr-1.5 font-mono text-faint">{formatDuration(o.t)}</span>
                )}
                {o.text}
              </li>
            ))}
          </ul>
        </Section>
      )}
    </>
  );
}
