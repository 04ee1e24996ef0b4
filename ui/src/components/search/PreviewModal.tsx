import { useEffect, useRef, useState } from 'react';
import { X } from 'lucide-react';
import { useStore, useT } from '../../store/Store';
import { assetUrl } from '../../lib/bridge';
import { formatDuration } from '../../lib/format';
import { loopPoint, matchRange } from '../../lib/search';
import { usePlaybackProxy } from '../../lib/usePlaybackProxy';
import type { PreviewSubject } from '../../lib/types';
import { Spinner } from '../Spinner';

/** One file full-window; a found moment of a clip loops its matching range. */
export function PreviewModal() {
  const { preview, setPreview } = useStore((s) => ({ preview: s.preview, setPreview: s.setPreview }));
  useEffect(() => {
    if (!preview) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' || e.key === ' ') {
        e.preventDefault();
        e.stopPropagation();
        setPreview(null);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [preview, setPreview]);
  if (!preview) return null;
  return (
    <div
      className="fixed inset-0 z-50 flex flex-col items-center justify-center bg-black/85 p-8"
      data-testid="preview"
      onMouseDown={(e) => e.target === e.currentTarget && setPreview(null)}
    >
      <button className="absolute right-5 top-5 rounded-full bg-white/10 p-2 text-white hover:bg-white/20" aria-label="close" onClick={() => setPreview(null)}>
        <X size={18} />
      </button>
      {preview.kind === 'image' ? (
        <img src={assetUrl(preview.path)} alt={preview.name} className="max-h-[80vh] max-w-full rounded-lg object-contain" />
      ) : (
        <ClipPreview key={`${preview.path}|${preview.start ?? ''}`} subject={preview} />
      )}
      <Caption subject={preview} />
    </div>
  );
}

function Caption({ subject }: { subject: PreviewSubject }) {
  return (
    <div className="mt-3 max-w-[70vw] text-center">
      {subject.hint && <div className="line-clamp-2 italic text-white/85">“{subject.hint}”</div>}
      <div className="mt-1 text-[12px] text-white/60">{subject.name}</div>
    </div>
  );
}

function ClipPreview({ subject }: { subject: PreviewSubject }) {
  const t = useT();
  const video = useRef<HTMLVideoElement>(null);
  const proxy = usePlaybackProxy(subject.path);
  const hasRange = subject.start !== undefined && subject.end !== undefined;
  const [looping, setLooping] = useState(true);
  const [duration, setDuration] = useState<number | null>(null);
  const [time, setTime] = useState(0);
  const ownSeek = useRef(false);
  const range = hasRange ? matchRange(subject.start!, subject.end!, duration) : null;
  const loopsRange = !!range && looping;

  const seek = (to: number) => {
    const v = video.current;
    if (!v) return;
    ownSeek.current = true;
    v.currentTime = Math.max(0, to);
  };

  const onMeta = (e: React.SyntheticEvent<HTMLVideoElement>) => {
    proxy.onLoadedMetadata(e);
    const d = e.currentTarget.duration;
    if (!Number.isFinite(d)) return;
    setDuration(d);
    if (hasRange) seek(Math.min(matchRange(subject.start!, subject.end!, d).start, Math.max(0, d - 1)));
  };

  const onTime = () => {
    const v = video.current;
    if (!v) return;
    setTime(v.currentTime);
    if (loopsRange && v.currentTime >= loopPoint(range.end, duration)) seek(range.start);
  };

  const onSeeked = () => {
    const v = video.current;
    if (ownSeek.current) {
      ownSeek.current = false;
      return;
    }
    if (!v || !loopsRange) return;
    if (v.currentTime < range.start - 0.3 || v.currentTime > range.end + 0.3) setLooping(false);
  };

  const onEnded = () => {
    if (loopsRange) {
      seek(range.start);
      void video.current?.play().catch(() => {});
    }
  };

  const d = duration ?? 0;
  return (
    <div className="flex w-full max-w-[1100px] flex-col items-center">
      <div className="relative flex w-full justify-center">
        {proxy.failed ? (
          <div className="p-10 text-white/70">{t('preview.unplayable')}</div>
        ) : proxy.converting ? (
          <div className="flex items-center gap-2 p-10 text-white/80">
            <Spinner />
            {proxy.pct !== null ? t('preview.convertingPct', { pct: Math.round(proxy.pct) }) : t('preview.preparing')}
          </div>
        ) : (
          <video
            ref={video}
            data-testid="preview-video"
            src={proxy.src}
            controls
            autoPlay
            loop={!loopsRange}
            className="max-h-[72vh] max-w-full rounded-lg bg-black"
            onError={proxy.onError}
            onLoadedMetadata={onMeta}
            onTimeUpdate={onTime}
            onSeeked={onSeeked}
            onEnded={onEnded}
          />
        )}
      </div>
      {range && (
        <div className="mt-3 flex w-full max-w-[900px] items-center gap-3 text-[12px] text-white/80">
          <div
            className="relative h-2 flex-1 cursor-pointer rounded-full bg-white/15"
            data-testid="preview-bar"
            onClick={(e) => {
              if (!d) return;
              const r = e.currentTarget.getBoundingClientRect();
              seek(((e.clientX - r.left) / r.width) * d);
            }}
          >
            {d > 0 && (
              <>
                <div
                  className="absolute top-0 h-full rounded-full bg-accent/70"
                  style={{ left: `${(range.start / d) * 100}%`, width: `max(3px, ${((range.end - range.start) / d) * 100}%)` }}
                />
                <div className="absolute top-[-3px] h-3.5 w-0.5 bg-white" style={{ left: `${(time / d) * 100}%` }} />
              </>
            )}
          </div>
          <span className="tabular-nums">{formatDuration(time)}</span>
          <button className="rounded-md bg-white/10 px-2 py-1 hover:bg-white/20" onClick={() => seek(range.start)}>
            {t('preview.match', { from: formatDuration(range.start), to: formatDuration(range.end) })}
          </button>
          <button
            className="rounded-md bg-white/10 px-2 py-1 hover:bg-white/20"
            onClick={() => {
              if (!looping) seek(range.start);
              setLooping(!looping);
            }}
          >
            {looping ? t('preview.playWhole') : t('preview.loopMatch')}
          </button>
        </div>
      )}
    </div>
  );
}
