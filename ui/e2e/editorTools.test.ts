// The editor tools started from the full editor screen in Chromium, on a saved
// project opened through the recording mock: the beat grid and its downbeat
// marker, scene narration on the timeline, exports, reframing, erasing,
// transcription and reading a subtitle aloud.
import { describe, expect, it } from 'vitest';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { gate, MockShell, RESULTS, until, type Handler } from './harness';
import { pageSession } from './session';
import { clipShot, timelineClip } from './fixtures';

const session = pageSession();

const A = clipShot('pier', 2, 6, 0.8);
const B = clipShot('waves', 10, 13, 0.9);
const clip = timelineClip;

// Two clips in 9:16, a beat track, a subtitle and two scenes: the second
// scene's narration is ready (its clip follows the narration's 2.5 s), the
// first one has a text waiting to be spoken.
const PROJECT = {
  clips: [clip('tl901', A), clip('tl902', B)],
  bin: [A, B],
  scenes: [
    { id: 'sc1', line: 'The pier', picks: [A], chosen: 0, narrationText: 'A pier at sunset.' },
    {
      id: 'sc2',
      line: 'Waves at dusk',
      picks: [B],
      chosen: 0,
      narrationText: 'The waves roll in. They never stop.',
      narration: { audioPath: '/tts/sc2.wav', dur: 2.5, status: 'ready', cues: [] },
    },
  ],
  aspect: '9:16',
  resolution: 1080,
  audios: [{ id: 'au1', path: '/music/drive.mp3', gain: 1, offset: 0, inPoint: 0, dur: 8, kind: 'music', beat: true, label: 'drive.mp3' }],
  subtitles: [{ id: 'tx1', start: 0.5, end: 2, text: 'Hello there' }],
  subStyle: { size: 64, color: '#FFFFFF', position: 'bottom' },
  keepSourceAudio: false,
  voiceId: 'aria',
};

// A beat every half second; the downbeats start at the second beat.
const BEATS = Array.from({ length: 17 }, (_, i) => i * 0.5);
const CROP = { keyframes: [{ t: 0, cx: 0.4, cy: 0.5 }], crop_w: 0.3164, crop_h: 1, source: 'auto', tracked: 1 };

function editorShell(extra: Record<string, Handler> = {}): MockShell {
  return new MockShell({
    take_pending_open: () => 'p1',
    load_project: () => ({ id: 'p1', name: 'Trip', created_at: 1, updated_at: 2, data: PROJECT }),
    save_project: (a) => ({ id: 'p1', name: (a.input as { name: string }).name, created_at: 1, updated_at: 3 }),
    detect_beats: () => ({ bpm: 120, beat_times: BEATS, downbeat_times: [0.5, 2.5, 4.5, 6.5] }),
    reframe_clip: () => CROP,
    tts_voices: () => ({ installed: true, presets: [{ id: 'aria', name: 'Aria', gender: 'f' }], clone_ready: false, multilingual: true }),
    installed_models: () => ['whisper-base'],
    ...extra,
  });
}

async function openEditor(shell: MockShell): Promise<Page> {
  const page = await session.open(shell, { width: 1440, height: 900 });
  await expect.poll(() => page.getByTestId('tl-clip').count()).toBe(2);
  await until(() => shell.callsOf('detect_beats').length === 1, 'beat analysis');
  return page;
}

/** The project as the editor saves it now (Ctrl+S on the opened project). */
async function savedData(page: Page, shell: MockShell): Promise<typeof PROJECT> {
  const before = shell.callsOf('save_project').length;
  await page.keyboard.press('Control+s');
  await until(() => shell.callsOf('save_project').length === before + 1, 'save_project');
  return (shell.callsOf('save_project').at(-1)!.args.input as { data: typeof PROJECT }).data;
}

const markerTime = async (page: Page) => Number(await page.getByTestId('downbeat-marker').getAttribute('data-time'));
const gridLines = (page: Page) =>
  page.getByTestId('beat-line').evaluateAll((els) => els.filter((e) => e.getAttribute('data-grid') === 'yes').map((e) => parseFloat((e as HTMLElement).style.left)));

describe('beat grid on the timeline', () => {
  it('drags the downbeat marker to another beat, which moves the bar lines and the cuts matched to them', async () => {
    const shell = editorShell();
    const page = await openEditor(shell);
    expect(shell.callsOf('detect_beats')[0].args).toEqual({ path: '/music/drive.mp3' });
    await expect.poll(() => markerTime(page)).toBe(0.5);
    expect(await page.getByTestId('downbeat-marker').getAttribute('title')).toBe('Set the first beat here');
    const zoom = 56;
    // bars (every 4th beat) from the downbeat at 0.5 s
    await expect.poll(() => gridLines(page)).toEqual([0.5, 2.5, 4.5, 6.5].map((t) => t * zoom));

    // Drag the marker to about 1.9 s: the nearest beat is the one at 2.0 s.
    const m = (await page.getByTestId('downbeat-marker').boundingBox())!;
    await page.mouse.move(m.x + m.width / 2, m.y + m.height / 2);
    await page.mouse.down();
    await page.mouse.move(m.x + m.width / 2 + 1.4 * zoom * 0.5, m.y + m.height / 2, { steps: 3 });
    await page.mouse.move(m.x + m.width / 2 + 1.4 * zoom, m.y + m.height / 2, { steps: 3 });
    await page.mouse.up();
    await expect.poll(() => markerTime(page)).toBe(2);
    expect(await gridLines(page)).toEqual([0, 2, 4, 6, 8].map((t) => t * zoom));
    await page.screenshot({ path: join(RESULTS, 'editor-beats.png') });

    // The beat track's properties match the cuts to the moved bar lines.
    await page.getByTestId('tl-audio').click();
    await expect.poll(() => page.getByTestId('beat-panel').innerText()).toContain('17 beats found');
    await page.getByRole('button', { name: 'Cut to the beat' }).click();
    const data = await savedData(page, shell);
    // cuts at the first bar lines later than cut + 0.35 s: 2 s, then 4 s
    expect(data.clips.map((c) => [c.srcStart, c.srcEnd])).toEqual([
      [2, 4],
      [10, 12],
    ]);
    await page.context().close();
  });
});

describe('scene narration', () => {
  it('draws the ready narration as a block and timed pieces, and generates the missing one from the narration section', async () => {
    const spoken = gate<{ audio_path: string; dur: number }>();
    const shell = editorShell({ tts_generate: () => spoken.promise });
    const page = await openEditor(shell);
    // the second clip starts at 4 s and its narration lasts 2.5 s
    const blocks = page.getByTestId('tl-narration');
    await expect.poll(() => blocks.count()).toBe(1);
    expect(await blocks.first().innerText()).toBe('The waves roll in. They never stop.');
    const box = async (i: number) => {
      const el = blocks.nth(i);
      return el.evaluate((e) => [parseFloat((e as HTMLElement).style.left), parseFloat((e as HTMLElement).style.width)]);
    };
    expect(await box(0)).toEqual([4 * 56, 2.5 * 56]);
    expect(await page.getByTestId('tl-cue').allInnerTexts()).toEqual(['The waves roll in.', 'They never stop.']);
    expect((await page.getByTestId('timeline').innerText()).toLowerCase()).toContain('narration');

    await page.getByRole('button', { name: 'Generate narration' }).click();
    await until(() => shell.callsOf('tts_generate').length === 1, 'tts_generate');
    expect(shell.callsOf('tts_generate')[0].args).toEqual({ req: { text: 'A pier at sunset.', voiceId: 'aria', language: 'en' } });
    spoken.open({ audio_path: '/tts/sc1.wav', dur: 1.5 });
    await expect.poll(() => blocks.count()).toBe(2);
    // the first clip now follows its 1.5 s narration, so the second starts at 1.5 s
    expect(await box(0)).toEqual([0, 1.5 * 56]);
    expect(await box(1)).toEqual([1.5 * 56, 2.5 * 56]);
    expect(await page.getByTestId('tl-cue').allInnerTexts()).toEqual(['A pier at sunset.', 'The waves roll in.', 'They never stop.']);
    await page.screenshot({ path: join(RESULTS, 'editor-narration.png') });
    await page.context().close();
  });
});

describe('exports and clip tools', () => {
  it('exports the reframed film with its narration from the top bar', async () => {
    const shell = editorShell({ export_timeline: (a) => (a.req as { out: string }).out });
    shell.saveAnswer = '/home/u/Movies/trip.mp4';
    const page = await openEditor(shell);
    await page.getByRole('button', { name: 'Export MP4' }).click();
    await until(() => shell.callsOf('export_timeline').length === 1, 'export_timeline');
    // the save dialog proposes the project's name, with a filter in the interface language
    expect(shell.saves).toEqual([{ defaultPath: 'Trip.mp4', filters: [{ name: 'Video', extensions: ['mp4'] }] }]);
    const req = shell.callsOf('export_timeline')[0].args.req as Record<string, unknown>;
    expect(req).toMatchObject({
      clips: [
        { path: '/media/trip/pier.mp4', start: 2, end: 6 },
        { path: '/media/trip/waves.mp4', start: 10, end: 12.5 },
      ],
      out: '/home/u/Movies/trip.mp4',
      aspect: '9:16',
      resolution: 1080,
      audio: { path: '/music/drive.mp3', gain: 1, inPoint: 0, offset: 0, dur: 8 },
      narration: [{ path: '/tts/sc2.wav', start: 4, dur: 2.5 }],
      duck: true,
    });
    expect((req.clips as { reframe: unknown }[]).every((c) => c.reframe !== null)).toBe(true);
    await until(() => shell.messages.length === 1, 'done message');
    expect(shell.messages).toEqual(['Export complete: /home/u/Movies/trip.mp4']);
    await page.context().close();
  });

  it('reframes the selected clip and erases a box from it, replacing it on the timeline', async () => {
    const shell = editorShell({ erase_clip: () => '/home/u/waves_clean.mp4' });
    shell.saveAnswer = '/home/u/waves_clean.mp4';
    const page = await openEditor(shell);
    await page.getByTestId('tl-clip').nth(1).click();
    await expect.poll(() => page.getByTestId('properties').innerText()).toContain('Reframe');
    await until(() => shell.callsOf('reframe_clip').some((c) => (c.args.req as { path: string }).path === B.path), 'reframe of the clip');
    expect(shell.callsOf('reframe_clip').find((c) => (c.args.req as { path: string }).path === B.path)!.args).toEqual({
      req: { path: B.path, start: 10, end: 12.5, aspect: '9:16', mode: 'auto', offset: 0 },
    });
    await expect.poll(() => page.getByTestId('properties').innerText()).toContain('Tracking subjects');

    await page.getByRole('button', { name: 'Draw box' }).click();
    const pic = page.getByTestId('erase-overlay').locator('img');
    await expect.poll(async () => (await pic.boundingBox())?.width ?? 0).toBeGreaterThan(50);
    const b = (await pic.boundingBox())!;
    await page.mouse.move(b.x + b.width * 0.2, b.y + b.height * 0.2);
    await page.mouse.down();
    await page.mouse.move(b.x + b.width * 0.6, b.y + b.height * 0.5, { steps: 4 });
    await page.mouse.up();
    await page.getByRole('button', { name: 'Erase', exact: true }).click();
    await until(() => shell.callsOf('erase_clip').length === 1, 'erase_clip');
    expect(shell.callsOf('erase_clip')[0].args.req).toMatchObject({ path: B.path, start: 10, end: 12.5, out: '/home/u/waves_clean.mp4', mask: { kind: 'rect' } });
    await until(() => shell.messages.length === 1, 'erase message');
    expect(shell.messages).toEqual(['Erase done — saved to /home/u/waves_clean.mp4']);
    // the clip is replaced once the message is closed
    await expect.poll(async () => (await savedData(page, shell)).clips[1]).toMatchObject({ path: '/home/u/waves_clean.mp4', srcStart: 0, srcEnd: 2.5 });
    await page.context().close();
  });
});

describe('speech tools', () => {
  it('turns the beat track’s speech into subtitles, and reads a subtitle aloud into a voice track', async () => {
    const shell = editorShell({
      transcribe_audio: () => [
        { start: 0.2, end: 1.4, text: 'One' },
        { start: 1.6, end: 2.8, text: 'Two' },
      ],
      tts_generate: () => ({ audio_path: '/tts/hello.wav', dur: 1.2 }),
    });
    const page = await openEditor(shell);
    await page.getByTestId('tl-audio').click();
    await page.getByRole('button', { name: 'Subtitles from speech' }).click();
    await until(() => shell.callsOf('transcribe_audio').length === 1, 'transcribe_audio');
    expect(shell.callsOf('transcribe_audio')[0].args).toEqual({ path: '/music/drive.mp3' });
    await expect.poll(async () => (await page.getByTestId('tl-sub').allInnerTexts()).sort()).toEqual(['Hello there', 'One', 'Two']);
    await until(() => shell.messages.length === 1, 'transcription message');
    expect(shell.messages).toEqual(['Added 2 subtitle lines from speech.']);

    await page.getByTestId('tl-sub').filter({ hasText: 'Hello there' }).click();
    await page.getByRole('button', { name: 'Turn into voice-over' }).click();
    await until(() => shell.callsOf('tts_generate').length === 1, 'tts_generate');
    expect(shell.callsOf('tts_generate')[0].args).toEqual({ req: { text: 'Hello there', voiceId: 'aria', language: 'en' } });
    await expect.poll(() => page.getByTestId('tl-audio').count()).toBe(2);
    const data = await savedData(page, shell);
    expect(data.audios[1]).toMatchObject({ path: '/tts/hello.wav', offset: 0.5, dur: 1.2, kind: 'voice', label: 'Hello there' });
    await page.context().close();
  });
});

session.closingChecks();
