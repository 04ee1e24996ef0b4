import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Pause, Play, SkipBack, SkipForward } from 'lucide-react';
import { useT } from '../../store/Store';
import { assetUrl } from '../../lib/bridge';
import { formatDuration } from '../../lib/format';
import { usePlaybackProxy } from '../../lib/usePlaybackProxy';
import { clipAt, subtitleAt } from '../../lib/editor/timeline';
import { useEditorToolsOf } from '../editor-tools/useEditorTools';
import { EraseOverlay } from '../editor-tools/Erase';
import { previewCenter } from '../editor-tools/Reframe';
import { reframeActive } from '../../lib/tools/reframe';
import { useEditor } from './useEditor';

const RATIOS = { '16:9': 16 / 9, '9:16': 9 / 16, '1:1': 1 } as const;

export function Viewer() {
  const t = useT();
  const ed = useEditor();
  const area = useRef<HTMLDivElement>(null);
  const [space, setSpace] = useState({ w: 640, h: 360 });
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const measure = () => setSpace({ w: el.clientWidth, h: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const ratio = RATIOS[ed.aspect];
  let h = Math.min(460, space.h - 8);
  let w = h * ratio;
  if (w > space.w - 16) {
    w = space.w - 16;
    h = w / ratio;
  }
  const boxH = h > 0 ? h : 240;
  const clip = clipAt(ed.laid, ed.playhead);
  const tools = useEditorToolsOf();
  const erasing = tools.erase.mode && tools.selectedClip ? tools.selectedClip : null;
  const sub = subtitleAt(ed.subtitles, ed.playhead);
  const style = sub?.style ?? ed.subStyle;

  // With no clip under the playhead, playing advances the playhead itself.
  useEffect(() => {
    if (!ed.playing || (clip && clip.kind === 'clip')) return;
    const id = window.setInterval(() => {
      const next = ed.playhead + 0.1;
      ed.setPlayhead(next >= ed.film ? 0 : next);
    }, 100);
    return () => window.clearInterval(id);
  }, [ed, clip]);

  const time = `${formatDuration(ed.playhead)} / ${formatDuration(ed.film)}`;
  return (
    <div className="flex min-w-0 flex-1 flex-col items-center">
      <div ref={area} className="flex min-h-0 w-full flex-1 items-center justify-center">
        <div
          className="relative overflow-hidden rounded-md bg-black"
          style={{ width: w, height: h }}
          data-testid="viewer"
          onClick={() => clip && ed.setPlaying(!ed.playing)}
        >
          {erasing ? (
            <EraseOverlay erase={tools.erase} thumb={erasing.thumb} />
          ) : clip?.kind === 'image' ? (
            <img src={assetUrl(clip.path)} alt="" className="h-full w-full object-contain" />
          ) : clip ? (
            <ClipVideo key={clip.path} />
          ) : (
            <div className="flex h-full items-center justify-center p-4 text-center text-[12px] text-faint">{t('editor.emptyTimeline')}</div>
          )}
          {sub && (
            <div
              className="pointer-events-none absolute left-[4%] right-[4%] flex justify-center"
              style={{ [style.position === 'top' ? 'top' : 'bottom']: Math.round(boxH * 0.045) }}
              data-testid="viewer-subtitle"
            >
              <span
                className="rounded bg-black/55 px-2 text-center"
                style={{ fontSize: Math.max(9, Math.round((boxH * style.size) / 1080)), color: style.color, lineHeight: 1.2 }}
              >
                {sub.text}
              </span>
            </div>
          )}
          <div className="pointer-events-none absolute right-2 top-2 rounded bg-black/50 px-1.5 text-[10.5px] tabular-nums text-white/90">{time}</div>
        </div>
      </div>
      <div className="flex h-10 items-center gap-3 text-muted">
        <button title="start" onClick={() => ed.setPlayhead(0)}>
          <SkipBack size={15} />
        </button>
        <button className="rounded-full bg-panel-2 p-1.5 text-text" data-testid="play" onClick={() => ed.setPlaying(!ed.playing)}>
          {ed.playing ? <Pause size={15} /> : <Play size={15} />}
        </button>
        <button title="end" onClick={() => ed.setPlayhead(ed.film)}>
          <SkipForward size={15} />
        </button>
        <span className="text-[11.5px] tabular-nums" data-testid="viewer-time">
          {time}
        </span>
      </div>
    </div>
  );
}

function ClipVideo() {
  const t = useT();
  const ed = useEditor();
  const clip = clipAt(ed.laid, ed.playhead)!;
  const proxy = usePlaybackProxy(clip.path);
  // A reframed aspect fills the box, centred where the crop follows the subject.
  const tools = useEditorToolsOf();
  const entry = tools.reframe.entries[clip.id];
  const framing = reframeActive(ed.aspect) ? previewCenter(entry, ed.playhead - clip.start) : null;
  const badge = !reframeActive(ed.aspect)
    ? null
    : entry?.computing
      ? t('editor.reframe.computing')
      : entry?.source === 'center'
        ? t('editor.reframe.centerBadge')
        : entry?.source === 'auto'
          ? t('editor.reframe.autoBadge')
          : null;
  const video = useRef<HTMLVideoElement>(null);

  // Seek when the playhead moved for any reason but the video's own progress.
  useEffect(() => {
    const v = video.current;
    if (!v || ed.byVideo.current) return;
    const target = Math.max(0, ed.playhead - clip.start + clip.srcStart);
    if (Math.abs(v.currentTime - target) > 0.25) v.currentTime = target;
  }, [ed.playhead, clip.start, clip.srcStart, ed.byVideo]);

  useEffect(() => {
    const v = video.current;
    if (!v) return;
    if (ed.playing) void v.play().catch(() => {});
    else v.pause();
  }, [ed.playing, proxy.src]);

  const onTime = () => {
    const v = video.current;
    if (!v || !ed.playing) return;
    const at = clip.start + (v.currentTime - clip.srcStart);
    const end = clip.start + clip.dur;
    if (end - at <= 0.03) {
      ed.setPlayhead(end);
      if (Math.abs(ed.film - end) <= 0.01) ed.setPlaying(false);
    } else {
      ed.setPlayhead(at, true);
    }
  };

  if (proxy.failed) {
    return (
      <>
        <img src={assetUrl(clip.thumb)} alt="" className="h-full w-full object-contain opacity-60" />
        <div className="absolute bottom-2 left-0 right-0 text-center text-[11px] text-white/80">{t('preview.unplayable')}</div>
      </>
    );
  }
  return (
    <>
      <video
        ref={video}
        src={proxy.converting ? undefined : proxy.src}
        poster={assetUrl(clip.thumb)}
        className="h-full w-full"
        style={framing ? { objectFit: 'cover', objectPosition: `${(framing.cx * 100).toFixed(2)}% ${(framing.cy * 100).toFixed(2)}%` } : { objectFit: 'contain' }}
        muted={false}
        onError={proxy.onError}
        onLoadedMetadata={proxy.onLoadedMetadata}
        onTimeUpdate={onTime}
      />
      {badge && (
        <div className="absolute left-2 top-2 rounded bg-black/60 px-1.5 py-0.5 text-[10.5px] font-semibold text-white" data-testid="reframe-badge">
          {badge}
        </div>
      )}
      {proxy.converting && (
        <div className="absolute bottom-2 left-0 right-0 text-center text-[11px] text-white/80">
          {proxy.pct !== null ? t('preview.convertingPct', { pct: Math.round(proxy.pct) }) : t('preview.preparing')}
        </div>
      )}
    </>
  );
}
