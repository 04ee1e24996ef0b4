import { Music, Volume2 } from 'lucide-react';
import { useT } from '../../store/Store';
import { assetUrl } from '../../lib/bridge';
import { formatDuration } from '../../lib/format';
import { cn } from '../../lib/cn';
import type { SubStyle } from '../../lib/editor/project';
import { useEditor } from './useEditor';
import { useStore } from '../../store/Store';
import { reframeActive } from '../../lib/tools/reframe';
import { nextId } from '../../lib/editor/project';
import type { NarratedScene } from '../../lib/tools/narration';
import { useEditorToolsOf } from '../editor-tools/useEditorTools';
import { ExportFilmSection } from '../editor-tools/Exports';
import { EraseSection } from '../editor-tools/Erase';
import { ReframeSection } from '../editor-tools/Reframe';
import { BeatSyncPanel } from '../editor-tools/Beats';
import { NarrationSection, SubToSpeechButton, TranscribeButton } from '../editor-tools/Voices';

export const SUB_SIZES: [string, number][] = [
  ['S', 48],
  ['M', 64],
  ['L', 84],
];
export const SUB_COLORS = ['#FFFFFF', '#FFD54A', '#4ADE80', '#60A5FA', '#F87171', '#111111'];

const btn = 'rounded-md bg-panel-2 px-2.5 py-1.5 text-[12px] hover:bg-hairline-strong';
const label = 'mb-1 mt-3 text-[11px] font-semibold uppercase tracking-wide text-faint';

export function PropertiesPanel() {
  const t = useT();
  const ed = useEditor();
  const tools = useEditorToolsOf();
  const store = useStore((s) => ({ scenes: s.scenes }));
  const sel = ed.selection;
  const clip = sel?.kind === 'clip' ? ed.laid.find((c) => c.id === sel.id) : undefined;
  const subs = sel?.kind === 'subs' ? ed.subtitles.filter((s) => sel.ids.includes(s.id)) : [];
  const audio = sel?.kind === 'audio' ? ed.audios.find((a) => a.id === sel.id) : undefined;

  let title: string;
  let body: React.ReactNode;
  if (clip) {
    title = t('editor.clipProps');
    body = (
      <>
        <img src={assetUrl(clip.thumb)} alt="" className="aspect-video w-full rounded object-cover" />
        <div className="mt-2 truncate text-[12.5px] font-medium">{clip.label}</div>
        <div className="mt-2 grid grid-cols-2 gap-1 text-[12px]">
          <span className="text-muted">{t('editor.duration')}</span>
          <span data-testid="clip-duration">{clip.dur.toFixed(1)}s</span>
          <span className="text-muted">{t('editor.sourceIn')}</span>
          <span>{formatDuration(clip.srcStart)}</span>
        </div>
        <div className="mt-2 text-[11.5px] text-faint">{t('editor.trimHint')}</div>
        <button className={cn(btn, 'mt-3 w-full text-rose-300')} onClick={() => ed.removeClip(clip.id)}>
          {t('editor.removeClip')}
        </button>
        {reframeActive(ed.aspect) && (
          <div className="mt-4">
            <ReframeSection clip={clip} aspect={ed.aspect} reframe={tools.reframe} />
          </div>
        )}
        <div className="mt-4">
          <EraseSection
            erase={tools.erase}
            clip={clip}
            onEnter={() => ed.setPlayhead(clip.start + 0.01)}
            onReplaced={(c) => {
              ed.pushUndo();
              ed.setClips((list) => list.map((x) => (x.id === c.id ? { ...x, path: c.path, srcStart: c.srcStart, srcEnd: c.srcEnd } : x)));
            }}
          />
        </div>
      </>
    );
  } else if (subs.length > 0) {
    title = t('editor.text.props');
    const eff = (s: (typeof subs)[number]): SubStyle => s.style ?? ed.subStyle;
    const all = (f: (st: SubStyle) => boolean) => subs.every((s) => f(eff(s)));
    const restyle = (patch: Partial<SubStyle>) =>
      ed.setSubtitles((list) => list.map((s) => (sel?.kind === 'subs' && sel.ids.includes(s.id) ? { ...s, style: { ...eff(s), ...patch } } : s)));
    const one = subs.length === 1 ? subs[0] : null;
    body = (
      <>
        {one ? (
          <>
            <div className={label}>{t('editor.text.content')}</div>
            <textarea
              rows={2}
              data-testid="sub-text"
              className="w-full resize-none rounded border border-border bg-field p-1.5 text-[12.5px] outline-none"
              value={one.text}
              onChange={(e) => ed.setSubtitles((list) => list.map((s) => (s.id === one.id ? { ...s, text: e.target.value } : s)))}
            />
            <div className={label}>{t('editor.text.timing')}</div>
            <div className="text-[12px]">
              {formatDuration(one.start)} – {formatDuration(one.end)}
            </div>
            <div className="mt-1 text-[11.5px] text-faint">{t('editor.trimHint')}</div>
            {tools.voices.voices?.installed && (
              <div className="mt-3">
                <SubToSpeechButton
                  text={one.text}
                  voices={tools.voices}
                  onVoiceTrack={(path, dur) => {
                    const track = { id: nextId('au'), path, gain: 1, offset: one.start, inPoint: 0, dur, kind: 'voice' as const, beat: false, label: one.text };
                    ed.setAudios((list) => [...list, track]);
                    ed.setSelection({ kind: 'audio', id: track.id });
                  }}
                />
              </div>
            )}
          </>
        ) : (
          <div className="text-[12.5px]">{t('editor.text.multiSelected', { n: subs.length })}</div>
        )}
        <div className={label}>{t('editor.text.style')}</div>
        <div className="text-[11px] text-muted">{t('editor.text.size')}</div>
        <div className="mt-1 flex gap-1">
          {SUB_SIZES.map(([name, size]) => (
            <button key={name} className={cn(btn, all((s) => s.size === size) && 'bg-accent-soft text-accent')} onClick={() => restyle({ size })}>
              {name}
            </button>
          ))}
        </div>
        <div className="mt-2 text-[11px] text-muted">{t('editor.text.color')}</div>
        <div className="mt-1 flex gap-1.5">
          {SUB_COLORS.map((color) => (
            <button
              key={color}
              aria-label={color}
              className={cn('h-5 w-5 rounded-full border border-white/20', all((s) => s.color === color) && 'ring-2 ring-accent')}
              style={{ background: color }}
              onClick={() => restyle({ color })}
            />
          ))}
        </div>
        <div className="mt-2 text-[11px] text-muted">{t('editor.text.position')}</div>
        <div className="mt-1 flex gap-1">
          {(['top', 'bottom'] as const).map((position) => (
            <button key={position} className={cn(btn, all((s) => s.position === position) && 'bg-accent-soft text-accent')} onClick={() => restyle({ position })}>
              {t(position === 'top' ? 'editor.text.posTop' : 'editor.text.posBottom')}
            </button>
          ))}
        </div>
        <div className="mt-2 text-[11px] text-faint">{t('editor.text.styleHint')}</div>
        <button className={cn(btn, 'mt-3 w-full text-rose-300')} onClick={() => ed.removeSubtitles(subs.map((s) => s.id))}>
          {subs.length === 1 ? t('editor.text.remove') : t('editor.text.removeN', { n: subs.length })}
        </button>
      </>
    );
  } else if (audio) {
    title = t('editor.audio.props');
    body = (
      <>
        <div className="flex items-center gap-2 text-[12.5px]">
          {audio.kind === 'voice' ? <Volume2 size={14} /> : <Music size={14} />}
          <span className="truncate">{audio.label}</span>
        </div>
        <div className={label}>{t('editor.bgmGain')}</div>
        <div className="flex items-center gap-2">
          <input
            type="range"
            min={0}
            max={200}
            value={Math.round(audio.gain * 100)}
            className="flex-1 accent-[var(--accent)]"
            onChange={(e) => ed.setAudios((list) => list.map((a) => (a.id === audio.id ? { ...a, gain: Number(e.target.value) / 100 } : a)))}
          />
          <span className="w-10 text-right text-[12px]">{Math.round(audio.gain * 100)}%</span>
        </div>
        <div className="mt-2 grid grid-cols-2 gap-1 text-[12px]">
          <span className="text-muted">{t('editor.audio.in')}</span>
          <span>{formatDuration(audio.inPoint)}</span>
        </div>
        <div className="mt-1 text-[11.5px] text-faint">{t('editor.audio.trimHint')}</div>
        {audio.kind === 'music' && (
          <button className={cn(btn, 'mt-3 w-full')} onClick={() => void ed.replaceAudio(audio.id)}>
            {t('editor.audio.replace')}
          </button>
        )}
        <button className={cn(btn, 'mt-2 w-full text-rose-300')} onClick={() => ed.removeAudio(audio.id)}>
          {t('editor.audio.remove')}
        </button>
        <div className="mt-4">
          <TranscribeButton
            track={audio}
            onSubtitles={(subs) => {
              const added = subs.map((s) => ({ ...s, id: nextId('tx') }));
              ed.setSubtitles((list) => [...list, ...added]);
              ed.setSelection({ kind: 'subs', ids: added.map((s) => s.id) });
            }}
          />
        </div>
        {audio.beat && (
          <div className="mt-4">
            <BeatSyncPanel
              beat={tools.beat}
              path={audio.path}
              clips={ed.clips}
              onMatch={(clips) => {
                ed.pushUndo();
                ed.setClips(clips);
              }}
            />
          </div>
        )}
      </>
    );
  } else {
    title = t('editor.exportSettings');
    body = (
      <>
        <div className="flex gap-1.5">
          <button className={btn} onClick={() => ed.addSubtitle()}>
            {t('editor.tool.text')}
          </button>
          <button className={btn} onClick={() => void ed.addAudio()}>
            {t('editor.addAudio')}
          </button>
        </div>
        <label className="mt-3 flex items-center gap-2 text-[12.5px]">
          <input type="checkbox" checked={ed.keepSourceAudio} onChange={(e) => ed.setKeepSourceAudio(e.target.checked)} />
          {t('editor.keepSourceAudio')}
        </label>
        {(store.scenes as NarratedScene[]).length > 0 && (
          <div className="mt-4">
            <NarrationSection voices={tools.voices} />
          </div>
        )}
      </>
    );
  }

  return (
    <aside className="flex w-[244px] shrink-0 flex-col border-l border-hairline" data-testid="properties">
      <div className="flex h-9 items-center px-3 text-[12px] font-semibold text-muted">{title}</div>
      <div className="min-h-0 flex-1 overflow-y-auto px-3 pb-3">{body}</div>
      <div className="border-t border-hairline p-3">
        <ExportFilmSection exports={tools.exports} duration={formatDuration(ed.film)} />
      </div>
    </aside>
  );
}
