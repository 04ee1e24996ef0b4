import { memo, useEffect, useRef, useState } from 'react';
import { Check, Image as ImageIcon, Mic, Type, Captions } from 'lucide-react';
import type { Card } from '../../lib/cards';
import { assetUrl, isDesktop } from '../../lib/bridge';
import { formatDuration, formatTimecode } from '../../lib/format';
import { cn } from '../../lib/cn';
import { useT } from '../../store/Store';
import { Placeholder } from '../Placeholder';
import type { Frame } from '../../lib/commands';
import { useItemCommands } from '../../store/commandHooks';


/** The frame whose time is nearest to the given one. */
export function nearestFrame(frames: Frame[], time: number): Frame | undefined {
  let best: Frame | undefined;
  for (const f of frames) if (!best || Math.abs(f.t - time) < Math.abs(best.t - time)) best = f;
  return best;
}

function hitWords(card: Card): { text: string; icon: 'speech' | 'onscreen' | 'caption' } | null {
  const h = card.hit;
  if (!h) return null;
  if (h.speech) return { text: `“${h.speech}”`, icon: 'speech' };
  if (h.onscreen) return { text: h.onscreen, icon: 'onscreen' };
  if (h.caption) return { text: h.caption, icon: 'caption' };
  return null;
}

export const MediaCard = memo(function MediaCard({
  card,
  selected,
  searching,
  onClick,
}: {
  card: Card;
  width: number;
  height: number;
  selected: boolean;
  searching: boolean;
  onClick: (card: Card, e: React.MouseEvent) => void;
}) {
  const t = useT();
  const itemCommands = useItemCommands();
  const [hover, setHover] = useState(false);
  const [fraction, setFraction] = useState(0.5);
  const [frames, setFrames] = useState<Frame[] | null>(null);
  const [imageFailed, setImageFailed] = useState(false);
  const asked = useRef(false);
  const videoRef = useRef<HTMLVideoElement>(null);
  const seekFrame = useRef(0);

  const clip = card.kind === 'clip';
  const live = isDesktop && !!card.path;
  const start = card.hit ? card.hit.start : 0;
  const duration = card.dur && card.dur > 0 ? card.dur : 1;

  const onEnter = () => {
    setHover(true);
    if (clip && live && card.path && !asked.current) {
      asked.current = true;
      itemCommands
        .frames(card.path)
        .then((f) => setFrames(Array.isArray(f) ? f : []))
        .catch(() => setFrames([]));
    }
  };

  const onMove = (e: React.MouseEvent<HTMLDivElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    setFraction(Math.min(1, Math.max(0, (e.clientX - r.left) / Math.max(1, r.width))));
  };

  // Without frames, a muted video follows the pointer, one seek per animation frame.
  const useVideo = clip && live && hover && frames !== null && frames.length === 0;
  useEffect(() => {
    if (!useVideo) return;
    if (seekFrame.current) return;
    seekFrame.current = requestAnimationFrame(() => {
      seekFrame.current = 0;
      const v = videoRef.current;
      if (!v) return;
      const d = card.dur && card.dur > 0 ? card.dur : v.duration;
      if (Number.isFinite(d)) v.currentTime = start + Math.min(0.999, fraction) * d;
    });
  }, [useVideo, fraction, card.dur, start]);

  let src: string | null = null;
  if (clip && hover && frames && frames.length > 0) {
    const f = nearestFrame(frames, start + fraction * duration);
    if (f) src = assetUrl(f.thumb);
  }
  if (!src && card.thumb && !imageFailed) src = assetUrl(card.thumb);
  if (!src && imageFailed && card.kind === 'image' && card.path) src = assetUrl(card.path);

  let transform = 'none';
  if (hover) {
    if (clip && (!card.path || !isDesktop)) transform = `scale(1.06) translateX(${(fraction - 0.5) * -14}px)`;
    else transform = 'scale(1.04)';
  }

  const words = searching && !hover ? hitWords(card) : null;
  const WordIcon = words?.icon === 'speech' ? Mic : words?.icon === 'onscreen' ? Type : Captions;

  return (
    <div
      data-testid="media-card"
      data-id={card.id}
      className={cn(
        'group relative h-full w-full cursor-pointer select-none overflow-hidden rounded-lg bg-panel transition-[transform,opacity,filter,box-shadow] duration-200',
        selected && 'ring-2 ring-accent shadow-[0_0_0_4px_rgba(41,151,255,0.25)]',
      )}
      style={{
        transform: card.dim ? 'scale(0.97)' : undefined,
        opacity: card.dim ? 0.28 : card.missing ? 0.8 : card.offline ? 0.75 : 1,
        filter: card.dim
          ? 'saturate(0.4)'
          : card.missing
            ? 'grayscale(0.4)'
            : card.offline
              ? 'grayscale(0.6)'
              : undefined,
      }}
      onMouseEnter={onEnter}
      onMouseLeave={() => setHover(false)}
      onMouseMove={onMove}
      // Shift-click selects cards, never the page's text between them.
      onMouseDown={(e) => e.shiftKey && e.preventDefault()}
      onClick={(e) => onClick(card, e)}
    >
      <div className="absolute inset-0 transition-transform duration-300 ease-out" style={{ transform }}>
        {src ? (
          <img
            src={src}
            alt=""
            draggable={false}
            className="h-full w-full object-cover"
            onError={() => setImageFailed(true)}
          />
        ) : (
          <Placeholder seed={String(card.item?.seed ?? card.id)} kind={card.kind} className="h-full w-full" />
        )}
      </div>
      {useVideo && card.path && (
        <video
          ref={videoRef}
          src={assetUrl(card.path)}
          muted
          preload="metadata"
          className="absolute inset-0 h-full w-full object-cover"
        />
      )}

      {hover && clip && (
        <>
          <div className="absolute inset-y-0 w-px bg-white/80" style={{ left: `${fraction * 100}%` }} />
          <div className="absolute bottom-1.5 left-1.5 rounded bg-black/60 px-1 font-mono text-[10px] text-white">
            {formatTimecode(duration * Math.min(0.999, fraction))}
          </div>
        </>
      )}

      <div className="absolute left-1.5 top-1.5 flex gap-1">
        {card.missing && (
          <span className="rounded bg-rose-500/90 px-1.5 py-px text-[10px] font-semibold text-white">{t('library.missing')}</span>
        )}
        {!card.missing && card.offline && (
          <span className="rounded bg-zinc-500/90 px-1.5 py-px text-[10px] font-semibold text-white">{t('library.offline')}</span>
        )}
        {searching && !card.dim && !card.missing && !card.offline && card.pct !== undefined && (
          <span className="rounded bg-black/60 px-1.5 py-px text-[10px] font-semibold text-white">{card.pct}%</span>
        )}
      </div>
      {selected && (
        <span className="absolute right-1.5 top-1.5 flex h-5 w-5 items-center justify-center rounded-full bg-accent text-white">
          <Check size={12} strokeWidth={3} />
        </span>
      )}

      {hover && (
        <div className="absolute inset-x-0 bottom-0 truncate bg-gradient-to-t from-black/80 to-transparent px-2 pb-1.5 pt-5 text-[11px] text-white">
          <span className={clip ? 'ml-16' : undefined}>{card.name}</span>
        </div>
      )}
      {words && (
        <div className="absolute inset-x-0 bottom-0 flex items-center gap-1 truncate bg-gradient-to-t from-black/80 to-transparent px-2 pb-1.5 pt-5 text-[11px] text-white">
          <WordIcon size={11} className="shrink-0" />
          <span className="truncate">{words.text}</span>
        </div>
      )}
      {!hover && (
        <div className="absolute bottom-1.5 right-1.5 rounded bg-black/60 px-1 text-[10px] text-white">
          {clip && card.dur != null && card.dur > 0 ? formatDuration(card.dur) : <ImageIcon size={11} />}
        </div>
      )}
    </div>
  );
});
