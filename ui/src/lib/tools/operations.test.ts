import { invokeVia } from '../commands';
import { describe, expect, it } from 'vitest';
import { translate } from '../../i18n';
import {
  generateNarration,
  handleExport,
  handleExportAllAspects,
  handleExportNle,
  runErase,
  transcribeAudioClip,
  type ExportHost,
  type ToolDeps,
} from './operations';
import { reframeSignature } from './reframe';
import type { Narration, NarratedScene } from './narration';

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/** Fake outside world: answers per command, a save dialog answer, and what was sent and shown. */
function fakeDeps(answers: Record<string, Answer> = {}, save: string | null = '/out/film.mp4') {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const messages: string[] = [];
  const dialogs: { name: string; filter?: unknown }[] = [];
  const deps: ToolDeps = {
    desktop: true,
    invoke: invokeVia(async (cmd, args) => {
      calls.push({ cmd, args });
      const a = answers[cmd];
      const v = typeof a === 'function' ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
      if (v instanceof Error) throw v.message;
      return v ?? null;
    }),
    showMessage: async (text) => void messages.push(text),
    chooseSavePath: async (name, filter) => {
      dialogs.push(filter ? { name, filter } : { name });
      return save;
    },
    t: (key, values) => translate('en', key, values),
  };
  return { deps, calls, messages, dialogs };
}

function view() {
  const log: string[] = [];
  return {
    log,
    setExporting: (on: boolean) => log.push(`exporting ${on}`),
    setPreparing: (on: boolean) => log.push(`preparing ${on}`),
    setProgress: (p: unknown) => log.push(`progress ${JSON.stringify(p)}`),
  };
}

const style = { size: 64, color: '#FFFFFF', position: 'bottom' as const };
const crop = { keyframes: [{ t: 0, cx: 0.4, cy: 0.5 }], cropW: 0.3164, cropH: 1 };

function project(aspect = '16:9'): ExportHost {
  const clips = [
    { id: 'tl1', binId: 'h1', label: 'pier.mp4', path: '/v/pier.mp4', kind: 'clip', srcStart: 2, srcEnd: 5 },
    { id: 'tl2', binId: 'h2', label: 'rain.mov', path: '/v/rain.mov', kind: 'clip', srcStart: 10, srcEnd: 12.5 },
  ];
  const scenes: NarratedScene[] = [
    { id: 's1', line: 'Pier', picks: [{ id: 'h2', score: 0.4 }], chosen: 0, narrationText: 'Rain on the pier.', narration: { audioPath: '/t/n1.wav', dur: 2, status: 'ready', cues: [] } },
  ];
  return {
    clips,
    scenes,
    audios: [{ path: '/a/song.mp3', gain: 0.5, offset: 0, inPoint: 3, dur: 5.5, kind: 'music', beat: true }],
    subtitles: [{ start: 0.5, end: 2, text: 'Hello' }],
    subStyle: style,
    aspect,
    resolution: 1080,
    keepSourceAudio: true,
    reframe: {
      tl1: { mode: 'auto', offset: 0, crop, source: 'auto', tracked: 2, computing: false, sig: reframeSignature(clips[0], '9:16', 'auto', 0) },
    },
  };
}

describe('exporting one film', () => {
  it('sends the whole request: stored crops, fetched crops, music, narration and its pieces', async () => {
    const { deps, calls, messages, dialogs } = fakeDeps({
      reframe_clip: { keyframes: [{ t: 0, cx: 0.6, cy: 0.5 }], crop_w: 0.5, crop_h: 1, source: 'auto', tracked: 1 },
      export_timeline: '/out/film.mp4',
    });
    const v = view();
    await handleExport(project('9:16'), v, deps);
    expect(dialogs).toEqual([{ name: 'tovimar_export.mp4', filter: { name: 'Video', extensions: ['mp4'] } }]);
    // the stored crop is current for clip 1; clip 2 is asked for
    expect(calls.map((c) => c.cmd)).toEqual(['reframe_clip', 'export_timeline']);
    expect(calls[0].args).toEqual({ req: { path: '/v/rain.mov', start: 10, end: 12.5, aspect: '9:16', mode: 'auto', offset: 0 } });
    expect(calls[1].args).toEqual({
      req: {
        clips: [
          { path: '/v/pier.mp4', start: 2, end: 5, reframe: crop },
          { path: '/v/rain.mov', start: 10, end: 12.5, reframe: { keyframes: [{ t: 0, cx: 0.6, cy: 0.5 }], cropW: 0.5, cropH: 1 } },
        ],
        out: '/out/film.mp4',
        aspect: '9:16',
        resolution: 1080,
        audio: { path: '/a/song.mp3', gain: 0.5, inPoint: 3, offset: 0, dur: 5.5 },
        subtitles: [
          { start: 0.5, end: 2, text: 'Hello', style },
          { start: 3, end: 5, text: 'Rain on the pier.', style },
        ],
        subtitleStyle: style,
        burnSubtitles: true,
        keepSourceAudio: true,
        narration: [{ path: '/t/n1.wav', start: 3, dur: 2 }],
        duck: true,
      },
    });
    expect(messages).toEqual(['Export complete: /out/film.mp4']);
    expect(v.log).toEqual([
      'exporting true',
      'preparing true',
      'preparing false',
      'progress {"stage":"trim","done":0,"total":2}',
      'exporting false',
      'preparing false',
      'progress null',
    ]);
  });

  it('stops at a cancelled dialog, outside the shell and without clips; shows failures', async () => {
    const cancelled = fakeDeps({}, null);
    await handleExport(project(), view(), cancelled.deps);
    expect(cancelled.calls).toEqual([]);

    const browser = fakeDeps();
    browser.deps.desktop = false;
    await handleExport(project(), view(), browser.deps);
    expect(browser.messages).toEqual(['Please run the desktop app (this is a browser preview)']);

    const empty = fakeDeps();
    await handleExport({ ...project(), clips: [] }, view(), empty.deps);
    expect(empty.dialogs).toEqual([]);

    const failing = fakeDeps({ export_timeline: new Error('ffmpeg exited with 1') });
    const v = view();
    await handleExport(project(), v, failing.deps);
    expect(failing.messages).toEqual(['Export failed: ffmpeg exited with 1']);
    expect(v.log.slice(-3)).toEqual(['exporting false', 'preparing false', 'progress null']);
  });
});

describe('exporting all formats and timeline files', () => {
  it('writes three files named after the chosen one, without scene narration', async () => {
    const { deps, calls, messages, dialogs } = fakeDeps({ reframe_clip: { keyframes: [], crop_w: 1, crop_h: 1 } }, '/out/holiday');
    await handleExportAllAspects(project(), view(), deps);
    expect(dialogs).toEqual([{ name: 'tovimar_film.mp4', filter: { name: 'Video', extensions: ['mp4'] } }]);
    const exports = calls.filter((c) => c.cmd === 'export_timeline').map((c) => c.args.req as Record<string, unknown>);
    expect(exports.map((r) => [r.out, r.aspect])).toEqual([
      ['/out/holiday_16x9.mp4', '16:9'],
      ['/out/holiday_9x16.mp4', '9:16'],
      ['/out/holiday_1x1.mp4', '1:1'],
    ]);
    for (const r of exports) {
      expect(r.narration).toEqual([]);
      expect(r.duck).toBe(false);
      expect((r.subtitles as { text: string }[]).map((s) => s.text)).toEqual(['Hello']);
    }
    expect((exports[0].clips as object[])[0]).toEqual({ path: '/v/pier.mp4', start: 2, end: 5 });
    // 9:16 reuses the stored crop of clip 1; 1:1 has none stored, so both clips are asked for
    expect(calls.filter((c) => c.cmd === 'reframe_clip')).toHaveLength(3);
    expect((exports[2].clips as { reframe: unknown }[]).map((c) => c.reframe)).toEqual([null, null]);
    expect(messages).toEqual(['Exported 3 formats next to /out/holiday']);
  });

  it('stops the loop at the first failure', async () => {
    let n = 0;
    const { deps, calls, messages } = fakeDeps({ export_timeline: () => (++n === 2 ? new Error('disk full') : '/x') });
    await handleExportAllAspects(project(), view(), deps);
    expect(calls.filter((c) => c.cmd === 'export_timeline')).toHaveLength(2);
    expect(messages).toEqual(['Export failed: disk full']);
  });

  it('sends the clips without reframing to export_nle', async () => {
    const { deps, calls, messages, dialogs } = fakeDeps({}, '/out/cut.fcpxml');
    await handleExportNle(project('9:16'), 'fcpxml', deps);
    expect(dialogs).toEqual([{ name: 'tovimar_cut.fcpxml', filter: { name: 'FCPXML', extensions: ['fcpxml'] } }]);
    expect(calls).toEqual([
      {
        cmd: 'export_nle',
        args: {
          req: {
            clips: [
              { path: '/v/pier.mp4', start: 2, end: 5 },
              { path: '/v/rain.mov', start: 10, end: 12.5 },
            ],
            out: '/out/cut.fcpxml',
            format: 'fcpxml',
            aspect: '9:16',
            resolution: 1080,
            title: 'Tovimar Cut',
          },
        },
      },
    ]);
    expect(messages).toEqual(['Export complete: /out/cut.fcpxml']);
  });
});

describe('erasing', () => {
  const clip = project().clips[1];
  const box = { x: 0.25, y: 0.1, w: 0.2, h: 0.3 };

  it('sends the rect mask and replaces the clip over its old length', async () => {
    const { deps, calls, messages, dialogs } = fakeDeps({ erase_clip: '/out/rain_clean.mp4' }, '/out/rain_clean.mp4');
    const progress: unknown[] = [];
    const r = await runErase(clip, box, true, deps, (p) => progress.push(p));
    expect(dialogs).toEqual([{ name: 'rain_clean.mp4', filter: { name: 'Video', extensions: ['mp4'] } }]);
    expect(calls).toEqual([
      {
        cmd: 'erase_clip',
        args: { req: { path: '/v/rain.mov', start: 10, end: 12.5, out: '/out/rain_clean.mp4', mask: { kind: 'rect', x: 0.25, y: 0.1, w: 0.2, h: 0.3 } } },
      },
    ]);
    expect(r).toEqual({ done: true, replaced: { ...clip, path: '/out/rain_clean.mp4', srcStart: 0, srcEnd: 2.5 } });
    expect(progress).toEqual([{ stage: 'extract', done: 0, total: 1 }, null]);
    expect(messages).toEqual(['Erase done — saved to /out/rain_clean.mp4']);
  });

  it('refuses a flat box, keeps the clip when not replacing, and shows failures', async () => {
    const flat = fakeDeps();
    expect(await runErase(clip, { x: 0, y: 0, w: 0.5, h: 0.005 }, true, flat.deps, () => {})).toEqual({ done: false, replaced: null });
    expect(flat.messages).toEqual(['Draw an erase box on the preview first.']);
    expect(flat.dialogs).toEqual([]);

    const keep = fakeDeps({ erase_clip: '/o/x.mp4' });
    expect((await runErase(clip, box, false, keep.deps, () => {})).replaced).toBeNull();

    const failing = fakeDeps({ erase_clip: new Error('model missing') });
    const progress: unknown[] = [];
    expect(await runErase(clip, box, true, failing.deps, (p) => progress.push(p))).toEqual({ done: false, replaced: null });
    expect(failing.messages).toEqual(['Erase failed: model missing']);
    expect(progress.at(-1)).toBeNull();
  });
});

describe('transcription and narration', () => {
  const track = { path: '/a/talk.wav', offset: 4, inPoint: 1, dur: 10 };

  it('opens the settings without the model, else turns segments into subtitles', async () => {
    const missing = fakeDeps({ installed_models: ['siglip-b16'] });
    let opened = 0;
    expect(await transcribeAudioClip(track, missing.deps, () => opened++)).toEqual([]);
    expect(opened).toBe(1);
    expect(missing.calls.map((c) => c.cmd)).toEqual(['installed_models']);

    const ok = fakeDeps({ installed_models: ['whisper-base'], transcribe_audio: [{ start: 1.5, end: 3, text: ' Hi there ' }, { start: 3, end: 3.1, text: 'uh' }] });
    expect(await transcribeAudioClip(track, ok.deps, () => opened++)).toEqual([{ start: 4.5, end: 6, text: 'Hi there' }]);
    expect(ok.calls[1]).toEqual({ cmd: 'transcribe_audio', args: { path: '/a/talk.wav' } });
    expect(ok.messages).toEqual(['Added 1 subtitle lines from speech.']);

    const none = fakeDeps({ installed_models: ['whisper-base'], transcribe_audio: [] });
    await transcribeAudioClip(track, none.deps, () => {});
    expect(none.messages).toEqual(['No speech detected in this clip.']);
  });

  it('narrates the scenes that need it one by one; a failure restores the old status and shows the first error', async () => {
    const scenes: NarratedScene[] = [
      { id: 'a', line: 'A', picks: [], chosen: 0, narrationText: 'First line.' },
      { id: 'b', line: 'B', picks: [], chosen: 0, narrationText: 'Second.', narration: { audioPath: '/t/b.wav', dur: 1, status: 'stale', cues: [] } },
      { id: 'c', line: 'C', picks: [], chosen: 0, narrationText: 'Done.', narration: { audioPath: '/t/c.wav', dur: 1, status: 'ready', cues: [] } },
      { id: 'd', line: 'D', picks: [], chosen: 0, narrationText: 'Third.' },
    ];
    const { deps, calls, messages } = fakeDeps({
      tts_generate: (a: Record<string, unknown>) => {
        const text = (a.req as { text: string }).text;
        return text === 'Second.' ? new Error('voice model busy') : { audio_path: `/t/${text.length}.wav`, dur: 1.5 };
      },
    });
    const updates: [string, Narration['status']][] = [];
    await generateNarration(scenes, 'clone', 'de', deps, (id, n) => updates.push([id, n.status]));
    expect(calls.map((c) => c.args)).toEqual([
      { req: { text: 'First line.', voiceId: 'clone', language: 'de' } },
      { req: { text: 'Second.', voiceId: 'clone', language: 'de' } },
      { req: { text: 'Third.', voiceId: 'clone', language: 'de' } },
    ]);
    expect(updates).toEqual([
      ['a', 'generating'],
      ['a', 'ready'],
      ['b', 'generating'],
      ['b', 'stale'],
      ['d', 'generating'],
      ['d', 'ready'],
    ]);
    expect(messages).toEqual(['voice model busy']);
  });
});
