import { useEffect, useMemo, useRef, type PointerEvent as RPointerEvent } from 'react';
import { Magnet, Minus, Music, Plus, Redo2, Scissors, Type, Undo2, Volume2 } from 'lucide-react';
import { useStore, useT } from '../../store/Store';
import { assetUrl } from '../../lib/bridge';
import { formatDuration } from '../../lib/format';
import { cn } from '../../lib/cn';
import {
  moveAudio,
  moveSubtitle,
  packLanes,
  seekTime,
  trimAudio,
  trimClip,
  trimSubtitle,
  zoomBy,
  ZOOM_MAX,
  ZOOM_MIN,
} from '../../lib/editor/timeline';
import type { AudioTrack, Clip, Subtitle } from '../../lib/editor/project';
import { useEditor } from './useEditor';
import { useEditorToolsOf } from '../editor-tools/useEditorTools';
import { markerIndex, nearestBeatIndex } from '../../lib/tools/beats';
import { narrationBlocks, narrationCues, type NarratedScene, type TimedText as TimedPiece } from '../../lib/tools/narration';

const MAIN_H = 70;
const AUDIO_H = 30;
const SUB_H = 26;
const NARRATION_H = 30;
const CUE_H = 24;

/** Follows the pointer from a press until release; `move` gets the pixels moved and the pointer's event. */
function drag(e: RPointerEvent, move: (dx: number, ev: PointerEvent) => void, end?: () => void) {
  e.preventDefault();
  e.stopPropagation();
  const x0 = e.clientX;
  const onMove = (ev: PointerEvent) => move(ev.clientX - x0, ev);
  const onUp = () => {
    window.removeEventListener('pointermove', onMove);
    window.removeEventListener('pointerup', onUp);
    end?.();
  };
  window.addEventListener('pointermove', onMove);
  window.addEventListener('pointerup', onUp);
}

export function TimelinePanel() {
  const t = useT();
  const ed = useEditor();
  const { beat } = useEditorToolsOf();
  const scenes = useStore((s) => s.scenes) as NarratedScene[];
  const scroller = useRef<HTMLDivElement>(null);
  const { zoom } = ed;
  const blocks = useMemo(() => narrationBlocks(ed.laid, scenes), [ed.laid, scenes]);
  const cues = useMemo(() => narrationCues(ed.laid, scenes), [ed.laid, scenes]);
  const beatTimes = beat.grid?.beat_times ?? [];
  const marker = beatTimes.length > 0 ? beatTimes[markerIndex(beat.phase, beatTimes.length)] : null;

  const timeAt = (clientX: number) => {
    const el = scroller.current!;
    return (clientX - el.getBoundingClientRect().left + el.scrollLeft) / zoom;
  };
  const seek = (clientX: number) =>
    ed.setPlayhead(seekTime(timeAt(clientX), ed.span, { snapping: ed.snapping, zoom, clips: ed.clips, beats: ed.beats }));

  const audioLanes = useMemo(() => packLanes(ed.audios, (a) => a.offset, (a) => a.offset + a.dur), [ed.audios]);
  const subLanes = useMemo(() => packLanes(ed.subtitles, (s) => s.start, (s) => s.end), [ed.subtitles]);

  let maxEnd = ed.film;
  for (const a of ed.audios) maxEnd = Math.max(maxEnd, a.offset + a.dur);
  for (const s of ed.subtitles) maxEnd = Math.max(maxEnd, s.end);
  for (const n of [...blocks, ...cues]) maxEnd = Math.max(maxEnd, n.end);
  const contentW = (maxEnd > 0 ? maxEnd + 1.5 : 0) * zoom;
  const empty = ed.clips.length === 0 && ed.audios.length === 0 && ed.subtitles.length === 0 && blocks.length === 0;

  // A new clip scrolls the area to its end.
  const clipCount = useRef(ed.clips.length);
  useEffect(() => {
    if (ed.clips.length > clipCount.current && scroller.current) scroller.current.scrollLeft = ed.film * zoom;
    clipCount.current = ed.clips.length;
  }, [ed.clips.length, ed.film, zoom]);

  const reveal = (start: number) => {
    const el = scroller.current;
    if (!el) return;
    const x = start * zoom;
    if (x < el.scrollLeft + 40 || x > el.scrollLeft + el.clientWidth - 40) el.scrollLeft = x - el.clientWidth / 2;
  };

  const trimStart = (e: RPointerEvent, c: Clip & { start: number }, edge: 'left' | 'right') => {
    let pushed = false;
    const orig: Clip = { ...c };
    drag(e, (dx) => {
      if (!pushed) {
        ed.pushUndo();
        pushed = true;
      }
      const next = trimClip(orig, edge, dx / zoom, { clipStart: c.start, beats: ed.beats, snapping: ed.snapping, zoom });
      ed.setClips((list) => list.map((x) => (x.id === c.id ? { ...x, srcStart: next.srcStart, srcEnd: next.srcEnd, narrationDriven: false } : x)));
    });
  };

  const subDrag = (e: RPointerEvent, s: Subtitle, mode: 'move' | 'left' | 'right') => {
    const grab = timeAt(e.clientX) - s.start;
    drag(e, (_dx, ev) => {
      const time = timeAt(ev.clientX);
      const next = mode === 'move' ? moveSubtitle(s, time - grab) : trimSubtitle(s, mode, time);
      ed.setSubtitles((list) => list.map((x) => (x.id === s.id ? next : x)));
    });
  };

  const audioDrag = (e: RPointerEvent, a: AudioTrack, mode: 'move' | 'left' | 'right') => {
    const grab = timeAt(e.clientX) - a.offset;
    drag(e, (_dx, ev) => {
      const time = timeAt(ev.clientX);
      const next = mode === 'move' ? moveAudio(a, time - grab) : trimAudio(a, mode, time);
      ed.setAudios((list) => list.map((x) => (x.id === a.id ? next : x)));
    });
  };

  // The downbeat marker: dragged, the beat nearest to the pointer becomes the first downbeat.
  const markerDrag = (e: RPointerEvent) =>
    drag(e, (_dx, ev) => {
      const i = nearestBeatIndex(beatTimes, timeAt(ev.clientX));
      if (i >= 0) beat.setPhase(i);
    });

  const selectSub = (e: React.MouseEvent, id: string) => {
    e.stopPropagation();
    const cur = ed.selection?.kind === 'subs' ? ed.selection.ids : [];
    if (e.metaKey || e.ctrlKey || e.shiftKey) {
      const ids = cur.includes(id) ? cur.filter((x) => x !== id) : [...cur, id];
      ed.setSelection(ids.length ? { kind: 'subs', ids } : null);
    } else {
      ed.setSelection({ kind: 'subs', ids: [id] });
    }
  };

  const onlySub = ed.selection?.kind === 'subs' && ed.selection.ids.length === 1 ? ed.selection.ids[0] : null;
  const ticks = Math.ceil(Math.max(maxEnd + 1.5, (scroller.current?.clientWidth ?? 1200) / zoom));
  const tool = 'flex items-center gap-1 rounded px-1.5 py-1 text-[11.5px] text-muted hover:bg-panel-2 hover:text-text disabled:opacity-30';

  return (
    <div className="flex h-[230px] shrink-0 flex-col border-t border-hairline bg-win" data-testid="timeline">
      <div className="flex h-8 shrink-0 items-center gap-1 border-b border-hairline px-2">
        <button className={tool} title={t('editor.undo')} disabled={ed.history.undo.length === 0} onClick={ed.undo} data-testid="undo">
          <Undo2 size={13} />
        </button>
        <button className={tool} title={t('editor.redo')} disabled={ed.history.redo.length === 0} onClick={ed.redo} data-testid="redo">
          <Redo2 size={13} />
        </button>
        <button className={tool} onClick={ed.split} data-testid="split">
          <Scissors size={13} /> {t('editor.splitAt')}
        </button>
        <button className={cn(tool, ed.snapping && 'text-accent')} onClick={() => ed.setSnapping(!ed.snapping)}>
          <Magnet size={13} /> {t('editor.snap')}
        </button>
        <button
          className={tool}
          onClick={() => {
            const s = ed.addSubtitle();
            reveal(s.start);
          }}
        >
          <Type size={13} /> {t('editor.tool.text')}
        </button>
        <button className={tool} onClick={() => void ed.addAudio().then((a) => a && reveal(a.offset))}>
          <Music size={13} /> {t('editor.tool.audio')}
        </button>
        <div className="flex-1" />
        <span className="text-[11.5px] text-muted" data-testid="clips-and-dur">
          {t('editor.clipsAndDur', { n: ed.clips.length, dur: formatDuration(ed.film) })}
        </span>
        <button className={tool} disabled={zoom <= ZOOM_MIN} onClick={() => ed.setZoom(zoomBy(zoom, -1))} aria-label="zoom out">
          <Minus size={13} />
        </button>
        <div className="h-1 w-12 rounded bg-panel-2">
          <div className="h-1 rounded bg-accent" style={{ width: `${((zoom - ZOOM_MIN) / (ZOOM_MAX - ZOOM_MIN)) * 100}%` }} />
        </div>
        <button className={tool} disabled={zoom >= ZOOM_MAX} onClick={() => ed.setZoom(zoomBy(zoom, 1))} aria-label="zoom in">
          <Plus size={13} />
        </button>
      </div>
      <div ref={scroller} className="relative min-h-0 flex-1 overflow-auto" data-testid="timeline-scroll">
        <div className="relative" style={{ width: `max(100%, ${contentW}px)`, minHeight: '100%' }}>
          <div className="h-5 cursor-pointer border-b border-hairline" data-testid="ruler" onClick={(e) => seek(e.clientX)}>
            {Array.from({ length: ticks }, (_, i) => (
              <div key={i} className="absolute top-0 h-5 border-l border-hairline-strong pl-0.5 text-[9.5px] text-faint" style={{ left: i * zoom }}>
                {formatDuration(i)}
              </div>
            ))}
          </div>
          {empty ? (
            <div className="flex h-24 items-center justify-center text-[12px] text-faint">{t('editor.timelineEmpty')}</div>
          ) : (
            <>
              <Lane label={t('editor.mainTrack')} height={MAIN_H} onClear={(x) => (seek(x), ed.setSelection(null))}>
                {ed.laid.map((c) => {
                  const sel = ed.selection?.kind === 'clip' && ed.selection.id === c.id;
                  return (
                    <div
                      key={c.id}
                      data-testid="tl-clip"
                      className={cn('absolute top-1 bottom-1 overflow-hidden rounded border bg-panel-2', sel ? 'border-accent ring-1 ring-accent' : 'border-border')}
                      style={{ left: c.start * zoom, width: Math.max(8, c.dur * zoom - 1) }}
                      onClick={(e) => {
                        e.stopPropagation();
                        ed.setSelection({ kind: 'clip', id: c.id });
                      }}
                    >
                      <img src={assetUrl(c.thumb)} alt="" className="h-full w-full object-cover opacity-70" draggable={false} />
                      <span className="absolute bottom-0.5 left-1 truncate text-[10.5px] text-white drop-shadow">{c.label}</span>
                      {sel && (
                        <>
                          <div className="absolute inset-y-0 left-0 w-1.5 cursor-ew-resize bg-accent" data-testid="trim-left" onPointerDown={(e) => trimStart(e, c, 'left')} />
                          <div className="absolute inset-y-0 right-0 w-1.5 cursor-ew-resize bg-accent" data-testid="trim-right" onPointerDown={(e) => trimStart(e, c, 'right')} />
                        </>
                      )}
                    </div>
                  );
                })}
              </Lane>
              {audioLanes.map((lane, li) => (
                <Lane key={`a${li}`} label={li === 0 ? t('editor.tool.audio') : ''} height={AUDIO_H} onClear={(x) => (seek(x), ed.setSelection(null))}>
                  {lane.map((a) => {
                    const sel = ed.selection?.kind === 'audio' && ed.selection.id === a.id;
                    return (
                      <div
                        key={a.id}
                        data-testid="tl-audio"
                        className={cn(
                          'absolute top-1 bottom-1 flex cursor-grab items-center gap-1 overflow-hidden rounded px-1.5 text-[10.5px]',
                          a.kind === 'voice' ? 'bg-violet-500/40' : 'bg-emerald-500/35',
                          sel && 'ring-1 ring-white',
                        )}
                        style={{ left: a.offset * zoom, width: Math.max(8, a.dur * zoom) }}
                        onClick={(e) => e.stopPropagation()}
                        onPointerDown={(e) => {
                          ed.setSelection({ kind: 'audio', id: a.id });
                          if (sel) audioDrag(e, a, 'move');
                        }}
                      >
                        {a.kind === 'voice' ? <Volume2 size={11} /> : <Music size={11} />}
                        <span className="truncate">{a.label}</span>
                        {sel && (
                          <>
                            <div className="absolute inset-y-0 left-0 w-1.5 cursor-ew-resize bg-white/70" onPointerDown={(e) => audioDrag(e, a, 'left')} />
                            <div className="absolute inset-y-0 right-0 w-1.5 cursor-ew-resize bg-white/70" onPointerDown={(e) => audioDrag(e, a, 'right')} />
                          </>
                        )}
                      </div>
                    );
                  })}
                </Lane>
              ))}
              {blocks.length > 0 && (
                <Lane label={t('editor.narration')} height={NARRATION_H} onClear={(x) => (seek(x), ed.setSelection(null))}>
                  {blocks.map((b, i) => (
                    <TimedText key={i} piece={b} zoom={zoom} testId="tl-narration" className="top-1 bottom-1 flex items-center gap-1 bg-sky-500/35 text-[10.5px]">
                      <Volume2 size={11} />
                    </TimedText>
                  ))}
                </Lane>
              )}
              {subLanes.map((lane, li) => (
                <Lane key={`s${li}`} label={li === 0 ? t('editor.tool.text') : ''} height={SUB_H} onClear={(x) => (seek(x), ed.setSelection(null))}>
                  {lane.map((s) => {
                    const sel = ed.selection?.kind === 'subs' && ed.selection.ids.includes(s.id);
                    return (
                      <div
                        key={s.id}
                        data-testid="tl-sub"
                        className={cn('absolute top-0.5 bottom-0.5 cursor-grab overflow-hidden rounded bg-amber-400/30 px-1.5 text-[10.5px] leading-[22px]', sel && 'ring-1 ring-amber-300')}
                        style={{ left: s.start * zoom, width: Math.max(8, (s.end - s.start) * zoom) }}
                        onClick={(e) => selectSub(e, s.id)}
                        onPointerDown={(e) => onlySub === s.id && subDrag(e, s, 'move')}
                      >
                        <span className="truncate">{s.text}</span>
                        {onlySub === s.id && (
                          <>
                            <div className="absolute inset-y-0 left-0 w-1.5 cursor-ew-resize bg-amber-300/80" onPointerDown={(e) => subDrag(e, s, 'left')} />
                            <div className="absolute inset-y-0 right-0 w-1.5 cursor-ew-resize bg-amber-300/80" onPointerDown={(e) => subDrag(e, s, 'right')} />
                          </>
                        )}
                      </div>
                    );
                  })}
                </Lane>
              ))}
              {cues.length > 0 && (
                <Lane label="" height={CUE_H} onClear={(x) => (seek(x), ed.setSelection(null))}>
                  {cues.map((c, i) => (
                    <TimedText key={i} piece={c} zoom={zoom} testId="tl-cue" className="top-0.5 bottom-0.5 bg-sky-300/20 text-[10px] leading-[20px] text-muted" />
                  ))}
                </Lane>
              )}
            </>
          )}
          {beat.lines.map((b, i) => (
            <div
              key={i}
              data-testid="beat-line"
              data-grid={b.grid ? 'yes' : 'no'}
              className={cn('pointer-events-none absolute bottom-0 top-5 w-px', b.grid ? 'bg-sky-400/45' : 'bg-sky-400/15')}
              style={{ left: b.t * zoom }}
            />
          ))}
          {marker !== null && (
            <div
              className="absolute top-0 z-20 h-5 w-3 -translate-x-1/2 cursor-ew-resize"
              style={{ left: marker * zoom }}
              title={t('editor.beat.anchorTip')}
              data-testid="downbeat-marker"
              data-time={marker}
              onPointerDown={markerDrag}
            >
              <div className="mx-auto h-full w-0.5 bg-sky-300" />
              <div className="absolute left-0 top-0 h-2 w-3 rounded-sm bg-sky-300" />
            </div>
          )}
          <div className="pointer-events-none absolute bottom-0 top-0 w-px bg-rose-400" style={{ left: ed.playhead * zoom }} data-testid="playhead">
            <div className="absolute -left-1 top-0 h-2 w-2 rotate-45 bg-rose-400" />
          </div>
        </div>
      </div>
    </div>
  );
}

/** A read-only piece of narration on its lane, from its start to its end. */
function TimedText({ piece, zoom, testId, className, children }: { piece: TimedPiece; zoom: number; testId: string; className: string; children?: React.ReactNode }) {
  return (
    <div
      data-testid={testId}
      className={cn('absolute overflow-hidden rounded px-1.5', className)}
      style={{ left: piece.start * zoom, width: Math.max(8, (piece.end - piece.start) * zoom) }}
      title={piece.text}
    >
      {children}
      <span className="truncate">{piece.text}</span>
    </div>
  );
}

function Lane({ label, height, children, onClear }: { label: string; height: number; children: React.ReactNode; onClear: (clientX: number) => void }) {
  return (
    <div className="relative border-b border-hairline" style={{ height }} onClick={(e) => onClear(e.clientX)}>
      {label && (
        <span className="pointer-events-none sticky left-0 z-10 rounded-br bg-black/60 px-1 text-[9px] uppercase tracking-wide text-muted">{label}</span>
      )}
      {children}
    </div>
  );
}

