import { useCallback, useEffect, useState } from 'react';
import { Mic, Play } from 'lucide-react';
import { useStore, useT } from '../../store/Store';
import { assetUrl, chooseAudioFile, errorText } from '../../lib/bridge';
import { NARRATION_LANGUAGES, transcriptSubtitles, ttsCloneRequest, ttsRequest } from '../../lib/tools/exports';
import { transcribeAudioClip } from '../../lib/tools/operations';
import { narrationOverrun, type NarratedScene } from '../../lib/tools/narration';
import { cn } from '../../lib/cn';
import { Spinner } from '../Spinner';
import { useToolDeps } from './toolDeps';
import { useEditorToolCommands } from '../../store/commandHooks';
import type { Voices } from '../../lib/commands';
export type { Voices };


/** The synthesis voices, read when the editor appears and after a clone. */
export function useVoices() {
  const deps = useStore((s) => s.deps);
  const tools = useEditorToolCommands();
  const [voices, setVoices] = useState<Voices | null>(null);
  const load = useCallback(async () => {
    if (!deps.desktop) return;
    try {
      setVoices(await tools.voices());
    } catch {
      // the voices stay unknown
    }
  }, [deps, tools]);
  useEffect(() => void load(), [load]);
  return { voices, reload: load };
}

export type VoiceState = ReturnType<typeof useVoices>;

export function VoicePicker({ voices }: { voices: VoiceState }) {
  const store = useStore((s) => ({ followSettingsVoice: s.followSettingsVoice, setShowSettings: s.setShowSettings, setTtsLang: s.setTtsLang, setVoiceId: s.setVoiceId, settings: s.settings, ttsLang: s.ttsLang, voiceId: s.voiceId }));
  const t = useT();
  const deps = useToolDeps();
  const tools = useEditorToolCommands();
  const v = voices.voices;
  const settingsVoice = store.settings?.voice_id;
  const { followSettingsVoice } = store;

  useEffect(() => followSettingsVoice(settingsVoice), [settingsVoice, followSettingsVoice]);

  if (v && !v.installed) {
    return (
      <div className="flex flex-col gap-2 text-[12px]">
        <div className="text-muted">{t('editor.voice.notInstalled')}</div>
        <button className="self-start rounded-md bg-panel-2 px-2.5 py-1 hover:bg-hairline-strong" onClick={() => store.setShowSettings(true)}>
          {t('editor.voice.goSettings')}
        </button>
      </div>
    );
  }

  const importClone = async () => {
    if (!deps.desktop) return;
    const file = await chooseAudioFile();
    if (!file) return;
    try {
      await tools.setClone(ttsCloneRequest(file));
      await voices.reload();
      store.setVoiceId('clone');
    } catch (e) {
      await deps.showMessage(errorText(e));
    }
  };

  const chip = (active: boolean) =>
    cn('rounded-full border px-2 py-0.5 text-[11.5px]', active ? 'border-accent bg-accent-soft text-text' : 'border-border text-muted hover:text-text');

  return (
    <div className="flex flex-col gap-2 text-[12px]" data-testid="voice-picker">
      <div className="text-faint">{t('editor.voice')}</div>
      <div className="flex flex-wrap gap-1.5">
        {(v?.presets ?? []).map((p) => (
          <button key={p.id} className={chip(store.voiceId === p.id)} onClick={() => store.setVoiceId(p.id)}>
            {p.gender === 'f' ? '♀' : '♂'} {p.name}
          </button>
        ))}
        {v?.clone_ready && (
          <button className={chip(store.voiceId === 'clone')} onClick={() => store.setVoiceId('clone')}>
            ★ {t('editor.voiceCloned')}
          </button>
        )}
      </div>
      {v?.multilingual && (
        <label className="flex items-center gap-2">
          <span className="text-faint">{t('editor.voice.language')}</span>
          <select value={store.ttsLang} onChange={(e) => store.setTtsLang(e.target.value)} className="rounded-md border border-border bg-field px-2 py-0.5 text-text">
            {NARRATION_LANGUAGES.map(([id, label]) => (
              <option key={id} value={id}>
                {label}
              </option>
            ))}
          </select>
        </label>
      )}
      <div className="flex gap-2">
        <button className="rounded-md border border-border px-2.5 py-1 hover:bg-panel-2" onClick={() => void importClone()}>
          {t('editor.voice.importClone')}
        </button>
        <button className="rounded-md border border-border px-2.5 py-1 opacity-40" disabled title={t('editor.voice.recordSoonTip')}>
          <Mic size={11} className="mr-1 inline" />
          {t('editor.voice.recordSoon')}
        </button>
      </div>
    </div>
  );
}

/** The narration section of the properties when nothing is selected and there are scenes. */
export function NarrationSection({ voices }: { voices: VoiceState }) {
  const store = useStore((s) => ({ deps: s.deps, generateNarration: s.generateNarration, generatingNarration: s.generatingNarration, scenes: s.scenes }));
  const t = useT();
  const scenes = store.scenes as NarratedScene[];
  const stale = scenes.filter((s) => s.narration?.status === 'stale').length;
  const busy = store.generatingNarration;
  return (
    <div className="flex flex-col gap-2 text-[12px]" data-testid="narration-section">
      <div className="font-semibold">{t('editor.narration')}</div>
      <div className="text-[11.5px] text-muted">{t('editor.narrationHint')}</div>
      <VoicePicker voices={voices} />
      {voices.voices?.installed && (
        <div className="flex flex-col gap-1.5">
          <button
            className="rounded-md bg-accent px-3 py-1 font-medium text-white disabled:opacity-40"
            disabled={busy || !store.deps.desktop}
            onClick={() => void store.generateNarration()}
          >
            {busy ? t('editor.narrating') : t('editor.generateNarration')}
          </button>
          {stale > 0 && (
            <button className="text-accent hover:underline disabled:opacity-40" disabled={busy} onClick={() => void store.generateNarration()}>
              {t('editor.regenStale', { n: stale })}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

/** A scene card's narration line: progress, playback, its length and a hold-frame badge. */
export function SceneNarrationBadge({ scene }: { scene: NarratedScene }) {
  const t = useT();
  const n = scene.narration;
  if (!n) return null;
  if (n.status === 'generating')
    return (
      <span className="flex items-center gap-1 text-[11px] text-muted">
        <Spinner size={10} /> {t('editor.narrating')}
      </span>
    );
  if (n.status === 'stale') return <span className="text-[11px] text-amber-400">{t('editor.narrationStale')}</span>;
  if (n.status !== 'ready') return null;
  const excess = narrationOverrun(scene);
  const play = () => void new Audio(assetUrl(n.audioPath)).play().catch(() => {});
  return (
    <span className="flex items-center gap-1.5 text-[11px] text-muted">
      <button aria-label={t('editor.previewNarration')} title={t('editor.previewNarration')} onClick={play}>
        <Play size={10} />
      </button>
      {n.dur.toFixed(1)}s
      {excess !== null && (
        <span className="rounded bg-amber-500/20 px-1 text-amber-300" title={t('editor.narrationFreezeTip')}>
          {t('editor.narrationFreeze', { s: excess.toFixed(1) })}
        </span>
      )}
    </span>
  );
}

/** "Subtitles from speech" for an audio track. */
export function TranscribeButton({
  track,
  onSubtitles,
}: {
  track: { path: string; offset: number; inPoint: number; dur: number };
  onSubtitles: (subs: ReturnType<typeof transcriptSubtitles>) => void;
}) {
  const store = useStore((s) => ({ setShowSettings: s.setShowSettings }));
  const t = useT();
  const deps = useToolDeps();
  const tools = useEditorToolCommands();
  const [busy, setBusy] = useState(false);
  const [hasModel, setHasModel] = useState(true);
  useEffect(() => {
    if (!deps.desktop) return;
    tools
      .installedModels()
      .then((ids) => setHasModel(Array.isArray(ids) && ids.includes('whisper-base')))
      .catch(() => setHasModel(false));
  }, [deps, tools]);
  const run = async () => {
    setBusy(true);
    try {
      const subs = await transcribeAudioClip(track, deps, () => store.setShowSettings(true));
      if (subs.length > 0) onSubtitles(subs);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="flex flex-col gap-1 text-[12px]">
      <button className="rounded-md border border-border px-2.5 py-1 hover:bg-panel-2 disabled:opacity-40" disabled={busy || !deps.desktop} onClick={() => void run()}>
        {busy ? t('editor.transcribe.busy') : t('editor.transcribe.action')}
      </button>
      <div className="text-[11.5px] text-muted">{hasModel ? t('editor.transcribe.hint') : t('editor.transcribe.needModel')}</div>
    </div>
  );
}

/** Reads one subtitle aloud into a new voice track at its start. */
export function SubToSpeechButton({
  text,
  voices,
  onVoiceTrack,
}: {
  text: string;
  voices: VoiceState;
  onVoiceTrack: (audioPath: string, dur: number) => void;
}) {
  const store = useStore((s) => ({ generatingNarration: s.generatingNarration, setShowSettings: s.setShowSettings, ttsLang: s.ttsLang, voiceId: s.voiceId }));
  const t = useT();
  const deps = useToolDeps();
  const tools = useEditorToolCommands();
  const [busy, setBusy] = useState(false);
  const run = async () => {
    if (text.trim() === '') return deps.showMessage(t('editor.text.toSpeechEmpty'));
    if (!deps.desktop) return deps.showMessage(t('common.desktopOnly'));
    if (voices.voices && !voices.voices.installed) return store.setShowSettings(true);
    setBusy(true);
    try {
      const a = await tools.speak(ttsRequest(text, store.voiceId, store.ttsLang));
      onVoiceTrack(a.audio_path, Number(a.dur));
      await deps.showMessage(t('editor.text.toSpeechDone'));
    } catch (e) {
      await deps.showMessage(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="flex flex-col gap-1 text-[12px]">
      <button
        className="rounded-md border border-border px-2.5 py-1 hover:bg-panel-2 disabled:opacity-40"
        disabled={busy || store.generatingNarration || !deps.desktop}
        onClick={() => void run()}
      >
        {busy ? t('editor.text.toSpeechBusy') : t('editor.text.toSpeech')}
      </button>
      <div className="text-[11.5px] text-muted">{t('editor.text.toSpeechHint')}</div>
    </div>
  );
}
