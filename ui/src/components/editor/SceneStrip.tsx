import { useState } from 'react';
import { SceneNarrationBadge } from '../editor-tools/Voices';
import type { NarratedScene } from '../../lib/tools/narration';
import { ChevronDown, ChevronLeft, ChevronRight, ChevronUp, Search } from 'lucide-react';
import { useStore, useT } from '../../store/Store';
import { assetUrl } from '../../lib/bridge';
import { formatDuration } from '../../lib/format';
import { matchPercent, previewFromHit, scenesWithoutOwnShot, type Scene } from '../../lib/search';
import { cn } from '../../lib/cn';
import { useEditor } from './useEditor';

/** The best score among all picks of all scenes (1 when none is above 0). */
export function sceneTopScore(scenes: Scene[]): number {
  let best = 0;
  for (const s of scenes) for (const p of s.picks) best = Math.max(best, p.score);
  return best > 0 ? best : 1;
}

export function SceneStrip() {
  const t = useT();
  const ed = useEditor();
  const scenes = ed.scenes;
  if (scenes.length === 0 && ed.clips.length === 0) return null;
  const total = scenes.length > 0 ? ed.film : 0;
  const shared = scenesWithoutOwnShot(scenes);
  return (
    <div className="shrink-0 border-b border-hairline" data-testid="strip">
      <button className="flex h-8 w-full items-center gap-2 px-3 text-left text-[12px]" onClick={() => ed.setStripOpen(!ed.stripOpen)} title={ed.stripOpen ? t('editor.stripCollapse') : t('editor.stripExpand')}>
        {ed.stripOpen ? <ChevronUp size={13} /> : <ChevronDown size={13} />}
        {scenes.length > 0 ? (
          <>
            <span className="font-semibold">{t('editor.roughCut')}</span>
            <span className="text-muted">{t('editor.scenesAndDur', { n: scenes.length, dur: formatDuration(total) })}</span>
          </>
        ) : (
          <>
            <span className="font-semibold">{t('editor.scriptCards')}</span>
            <span className="text-muted">{t('editor.scriptCardsHint')}</span>
          </>
        )}
      </button>
      {ed.stripOpen && (
        <div className="flex gap-2 overflow-x-auto px-3 pb-3">
          {scenes.length > 0
            ? scenes.map((s, i) => (
                <SceneCard key={s.id} scene={s} index={i} count={scenes.length} top={sceneTopScore(scenes)} shared={shared.has(s.id)} />
              ))
            : ed.clips.map((c, i) => <ClipCard key={c.id} index={i} id={c.id} />)}
        </div>
      )}
    </div>
  );
}

function SceneCard({ scene, index, count, top, shared }: { scene: Scene; index: number; count: number; top: number; shared: boolean }) {
  const store = useStore((s) => ({ chooseScenePick: s.chooseScenePick, reorderScene: s.reorderScene, runSearch: s.runSearch, setPreview: s.setPreview, setSceneNarrationText: s.setSceneNarrationText, setScreen: s.setScreen }));
  const t = useT();
  const ed = useEditor();
  const pick = scene.picks[scene.chosen];
  const review = pick && pick.score < 0.78;
  return (
    <div
      className={cn('tv-card-in w-[208px] shrink-0 rounded-lg border bg-panel p-2', review ? 'border-amber-400/70' : 'border-border')}
      style={{ animationDelay: `${index * 0.06}s` }}
      data-testid="scene-card"
    >
      <div className="flex items-center gap-1.5">
        <span className="text-[11px] font-semibold text-accent">{String(index + 1).padStart(2, '0')}</span>
        <span className="line-clamp-2 flex-1 text-[12px]" title={scene.line}>
          {scene.line}
        </span>
        <button disabled={index === 0} title={t('editor.moveEarlier')} className="text-muted disabled:opacity-30" onClick={() => (ed.pushUndo(), store.reorderScene(scene.id, -1))}>
          <ChevronLeft size={14} />
        </button>
        <button disabled={index === count - 1} title={t('editor.moveLater')} className="text-muted disabled:opacity-30" onClick={() => (ed.pushUndo(), store.reorderScene(scene.id, 1))}>
          <ChevronRight size={14} />
        </button>
      </div>
      <button className="relative mt-1.5 block aspect-video w-full overflow-hidden rounded bg-panel-2" onClick={() => pick && store.setPreview(previewFromHit(pick))}>
        {pick ? <img src={assetUrl(pick.thumb)} alt="" className="h-full w-full object-cover" /> : <span className="text-[11px] text-faint">{t('editor.noFrame')}</span>}
        {review && (
          <span className="absolute left-1 top-1 rounded bg-amber-400/90 px-1 text-[10px] font-medium text-black" title={t('editor.reviewMatchTip')}>
            {t('editor.reviewMatch')}
          </span>
        )}
      </button>
      {shared && (
        <div className="mt-1 text-[11px] text-amber-300" data-testid="scene-no-shot">
          {t('editor.sceneNoShot')}
        </div>
      )}
      {pick && (
        <div className="mt-1 flex items-center justify-between text-[11px] text-muted">
          <span>{pick.kind === 'clip' ? formatDuration(pick.end - pick.start) : t('preview.image')}</span>
          <span>{t('editor.matchPct', { n: matchPercent(pick.score, top) })}</span>
        </div>
      )}
      <button
        className="mt-1 flex items-center gap-1 text-[11px] text-accent hover:underline"
        onClick={() => {
          store.setScreen('library');
          void store.runSearch(scene.line);
        }}
      >
        <Search size={11} /> {t('editor.reSearch')}
      </button>
      {scene.picks.length > 1 && (
        <div className="mt-1.5 flex gap-1">
          {scene.picks.map((p, i) => (
            <button
              key={p.id}
              title={`${p.source} · ${Math.round((p.score / top) * 100)}%`}
              className={cn('h-8 flex-1 overflow-hidden rounded ring-1', i === scene.chosen ? 'ring-accent' : 'ring-transparent opacity-70')}
              onClick={() => {
                if (i === scene.chosen) return;
                ed.pushUndo();
                store.chooseScenePick(scene.id, i);
              }}
            >
              <img src={assetUrl(p.thumb)} alt="" className="h-full w-full object-cover" />
            </button>
          ))}
        </div>
      )}
      <textarea
        className="mt-1.5 h-10 w-full resize-none rounded border border-border bg-field p-1 text-[11.5px] outline-none"
        placeholder={scene.line}
        value={scene.narrationText}
        onChange={(e) => store.setSceneNarrationText(scene.id, e.target.value)}
      />
      <SceneNarrationBadge scene={scene as unknown as NarratedScene} />
    </div>
  );
}

function ClipCard({ index, id }: { index: number; id: string }) {
  const store = useStore((s) => ({ setScreen: s.setScreen }));
  const t = useT();
  const ed = useEditor();
  const [over, setOver] = useState(false);
  const laid = ed.laid.find((c) => c.id === id);
  if (!laid) return null;
  const selected = ed.selection?.kind === 'clip' && ed.selection.id === id;
  return (
    <div
      draggable
      data-testid="clip-card"
      onDragStart={(e) => e.dataTransfer.setData('text/x-clip', id)}
      onDragOver={(e) => {
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        e.preventDefault();
        setOver(false);
        const from = e.dataTransfer.getData('text/x-clip');
        if (from) ed.reorderClips(from, id);
      }}
      onClick={() => {
        ed.setSelection({ kind: 'clip', id });
        ed.setPlayhead(laid.start + 0.01);
      }}
      className={cn('group relative w-[128px] shrink-0 cursor-pointer rounded-lg border bg-panel p-1', selected ? 'border-accent' : 'border-border', over && 'ring-2 ring-accent/60')}
    >
      <img src={assetUrl(laid.thumb)} alt="" className="aspect-video w-full rounded object-cover" />
      <div className="mt-1 truncate text-[11.5px]">
        {index + 1}. {laid.label}
      </div>
      <button
        className="absolute right-1 top-1 hidden rounded bg-black/60 px-1 text-[10px] text-white group-hover:block"
        onClick={(e) => {
          e.stopPropagation();
          store.setScreen('library');
        }}
      >
        {t('editor.reSearch')}
      </button>
    </div>
  );
}
